/*
 * Writes the chat logs and reads them back. ChatLog keeps the current server folder and the day's
 * file, opened only when a batch is written. append builds one text of stamped lines and then
 * opens and writes in one step. setServer drops the open file, so the next append reopens under
 * the new folder. A failure in either step sets failed_, and appends then do nothing until
 * setServer clears it. lastLines reads the tail of the newest dated log in a folder.
 */
#include "app/chat_log.h"

#include <algorithm>
#include <ctime>
#include <stdexcept>

namespace {

// Milliseconds are truncated to whole seconds and shown in the local zone; 32 bytes hold both
// formats used here.
std::string localTime(std::int64_t unixMillis, const char* format) {
  const std::time_t seconds = static_cast<std::time_t>(unixMillis / 1000);
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[32];
  const std::size_t length = std::strftime(text, sizeof text, format, &local);
  return std::string(text, length);
}

// The digits are not checked as a real date, so "9999-99-99.log" also passes.
bool isLogName(std::string_view name) {
  // "YYYY-MM-DD.log"
  if (name.size() != 14 || !name.ends_with(".log")) return false;
  for (std::size_t i = 0; i < 10; ++i) {
    const bool dash = i == 4 || i == 7;
    if (dash ? name[i] != '-' : (name[i] < '0' || name[i] > '9')) return false;
  }
  return true;
}

}  // namespace

std::string logFolderName(std::string_view host, std::uint16_t port) {
  if (host.empty()) return "local";
  std::string name;
  for (const char c : host) {
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '-' || c == ':';
    name.push_back(kept ? c : '_');
  }
  // A name of dots alone would be the folder itself or its parent.
  if (name.find_first_not_of('.') == std::string::npos) name.front() = '_';
  // For host "a b" and port 9002 this gives "a_b_9002"; each byte outside ASCII also becomes one
  // "_".
  return name + "_" + std::to_string(port);
}

std::string localDate(std::int64_t unixMillis) {
  return localTime(unixMillis, "%Y-%m-%d");
}

std::string localDateTime(std::int64_t unixMillis) {
  return localTime(unixMillis, "%Y-%m-%d %H:%M:%S");
}

ChatLog::ChatLog(std::string folder, std::function<void(const std::string&)> report)
    : folder_(std::move(folder)), report_(std::move(report)) {}

void ChatLog::setServer(std::string folderName) {
  // "local" replaces an empty name before the compare, so an empty name matches the default
  // server_ and keeps the open file.
  if (folderName.empty()) folderName = "local";
  if (folderName == server_) return;
  server_ = std::move(folderName);
  file_.reset();
  // Another place may work where the last one failed.
  failed_ = false;
}

// The file is kept while the local date of now is still day_; day_ is set only after the open
// succeeds, so a throw leaves file_ empty.
void ChatLog::open(std::int64_t now) {
  const std::string day = localDate(now);
  if (file_ && day == day_) return;
  file_.reset();
  const std::string folder = folder_ + "/" + server_;
  makePrivateFolder(folder);
  file_ = std::make_unique<AppendFile>(folder + "/" + day + ".log");
  day_ = day;
}

// Views over the strings let both overloads share one body; they live only for this call.
void ChatLog::append(std::span<const std::string> lines, std::int64_t now) {
  const std::vector<std::string_view> views(lines.begin(), lines.end());
  append(views, now);
}

void ChatLog::append(std::span<const std::string_view> lines, std::int64_t now) {
  if (failed_ || lines.empty()) return;
  const std::string stamp = localDateTime(now) + " ";
  std::size_t size = 0;
  // The reserve is exact: each line break is later replaced by one space, byte for byte.
  for (const std::string_view line : lines) size += stamp.size() + line.size() + 1;
  std::string text;
  text.reserve(size);
  for (std::string_view line : lines) {
    text += stamp;
    // A line of several is kept on one line of the log.
    for (std::size_t end; (end = line.find_first_of("\r\n")) != std::string_view::npos;) {
      // Each "\r" or "\n" becomes its own space, so "a\r\nb" is written as "a  b".
      text.append(line.substr(0, end));
      text.push_back(' ');
      line.remove_prefix(end + 1);
    }
    text.append(line);
    text.push_back('\n');
  }
  // Opening sits inside the try, so a folder that cannot be made is handled like a failed write
  // and reported once.
  try {
    open(now);
    file_->append(text);
  } catch (const std::runtime_error& failure) {
    failed_ = true;
    file_.reset();
    report_(std::string("Logging stopped: ") + failure.what());
  }
}

// Among YYYY-MM-DD names, the greatest in plain string order is the latest day.
std::vector<std::string> ChatLog::lastLines(const std::string& folderName,
                                            std::size_t count) const {
  const std::string folder = folder_ + "/" + (folderName.empty() ? "local" : folderName);
  std::vector<std::string> names = fileNamesIn(folder);
  std::erase_if(names, [](const std::string& name) { return !isLogName(name); });
  if (names.empty() || count == 0) return {};
  const std::string newest = *std::max_element(names.begin(), names.end());
  const std::optional<std::string> text = readFileTail(folder + "/" + newest, std::size_t{1} << 20);
  if (!text) return {};
  std::vector<std::string> lines;
  std::size_t end = text->size();
  // Skipping the final newline keeps it from giving an empty last line.
  if (end > 0 && (*text)[end - 1] == '\n') --end;
  // For "a\nb\nc\n" and count 2, end starts at 5. The walk takes "c" (after the newline at 3),
  // then "b" (after the one at 1), and reversing gives ["b", "c"].
  while (lines.size() < count && end > 0) {
    const std::size_t start = text->rfind('\n', end - 1);
    const std::size_t from = start == std::string::npos ? 0 : start + 1;
    // The first line of a tail cut from a larger file may be a part of one: left out.
    if (start == std::string::npos && text->size() == (std::size_t{1} << 20)) break;
    lines.push_back(text->substr(from, end - from));
    // The first line of a whole file has no newline before it, so it ends the walk.
    if (start == std::string::npos) break;
    end = start;
  }
  std::reverse(lines.begin(), lines.end());
  return lines;
}
