// Files from the server: which ones the user asked for, where a large value waits while it
// arrives, the name rule, writing a file into place, and the progress shown meanwhile.
//
// A file from the server is written only when its name was asked for and has not yet
// been received: anything else the server (or whoever can inject into the stream) sends
// would otherwise land in the user's working directory, over ".bashrc" as readily as over
// a new file. Names are kept byte for byte; asking twice for a name allows two files of
// that name. The requests belong to one connection and are forgotten when it ends or a
// new one starts.
//
// Threads: owned by the Session, under its driver's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/session_event.h"
#include "wire/message.h"
#include "wire/message_stream.h"

// A received value at least this large goes to the store (a temporary file in the working
// directory) as it arrives, not into memory: a downloaded file is then renamed into place
// whole.
inline constexpr std::size_t kSpillValueBytes = std::size_t{1} << 20;

// Where the session's files go. The driver hands in the working directory's; tests one
// in memory.
class SessionStore {
 public:
  virtual ~SessionStore() = default;
  // Writes data to the file name whole, replacing an older file only once every byte is
  // written. Raises "Cannot open or create file '" + name + "'" when the file cannot be
  // made, or the write's own failure.
  virtual void save(std::string_view name, std::string_view data) = 0;
  // A place for a value too large for memory, made into a named file by commitAs(). Null
  // when none can be made (the value then stays in memory).
  virtual std::shared_ptr<SpilledValue> spill() = 0;
  // Writing a received file may take long: the events of the feed so far, which a store
  // that can reach the front end shows now (true) instead of after the write. The default
  // shows nothing and says false; the events then come with the feed's other ones.
  virtual bool showBeforeWriting(std::span<const SessionEvent> events) {
    static_cast<void>(events);
    return false;
  }
  // Values of this many bytes or more go to spill() as they arrive. Asked once, when the
  // session is made.
  virtual std::size_t spillThreshold() const { return kSpillValueBytes; }
};

// The store of the working directory, on the platform's files.
class WorkingDirectoryStore : public SessionStore {
 public:
  void save(std::string_view name, std::string_view data) override;
  std::shared_ptr<SpilledValue> spill() override;
};

class Download {
 public:
  // Counts one more request for name.
  void request(std::string name) { ++requested_[std::move(name)]; }
  // Uses up one request for name; false (and nothing changes) when none is left.
  bool take(std::string_view name);
  // Forgets every request.
  void forgetRequests() { requested_.clear(); }
  // The name asked for when exactly one file is awaited, else empty: what a file still
  // arriving is most likely called before its name (which may come after its data) is read.
  std::string soleName() const;

  // The stream's policy: values of store.spillThreshold() bytes or more go to store, and their
  // length is kept for progress(). store must outlive the stream.
  SpillPolicy spillPolicy(SessionStore& store);
  // After each read while a large value arrives: its progress, or the end of it (total 0)
  // once the message is complete or dropped, or when `ended` (the connection ended).
  // Nothing while no large value arrives.
  std::optional<event::DownloadProgress> progress(const MessageStream& stream,
                                                  const message& inbound, bool ended);

  // Writes the file that m carries under its "file_name": data parked in the store is
  // renamed into place, data in memory written whole. Raises "Cannot open or create file
  // '" + name + "'" for a name with a directory part, or the store's failure.
  static void save(SessionStore& store, const message& m);

 private:
  std::map<std::string, std::size_t, std::less<>> requested_;
  // The announced length of the large value the message in progress holds, 0 for none.
  std::int64_t largeValueLength_ = 0;
};
