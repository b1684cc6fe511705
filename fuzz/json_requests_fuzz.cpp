// Feeds arbitrary bytes to the program interface's input side: cut into lines (in pieces
// of a size the first byte picks) and each line read as a request. Whatever comes in, a
// line is refused only with JsonRequestError, a request's texts hold no line break and
// are valid UTF-8, an echoed id is a JSON string or integer, and a text written back in
// an event is one line of JSON that reads back as the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/screen_text.h"
#include "frontend/json_frontend.h"
#include "frontend/json_requests.h"

// The target's own checks are in namespace jsonfuzz, which fuzz/coverage_ignore.txt leaves
// out of coverage: reading back what was written would add features of the check, not of
// the input.
namespace jsonfuzz {

void require(bool condition) {
  if (!condition) std::abort();
}

class Captured final : public TextOutput {
 public:
  void write(std::string_view bytes) override { all += bytes; }
  std::string all;
};

void checkText(const std::string& text) {
  require(text.find_first_of("\r\n") == std::string::npos);
  require(repairedUtf8(text) == text);
}

// Reads back one JSON text: what its top level is, and the "text" of an object. The library
// checks the whole text on the way, without building it as a value.
class ReadBack {
 public:
  using json = nlohmann::json;
  enum class Kind { none, object, string, integer, other };

  bool null() { return value(Kind::other); }
  bool boolean(bool) { return value(Kind::other); }
  bool number_integer(json::number_integer_t) { return value(Kind::integer); }
  bool number_unsigned(json::number_unsigned_t) { return value(Kind::integer); }
  bool number_float(json::number_float_t, const json::string_t&) { return value(Kind::other); }
  bool binary(json::binary_t&) { return value(Kind::other); }
  bool string(json::string_t& s) {
    if (depth_ == 1 && key_ == "text") text = s;
    return value(Kind::string);
  }
  bool start_object(std::size_t) { return open(Kind::object); }
  bool key(json::string_t& k) {
    key_ = k;
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Kind::other); }
  bool end_array() { return close(); }
  template <class Failure>
  bool parse_error(std::size_t, const std::string&, const Failure&) {
    return false;
  }

  Kind top = Kind::none;
  std::optional<std::string> text;

 private:
  bool value(Kind kind) {
    if (depth_ == 0) top = kind;
    return true;
  }
  bool open(Kind kind) {
    value(kind);
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
  int depth_ = 0;
  std::string key_;
};

// The event side, made once per input: each line is written back through the same view.
struct WrittenBack {
  Captured sink;
  JsonOutput out{sink};
  JsonView view{out, "/d"};
};

void checkLine(const std::string& line, WrittenBack& back) {
  // Read as the throwing reader does, which only raises what this returns.
  JsonRequest request;
  if (const std::optional<JsonRequestError> refused = readJsonRequest(line, request)) {
    require(refused->what()[0] != '\0');
    require(request.password.empty());
  } else {
    checkText(request.text);
    checkText(request.password);
    if (request.id) {
      ReadBack id;
      require(nlohmann::json::sax_parse(*request.id, &id));
      require(id.top == ReadBack::Kind::string || id.top == ReadBack::Kind::integer);
    }
  }
  // The line as a chat message from the network: written back as one line of JSON.
  back.sink.all.clear();
  event::Chat chat;
  // The sender goes through the same writer as the text: once is enough to check it.
  chat.from = "bob";
  chat.text = cutRepaired(line);
  const SessionEvent shown = chat;
  back.view.show({&shown, 1});
  const std::string& written = back.sink.all;
  require(!written.empty() && written.find('\n') == written.size() - 1);
  ReadBack event;
  require(nlohmann::json::sax_parse(written, &event));
  require(event.top == ReadBack::Kind::object && event.text == chat.text);
}

}  // namespace jsonfuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t piece = data[0] % 16 + 1;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  JsonLineReader reader;
  std::vector<JsonLineReader::Line> lines;
  for (std::size_t at = 0; at < input.size(); at += piece) {
    for (auto& line : reader.feed(input.substr(at, piece))) lines.push_back(std::move(line));
  }
  if (auto last = reader.finish()) lines.push_back(std::move(*last));
  std::size_t number = 0;
  jsonfuzz::WrittenBack back;
  for (const JsonLineReader::Line& line : lines) {
    jsonfuzz::require(line.number == ++number);
    jsonfuzz::require(line.text.find('\n') == std::string::npos);
    if (!line.tooLong) jsonfuzz::checkLine(line.text, back);
  }
  return 0;
}
