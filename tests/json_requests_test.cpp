/*
 * Checks readJsonRequest, which turns one line of JSON into a JsonRequest naming exactly one
 * request, with its text and with the id kept as raw JSON text. It also checks JsonLineReader,
 * which cuts incoming bytes into numbered lines. Refusals come either as a thrown JsonRequestError
 * or, through the two-argument form, as a returned one. Both carry the id when it could be read,
 * and neither may leave a password behind or repeat it.
 */
#include "frontend/json_requests.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using Kind = JsonRequest::Kind;

TEST(JsonRequests, EachRequestRead) {
  const struct {
    std::string line;
    Kind kind;
    std::string text;
    std::optional<std::string> id;
  } cases[] = {
      {R"({"say":"@quit"})", Kind::say, "@quit", std::nullopt},
      {R"({"id":7,"command":"@info"})", Kind::command, "@info", "7"},
      {R"({"answer":"","id":"a\"b"})", Kind::answer, "", R"("a\"b")"},
      {R"({"connect":"[::1]:9002"})", Kind::connect, "[::1]:9002", std::nullopt},
      {R"({"download":"map.txt"})", Kind::download, "map.txt", std::nullopt},
      {R"({"login":{"user":"demo","password":"pw"}})", Kind::login, "demo", std::nullopt},
      {R"( {"quit":true} )", Kind::quit, "", std::nullopt},
      // Invalid UTF-8 in a string is replaced before parsing.
      {"{\"say\":\"a\xff\xc3\"}", Kind::say, "a\xEF\xBF\xBD\xEF\xBF\xBD", std::nullopt},
      {R"({"say":"caf\u00e9 \u001b"})", Kind::say, "caf\xC3\xA9 \x1b", std::nullopt},
  };
  for (const auto& c : cases) {
    const JsonRequest r = readJsonRequest(c.line);
    EXPECT_EQ(r.kind, c.kind) << c.line;
    EXPECT_EQ(r.text, c.text) << c.line;
    EXPECT_EQ(r.id, c.id) << c.line;
  }
  EXPECT_EQ(readJsonRequest(R"({"login":{"user":"demo","password":"pw"}})").password, "pw");
}

// Messages are compared by prefix because text after it, such as the parser's own detail, may
// vary. The id is reported whenever the line parsed as an object with a string or integer id, so a
// refusal can still be matched to its request.
TEST(JsonRequests, BadLinesSayWhyAndKeepTheirId) {
  const struct {
    std::string line;
    std::string error;
    std::optional<std::string> id;
  } cases[] = {
      {"hello", "not JSON: ", std::nullopt},
      {"", "not JSON: ", std::nullopt},
      {R"({"say":"hi")", "not JSON: ", std::nullopt},
      {"[1,2]", "a request is a JSON object", std::nullopt},
      {R"({"id":1})", "no request in the object", "1"},
      {R"({"shout":"hi","id":2})", "unknown request: shout", "2"},
      {R"({"say":"a","command":"@b"})", "one request a line: ", std::nullopt},
      {R"({"say":5})", "say must be a string", std::nullopt},
      {R"({"say":"two\nlines"})", "say must not hold a line break", std::nullopt},
      {R"({"login":{"user":"demo"}})", "login must be ", std::nullopt},
      {R"({"login":{"user":"demo","password":"a\rb"}})", "login must not hold a line break",
       std::nullopt},
      {R"({"quit":false})", "quit must be true", std::nullopt},
      {R"({"quit":1})", "quit must be true", std::nullopt},
      {R"({"id":[1],"say":"x"})", "id must be a string or an integer", std::nullopt},
      {R"({"id":1.5,"say":"x"})", "id must be a string or an integer", std::nullopt},
  };
  for (const auto& c : cases) {
    try {
      readJsonRequest(c.line);
      ADD_FAILURE() << "accepted: " << c.line;
    } catch (const JsonRequestError& error) {
      EXPECT_EQ(std::string(error.what()).substr(0, c.error.size()), c.error) << c.line;
      EXPECT_EQ(error.id, c.id) << c.line;
    }
    // Read without raising: the same refusal, and no password left behind.
    JsonRequest request;
    request.password = "from before";
    const std::optional<JsonRequestError> refused = readJsonRequest(c.line, request);
    ASSERT_TRUE(refused) << c.line;
    EXPECT_EQ(std::string(refused->what()).substr(0, c.error.size()), c.error) << c.line;
    EXPECT_EQ(refused->id, c.id) << c.line;
    EXPECT_EQ(request.password, "") << c.line;
  }
}

// Each line breaks the JSON inside or right after the password, where a parser message could quote
// the text near the fault; the message must not contain the password.
TEST(JsonRequests, BrokenLoginLineDoesNotRepeatThePassword) {
  for (const std::string line : {R"({"login":{"user":"u","password":"hunter2)",
                                 R"({"login":{"user":"u","password":"hunter2"x})",
                                 R"({"login":{"user":"u","password":hunter2}})"}) {
    try {
      readJsonRequest(line);
      ADD_FAILURE() << "accepted: " << line;
    } catch (const JsonRequestError& error) {
      EXPECT_EQ(std::string(error.what()).find("hunter"), std::string::npos) << error.what();
    }
  }
}

// A partial line waits for the next feed, a \r before \n is dropped, and lines are numbered from 1
// across feeds.
TEST(JsonLineReader, LinesAcrossReadsAndOverlongLinesSkipped) {
  JsonLineReader reader;
  auto lines = reader.feed("{\"a\"");
  EXPECT_TRUE(lines.empty());
  lines = reader.feed(":1}\r\n{}\n");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].number, 1u);
  EXPECT_EQ(lines[0].text, "{\"a\":1}");
  EXPECT_EQ(lines[1].text, "{}");
  // A line past the bound, fed in pieces: skipped to its end and reported once.
  const std::string big(JsonLineReader::kMaxJsonLineBytes / 2 + 1, 'x');
  EXPECT_TRUE(reader.feed(big).empty());
  EXPECT_TRUE(reader.feed(big).empty());
  EXPECT_TRUE(reader.feed(big).empty());
  lines = reader.feed("tail\n{\"quit\":true}\nlast");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].number, 3u);
  EXPECT_TRUE(lines[0].tooLong);
  EXPECT_EQ(lines[1].number, 4u);
  EXPECT_EQ(lines[1].text, "{\"quit\":true}");
  // finish hands out bytes left without a newline as a last line, only once; a second call gives
  // nothing.
  const auto rest = reader.finish();
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->number, 5u);
  EXPECT_EQ(rest->text, "last");
  EXPECT_FALSE(reader.finish());
  // Exactly the bound is still a line.
  JsonLineReader edge;
  lines = edge.feed(std::string(JsonLineReader::kMaxJsonLineBytes, 'y') + "\n");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_FALSE(lines[0].tooLong);
}

}  // namespace
