/*
 * Loads and saves the history of typed lines as a file of newline-ended lines, and finds the
 * folder for such state. loadHistory reads at most the file's last kMaxHistoryBytes and keeps the
 * last kMaxHistoryLines complete, non-empty lines without control characters. saveHistory makes
 * the file's folder, then writes the last kMaxHistoryLines, skipping lines that hold a line break.
 * A failed save returns its reason and raises nothing.
 */
#include "app/input_history.h"

#include <stdexcept>

#include "core/ascii_text.h"
#include "platform/private_files.h"

namespace {

// "a/b/h" gives "a/b"; a bare name or a path just under the root, such as "/h", gives no folder to
// make.
std::string folderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
}

}  // namespace

std::vector<std::string> loadHistory(const std::string& path) {
  const std::optional<std::string> text = readFileTail(path, kMaxHistoryBytes);
  if (!text) return {};
  std::vector<std::string> lines;
  std::size_t start = 0;
  // A tail cut from a larger file starts inside a line: that part is left out.
  if (text->size() == kMaxHistoryBytes) {
    const std::size_t firstEnd = text->find('\n');
    start = firstEnd == std::string::npos ? text->size() : firstEnd + 1;
  }
  while (start < text->size()) {
    const std::size_t end = text->find('\n', start);
    if (end == std::string::npos) break;  // a last line without its end was never finished
    std::string line = text->substr(start, end - start);
    // Empty lines and lines with control characters are dropped, so they never come back as
    // history.
    if (!line.empty() && !hasControlCharacter(line)) lines.push_back(std::move(line));
    start = end + 1;
  }
  if (lines.size() > kMaxHistoryLines) {
    lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(kMaxHistoryLines));
  }
  return lines;
}

std::optional<std::string> saveHistory(const std::string& path,
                                       const std::vector<std::string>& lines) {
  std::string text;
  // Only the newest kMaxHistoryLines are considered, so lines skipped among them are not made up
  // from older ones.
  const std::size_t first = lines.size() > kMaxHistoryLines ? lines.size() - kMaxHistoryLines : 0;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (lines[i].find_first_of("\r\n") != std::string::npos) continue;
    text += lines[i];
    text += '\n';
  }
  try {
    const std::string folder = folderOf(path);
    if (!folder.empty()) makePrivateFolder(folder);
    writePrivateFile(path, text);
  } catch (const std::runtime_error& failure) {
    return std::string(failure.what());
  }
  return std::nullopt;
}

std::string stateFolder(const std::optional<std::string>& xdgStateHome,
                        const std::optional<std::string>& home) {
  // Only absolute paths count: a relative $XDG_STATE_HOME falls back to $HOME, and with neither
  // the result is empty.
  if (xdgStateHome && xdgStateHome->starts_with('/')) return *xdgStateHome + "/kq7com";
  if (home && home->starts_with('/')) return *home + "/.local/state/kq7com";
  return {};
}
