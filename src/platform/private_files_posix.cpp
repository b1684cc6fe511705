/*
 * Makes the client's private folders and files with POSIX calls that refuse symbolic links and
 * files of other users. A folder is made one prefix at a time, then opened with O_NOFOLLOW,
 * checked through its descriptor by checkOwned and set to 0700; AppendFile does the same for a
 * regular file with 0600, then clears O_NONBLOCK. writePrivateFile writes through a ".new" sibling
 * that it removes first, then syncs and renames into place. The two readers return an empty list
 * or nullopt instead of raising, and every raised error is built by one of the two failure
 * overloads.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "platform/private_files.h"

namespace {

// Builds the text "what 'path': reason"; this overload turns an errno into the system's words, and
// the next one takes a fixed reason.
std::runtime_error failure(std::string_view what, const std::string& path, int error) {
  return std::runtime_error(std::string(what) + " '" + path + "': " + std::strerror(error));
}

std::runtime_error failure(std::string_view what, const std::string& path, std::string_view why) {
  return std::runtime_error(std::string(what) + " '" + path + "': " + std::string(why));
}

// The descriptor's file must be of `type` and the user's own.
void checkOwned(int fd, mode_t type, std::string_view what, const std::string& path) {
  // The check goes through fstat on the open descriptor, not the path, so a file swapped in after
  // the open cannot pass for the one checked.
  struct stat info {};
  if (::fstat(fd, &info) != 0) throw failure(what, path, errno);
  if ((info.st_mode & S_IFMT) != type) {
    throw failure(what, path, type == S_IFDIR ? "not a folder" : "not a regular file");
  }
  // The effective user is compared, the identity that creates and opens files.
  if (info.st_uid != ::geteuid()) throw failure(what, path, "owned by another user");
}

}  // namespace

void makePrivateFolder(const std::string& path) {
  constexpr std::string_view kWhat = "Cannot make folder";
  if (path.empty()) throw failure(kWhat, path, "no path");
  // Each pass makes one prefix: for "/home/u/a" the parts are "/home", then "/home/u", then the
  // whole path once find gives npos. Starting the search at 1 means a leading slash never yields
  // an empty part.
  for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string part = path.substr(0, slash);
    // EEXIST lets existing parents and the folder itself pass. Whether the last one is a real
    // folder of the user's is settled below, and existing parents keep their modes.
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) throw failure(kWhat, path, errno);
    if (slash == std::string::npos) break;
  }
  // O_NOFOLLOW: a link planted in the folder's place is refused, not followed.
  const UniqueFd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) throw failure(kWhat, path, errno);
  // Only the last folder is checked. The fchmod after it also undoes the umask, which may have
  // taken bits from the 0700 given to mkdir.
  checkOwned(folder.get(), S_IFDIR, kWhat, path);
  if (::fchmod(folder.get(), 0700) != 0) throw failure(kWhat, path, errno);
}

AppendFile::AppendFile(const std::string& path) : path_(path) {
  constexpr std::string_view kWhat = "Cannot open file";
  // O_NONBLOCK keeps a FIFO planted in the file's place from holding the client.
  fd_.reset(::open(path.c_str(),
                   O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK,
                   0600));
  if (!fd_) {
    // O_NOFOLLOW fails with ELOOP when the last step is a link, so that case gets its own plain
    // reason instead of the system's text.
    if (errno == ELOOP) throw failure(kWhat, path, "a symbolic link");
    throw failure(kWhat, path, errno);
  }
  checkOwned(fd_.get(), S_IFREG, kWhat, path);
  // An existing file of the user's with looser bits is narrowed to 0600 here.
  if (::fchmod(fd_.get(), 0600) != 0) throw failure(kWhat, path, errno);
  const int flags = ::fcntl(fd_.get(), F_GETFL);
  // Blocking is turned back on after the checks, so later writes behave as plain file writes do.
  if (flags < 0 || ::fcntl(fd_.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    throw failure(kWhat, path, errno);
  }
}

// A write may take only part of text; the loop resumes at the rest. A failing call raises with its
// errno, ENOSPC on a full disk.
void AppendFile::append(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd_.get(), text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw failure("Cannot write file", path_, errno);
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void writePrivateFile(const std::string& path, std::string_view data) {
  constexpr std::string_view kWhat = "Cannot write file";
  // The temporary sits beside path, so the rename stays inside one directory.
  const std::string temporary = path + ".new";
  // A stale temporary (a crash between create and rename) or a planted one goes first.
  if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) throw failure(kWhat, path, errno);
  // O_EXCL with O_NOFOLLOW: if anything appears at the name between the unlink and this open, the
  // open fails rather than writing into it.
  UniqueFd fd(
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) throw failure(kWhat, path, errno);
  while (!data.empty()) {
    const ssize_t n = ::write(fd.get(), data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::unlink(temporary.c_str());
      throw failure(kWhat, path, error);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  // Syncing before the rename keeps a crash from leaving the name on a file whose bytes never
  // reached the disk. If either step fails, the temporary is removed and the old file stays as it
  // was.
  if (::fsync(fd.get()) != 0 || ::rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    throw failure(kWhat, path, error);
  }
}

// The error_code overloads keep this silent: an unreadable folder stops the loop with the names
// gathered so far.
std::vector<std::string> fileNamesIn(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
       it.increment(error)) {
    std::error_code typeError;
    // A failing type check counts as not a regular file. is_regular_file follows links, so a link
    // to a regular file is listed too.
    if (it->is_regular_file(typeError)) names.push_back(it->path().filename().string());
  }
  return names;
}

std::optional<std::string> readFileTail(const std::string& path, std::size_t maxBytes) {
  // O_NONBLOCK keeps a FIFO at path from holding the open; the S_ISREG check below turns it away.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::nullopt;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  // start keeps only the last maxBytes: a 1000-byte file with maxBytes 300 is read from offset
  // 700, and a 200-byte file from 0.
  const auto size = static_cast<std::size_t>(info.st_size);
  const std::size_t start = size > maxBytes ? size - maxBytes : 0;
  std::string text(size - start, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n =
        ::pread(fd.get(), text.data() + got, text.size() - got, static_cast<off_t>(start + got));
    if (n < 0 && errno == EINTR) continue;
    // End of file before the size seen by fstat (the file shrank) or a read error keeps what was
    // read so far instead of failing.
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  return text;
}
