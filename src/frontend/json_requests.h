// What a program driving the client over a pipe (kq7com --json) asks for: one JSON object
// a line on standard input.
//
//   {"say":"hi"}                      a chat message, whatever its first character
//   {"command":"@info"}               any line the user could type
//   {"answer":"..."}                  the answer to the pending prompt (the only request that
//                                     answers one)
//   {"connect":"host:9002"}           connect, as "@connect" and the address
//   {"download":"name"}               ask for a file, as "@download" and the name
//   {"login":{"user":"u","password":"p"}}   the game login's two prompts in one step
//   {"quit":true}                     end the client, as "@quit"
//
// Any request may carry "id" (a string or an integer), echoed in the answer to it. The
// line's invalid UTF-8 is replaced (U+FFFD, as the screen does) before it is parsed.
//
// Threads: none of its own; nothing here keeps state but JsonLineReader, which belongs to
// one thread.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// A line that is not a request; what() says why, e.g. "not JSON: ..." or "unknown request".
class JsonRequestError : public std::runtime_error {
 public:
  JsonRequestError(const std::string& what, std::optional<std::string> requestId)
      : std::runtime_error(what), id(std::move(requestId)) {}
  // The request's "id" as JSON text, when the line had a readable one.
  std::optional<std::string> id;
};

struct JsonRequest {
  enum class Kind { say, command, answer, connect, download, login, quit };
  Kind kind = Kind::say;
  // The text of say, command, answer, connect and download; the user name of login.
  std::string text;
  // login's password.
  std::string password;
  // The request's "id" as JSON text ("7", "\"abc\""), to be written back as it came.
  std::optional<std::string> id;
};

// Reads one line (without its line end). Raises JsonRequestError: not JSON, not an object,
// no known request or more than one, a value of the wrong type, a line break in a text,
// "quit" that is not true, an "id" that is not a string or an integer, an unknown key.
// The copies it makes of a login's password or an answer are wiped before it returns; the
// caller wipes the line and the request's password (and an answer's text) once used.
JsonRequest readJsonRequest(std::string_view line);
// The same without raising: fills request (wiping what it held first), or returns the
// refusal readJsonRequest raises, and request then holds no password. For a caller that
// meets bad lines by the thousand, where an exception each would cost more than the reading.
std::optional<JsonRequestError> readJsonRequest(std::string_view line, JsonRequest& request);

// Cuts a byte stream into lines of at most kMaxJsonLineBytes. A longer line is skipped to
// its end and reported once, by its line number. Lines are numbered from 1. A line may
// carry a password: storage it outgrows is wiped before it is given back, and the caller
// wipes each line handed out once used.
class JsonLineReader {
 public:
  static constexpr std::size_t kMaxJsonLineBytes = std::size_t{1} << 20;
  struct Line {
    std::size_t number;
    std::string text;  // without "\n" (and without a "\r" before it)
    bool tooLong;      // skipped: text is empty
  };
  // Takes the bytes read; returns the lines they completed.
  std::vector<Line> feed(std::string_view bytes);
  // The end of the input: a last line without its end, if any.
  std::optional<Line> finish();

 private:
  std::string partial_;
  bool skipping_ = false;
  std::size_t number_ = 0;
};
