// Feeds arbitrary bytes to the program interface's input side: cut into lines (in pieces
// of a size the first byte picks) and each line read as a request. Whatever comes in, a
// line is refused only with JsonRequestError, a request's texts hold no line break and
// are valid UTF-8, an echoed id is a JSON string or integer, and a text written back in
// an event is one line of JSON that reads back as the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/screen_text.h"
#include "frontend/json_frontend.h"
#include "frontend/json_requests.h"

namespace {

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

// The event side, made once per input: each line is written back through the same view.
struct WrittenBack {
  Captured sink;
  JsonOutput out{sink};
  JsonView view{out, "/d"};
};

void checkLine(const std::string& line, WrittenBack& back) {
  try {
    const JsonRequest request = readJsonRequest(line);
    checkText(request.text);
    checkText(request.password);
    if (request.id) {
      const auto id = nlohmann::json::parse(*request.id);
      require(id.is_string() || id.is_number_integer());
    }
  } catch (const JsonRequestError& refused) {
    require(refused.what()[0] != '\0');
  }
  // The line as a chat message from the network: written back as one line of JSON.
  back.sink.all.clear();
  event::Chat chat;
  chat.from = cutRepaired(line);
  chat.text = chat.from;
  const SessionEvent shown = chat;
  back.view.show({&shown, 1});
  const std::string& written = back.sink.all;
  require(!written.empty() && written.find('\n') == written.size() - 1);
  const auto parsed = nlohmann::json::parse(written);
  require(parsed.at("text").get<std::string>() == chat.text);
}

}  // namespace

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
  WrittenBack back;
  for (const JsonLineReader::Line& line : lines) {
    require(line.number == ++number);
    require(line.text.find('\n') == std::string::npos);
    if (!line.tooLong) checkLine(line.text, back);
  }
  return 0;
}
