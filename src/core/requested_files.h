// The file names the user has asked the server for on the current connection.
//
// A file from the server is written only when its name was asked for and has not yet
// been received: anything else the server (or whoever can inject into the stream) sends
// would otherwise land in the user's working directory, over ".bashrc" as readily as over
// a new file. Names are kept byte for byte; asking twice for a name allows two files of
// that name. The count belongs to one connection and is cleared when it ends or a new one
// starts.
//
// Threads: the input worker adds names as it sends requests, the network worker takes
// them as files arrive, and either clears them; every call takes the object's own lock
// and none of them waits for anything else.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

class RequestedFiles {
 public:
  // Counts one more request for name.
  void add(std::string name) {
    std::lock_guard lock(mutex_);
    ++counts_[std::move(name)];
  }
  // Uses up one request for name; false (and nothing changes) when none is left.
  bool take(std::string_view name) {
    std::lock_guard lock(mutex_);
    const auto found = counts_.find(name);
    if (found == counts_.end()) return false;
    if (--found->second == 0) counts_.erase(found);
    return true;
  }
  // The name asked for when exactly one file is awaited, else empty: what a file still
  // arriving is most likely called before its name (which may come after its data) is read.
  std::string soleName() const {
    std::lock_guard lock(mutex_);
    if (counts_.size() != 1 || counts_.begin()->second != 1) return {};
    return counts_.begin()->first;
  }
  // Forgets every request.
  void clear() {
    std::lock_guard lock(mutex_);
    counts_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::size_t, std::less<>> counts_;
};
