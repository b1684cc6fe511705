// Game accounts: who may log in with which password, and each account's starting
// resources.
//
// An accounts file holds one account a line:
//
//   name:hash
//   name:hash:influence:food:minerals:energy:research:power
//   name:hash:influence:food:minerals:energy:research:power:six growths a minute
//
// hash is an Argon2id hash string as libsodium writes it ("$argon2id$v=19$m=65536,t=2,p=1$"
// salt "$" hash, in its own base64), which names its algorithm, its costs and its salt. The
// six optional numbers are the account's resources when the server starts (whole numbers,
// at most 15 digits); without them the account starts with kDefaultStart. Six more after
// them are how much each grows a minute (at most 9 digits each); without them
// kDefaultGrowthPerMinute. A name is any
// non-empty text of at most kMaxAccountNameBytes without ":" and control characters,
// compared byte for byte. Blank lines
// and lines whose first non-blank character is "#" are skipped; a line may end in "\r\n".
//
// Lines of the old format, "name:salt:hash" with a hexadecimal salt of 1 to 64 bytes and the
// hexadecimal SHA-256 of the salt bytes followed by the password bytes, are still read and
// checked, so that existing files keep working; a fast hash like that is cheap to attack,
// so the server names such accounts at start-up (oldFormatNotice()).
//
// Threads: an Accounts object is read-only after it is built and may be read by any thread;
// verify() may run on several threads at once.
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Resource totals, in the order the game lists them.
struct Resources {
  std::int64_t influence = 0;
  std::int64_t food = 0;
  std::int64_t minerals = 0;
  std::int64_t energy = 0;
  std::int64_t researchPoints = 0;
  std::int64_t power = 0;
};

inline constexpr Resources kDefaultStart{1000, 4000, 2500, 1500, 300, 100};
inline constexpr Resources kDefaultGrowthPerMinute{1, 12, 8, 6, 3, 2};

// What one password check costs: libsodium's operations and memory limits for Argon2id.
struct HashCost {
  unsigned long long operations;
  std::size_t memoryBytes;
};
// libsodium's "interactive" limits (2 passes over 64 MiB): what new lines get.
extern const HashCost kInteractiveCost;
// The least libsodium allows: for tests, which hash many passwords and prove nothing by
// waiting.
extern const HashCost kCheapestCost;

// Longer passwords are refused without being hashed, so that one login cannot make the
// server hash a megabyte, and longer names are refused in the file, so that a login need
// not be held whole while it waits.
inline constexpr std::size_t kMaxPasswordBytes = 1024;
inline constexpr std::size_t kMaxAccountNameBytes = 1024;

struct Account {
  std::string name;
  // The Argon2id hash string; empty for an account of the old format.
  std::string passwordHash;
  // The old format's salt (raw bytes, never empty) and SHA-256 digest; unused otherwise.
  std::string oldSalt;
  std::array<std::uint8_t, 32> oldDigest{};
  Resources start;
  Resources growthPerMinute = kDefaultGrowthPerMinute;

  bool usesOldFormat() const { return passwordHash.empty(); }
};

class Accounts {
 public:
  // No accounts at all: every game login fails.
  Accounts() = default;

  // The built-in demonstration accounts (kDemoLogins), defined by their Argon2id hashes.
  static Accounts demo();
  // Reads accounts from text in the format above. Raises std::runtime_error with the text
  // source + ", line " + N + ": " + what is wrong, for the first bad line.
  static Accounts parse(std::string_view text, std::string_view source);
  // Reads a file with parse(), naming it by path. Also raises
  // "Unable to read accounts file '" + path + "': " + the system's reason.
  static Accounts load(const std::string& path);

  // The account of that name, or null. The pointer lives as long as this object.
  const Account* find(std::string_view name) const;
  // The account when name and password match one, else null. Slow on purpose (a quarter
  // of a second with the interactive cost): run it off the event loop. An unknown name or
  // an over-long password takes about as long as a wrong password, and so does an account
  // of the old format (the stand-in's Argon2id cost is paid besides its fast hash), so the
  // time taken does not tell which names exist. Raises nothing; a failure to compute counts
  // as a mismatch.
  const Account* verify(std::string_view name, std::string_view password) const;
  // In the order of the file.
  const std::vector<Account>& all() const { return accounts_; }
  // One log line naming the accounts of the old format and how to upgrade them; empty
  // when there are none.
  std::string oldFormatNotice() const;
  // True when file (as fstat() tells it) is the accounts file load() read, or the file its
  // path names now; false for accounts that did not come from a file.
  bool isSourceOf(const struct stat& file) const;

 private:
  std::vector<Account> accounts_;
  std::string sourcePath_;
  dev_t sourceDevice_ = 0;
  ino_t sourceInode_ = 0;
};

// Argon2id checks verify() has run in this process, on any thread: one per call, whatever
// the name and password.
std::uint64_t slowHashesComputed();

// A name and password of the built-in accounts, for the help text.
struct DemoLogin {
  std::string_view name;
  std::string_view password;
};
extern const std::array<DemoLogin, 6> kDemoLogins;

// One accounts-file line (without line end) for name and password, hashed with Argon2id and a
// fresh random salt at the given cost, with the default resources. Raises
// std::runtime_error with the same texts as parse() for a name it would refuse,
// "the password is longer than 1024 bytes", or "Unable to hash the password" when
// libsodium fails (out of memory).
std::string accountLine(std::string_view name, std::string_view password,
                        const HashCost& cost = kInteractiveCost);
