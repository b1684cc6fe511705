#include "frontend/json_requests.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/screen_text.h"
#include "core/secret_text.h"

namespace {

using json = nlohmann::json;

struct Known {
  std::string_view key;
  JsonRequest::Kind kind;
};
constexpr Known kKnown[] = {
    {"say", JsonRequest::Kind::say},           {"command", JsonRequest::Kind::command},
    {"answer", JsonRequest::Kind::answer},     {"connect", JsonRequest::Kind::connect},
    {"download", JsonRequest::Kind::download}, {"login", JsonRequest::Kind::login},
    {"quit", JsonRequest::Kind::quit},
};

// Takes a text value into `to`; the refusal when it is no string.
std::optional<JsonRequestError> takeText(const json& value, std::string& to, std::string_view key,
                                         const std::optional<std::string>& id) {
  if (!value.is_string()) return JsonRequestError(std::string(key) + " must be a string", id);
  to = value.get<std::string>();
  return std::nullopt;
}

// Builds the value as the library's own parser does, but keeps the library's words on a
// syntax error instead of raising them: a bot's bad line then costs one exception, the
// refusal, rather than two.
class ValueBuilder {
 public:
  explicit ValueBuilder(json& result) : dom_(result, false) {}
  bool null() { return dom_.null(); }
  bool boolean(bool value) { return dom_.boolean(value); }
  bool number_integer(json::number_integer_t value) { return dom_.number_integer(value); }
  bool number_unsigned(json::number_unsigned_t value) { return dom_.number_unsigned(value); }
  bool number_float(json::number_float_t value, const json::string_t& text) {
    return dom_.number_float(value, text);
  }
  bool string(json::string_t& value) { return dom_.string(value); }
  bool binary(json::binary_t& value) { return dom_.binary(value); }
  bool start_object(std::size_t count) { return dom_.start_object(count); }
  bool key(json::string_t& value) { return dom_.key(value); }
  bool end_object() { return dom_.end_object(); }
  bool start_array(std::size_t count) { return dom_.start_array(count); }
  bool end_array() { return dom_.end_array(); }
  template <class Failure>
  bool parse_error(std::size_t, const std::string&, const Failure& failure) {
    error = failure.what();
    return false;
  }

  std::optional<std::string> error;

 private:
  nlohmann::detail::json_sax_dom_parser<json> dom_;
};

// Wipes the text when it goes: a request's line may carry a password.
class WipedText {
 public:
  explicit WipedText(std::string& text) : text_(text) {}
  ~WipedText() { wipeString(text_); }
  WipedText(const WipedText&) = delete;
  WipedText& operator=(const WipedText&) = delete;

 private:
  std::string& text_;
};

}  // namespace

std::optional<JsonRequestError> readJsonRequest(std::string_view line, JsonRequest& request) {
  // What it held may have been a password.
  wipeString(request.password);
  wipeString(request.text);
  request = JsonRequest{};
  json object;
  std::string repaired = repairedUtf8(line);
  const WipedText wipedLine(repaired);
  ValueBuilder builder(object);
  // Should the library still raise, its words are taken the same way.
  try {
    json::sax_parse(repaired, &builder);
  } catch (const json::exception& bad) {
    builder.error = bad.what();
  }
  if (builder.error) {
    // The library's words name the byte where it stopped; its own id is of no use to a reader.
    std::string what = std::move(*builder.error);
    if (const std::size_t at = what.find("] "); at != std::string::npos) what.erase(0, at + 2);
    // What it read last may be a password: the position says enough.
    if (const std::size_t at = what.find("; last read"); at != std::string::npos) what.erase(at);
    return JsonRequestError("not JSON: " + what, std::nullopt);
  }
  if (!object.is_object()) return JsonRequestError("a request is a JSON object", std::nullopt);
  if (const auto id = object.find("id"); id != object.end()) {
    if (!id->is_string() && !id->is_number_integer()) {
      return JsonRequestError("id must be a string or an integer", std::nullopt);
    }
    request.id = id->dump(-1, ' ', false, json::error_handler_t::replace);
  }
  const Known* found = nullptr;
  for (const auto& [key, value] : object.items()) {
    if (key == "id") continue;
    const Known* known = nullptr;
    for (const Known& k : kKnown) {
      if (k.key == key) known = &k;
    }
    if (known == nullptr) return JsonRequestError("unknown request: " + key, request.id);
    if (found != nullptr) {
      return JsonRequestError("one request a line: " + std::string(found->key) + " and " + key,
                              request.id);
    }
    found = known;
  }
  if (found == nullptr) return JsonRequestError("no request in the object", request.id);
  request.kind = found->kind;
  const json& value = object.at(std::string(found->key));
  switch (found->kind) {
    case JsonRequest::Kind::login: {
      if (!value.is_object() || !value.contains("user") || !value.contains("password")) {
        return JsonRequestError("login must be {\"user\":...,\"password\":...}", request.id);
      }
      if (auto refused = takeText(value.at("user"), request.text, "login.user", request.id)) {
        return refused;
      }
      if (auto refused =
              takeText(value.at("password"), request.password, "login.password", request.id)) {
        return refused;
      }
      // The parsed value's copy goes; the request holds the one the caller wipes.
      wipeString(object.at("login").at("password").get_ref<std::string&>());
      break;
    }
    case JsonRequest::Kind::quit:
      if (!value.is_boolean() || !value.get<bool>()) {
        return JsonRequestError("quit must be true", request.id);
      }
      break;
    default:
      if (auto refused = takeText(value, request.text, found->key, request.id)) return refused;
      // An answer may be a password.
      if (found->kind == JsonRequest::Kind::answer) {
        wipeString(object.at("answer").get_ref<std::string&>());
      }
      break;
  }
  // Each request stands for one typed line; a break inside would smuggle in a second.
  if (request.text.find_first_of("\r\n") != std::string::npos ||
      request.password.find_first_of("\r\n") != std::string::npos) {
    wipeString(request.password);
    if (request.kind == JsonRequest::Kind::answer) wipeString(request.text);
    return JsonRequestError(std::string(found->key) + " must not hold a line break", request.id);
  }
  return std::nullopt;
}

JsonRequest readJsonRequest(std::string_view line) {
  JsonRequest request;
  if (auto refused = readJsonRequest(line, request)) throw std::move(*refused);
  return request;
}

std::vector<JsonLineReader::Line> JsonLineReader::feed(std::string_view bytes) {
  std::vector<Line> lines;
  while (!bytes.empty()) {
    const std::size_t end = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, end);
    if (!skipping_) {
      if (partial_.size() + piece.size() > kMaxJsonLineBytes) {
        skipping_ = true;
        wipeString(partial_);
        partial_.shrink_to_fit();
      } else {
        // The line may carry a password: storage it outgrows goes wiped.
        appendWiping(partial_, piece);
      }
    }
    if (end == std::string_view::npos) break;
    bytes.remove_prefix(end + 1);
    ++number_;
    if (skipping_) {
      lines.push_back({number_, {}, true});
    } else {
      if (!partial_.empty() && partial_.back() == '\r') partial_.pop_back();
      lines.push_back({number_, std::move(partial_), false});
    }
    partial_.clear();
    skipping_ = false;
  }
  return lines;
}

std::optional<JsonLineReader::Line> JsonLineReader::finish() {
  if (partial_.empty() && !skipping_) return std::nullopt;
  ++number_;
  Line line{number_, skipping_ ? std::string() : std::move(partial_), skipping_};
  partial_.clear();
  skipping_ = false;
  return line;
}
