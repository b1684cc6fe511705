#include "core/download.h"

#include <algorithm>
#include <stdexcept>

#include "core/screen_text.h"
#include "platform/files.h"
#include "wire/file_names.h"

void WorkingDirectoryStore::save(std::string_view name, std::string_view data) {
  writeFileReplacing(name, data);
}

std::shared_ptr<SpilledValue> WorkingDirectoryStore::spill() {
  return makeSpillFile(".");
}

bool Download::take(std::string_view name) {
  const auto found = requested_.find(name);
  if (found == requested_.end()) return false;
  if (--found->second == 0) requested_.erase(found);
  return true;
}

std::string Download::soleName() const {
  if (requested_.size() != 1 || requested_.begin()->second != 1) return {};
  return requested_.begin()->first;
}

SpillPolicy Download::spillPolicy(SessionStore& store) {
  return {store.spillThreshold(), [this, &store](std::string_view, std::size_t length) {
            largeValueLength_ = static_cast<std::int64_t>(length);
            return store.spill();
          }};
}

std::optional<event::DownloadProgress> Download::progress(const MessageStream& stream,
                                                          const message& inbound, bool ended) {
  if (largeValueLength_ == 0) return std::nullopt;
  if (ended || stream.held() == 0) {
    largeValueLength_ = 0;
    return event::DownloadProgress{};
  }
  const std::string* name = inbound.findValue("file_name");
  const auto received = std::min(static_cast<std::int64_t>(stream.carried()), largeValueLength_);
  // The name may come after the data; until it is read, the one file awaited names it.
  return event::DownloadProgress{cutNameForScreen(name != nullptr ? *name : soleName()), received,
                                 largeValueLength_};
}

void Download::save(SessionStore& store, const message& m) {
  const std::string* found = m.findValue("file_name");
  const std::string_view name = found != nullptr ? std::string_view(*found) : kNoData;
  // A name with a directory part could reach anywhere on the disk: refuse it as a file
  // that cannot be created.
  if (!wire::isPlainFileName(name)) {
    throw std::runtime_error("Cannot open or create file '" + std::string(name) + "'");
  }
  // Data that arrived straight into a temporary file only needs that file renamed.
  if (SpilledValue* spilled = m.findSpilled("file_data")) {
    spilled->commitAs(name);
  } else {
    const std::string* data = m.findValue("file_data");
    store.save(name, data != nullptr ? std::string_view(*data) : kNoData);
  }
}
