/*
 * Reads account lists and checks logins against them. Each line holds name:hash, or name:salt:hash
 * in the old format, optionally followed by six starting resources and then six growths a minute.
 * Accounts::parse splits text into lines, passes each to parseLine, and rejects a repeated name by
 * citing the line that first defined it. load also reads the file and records its device and inode
 * so that isSourceOf can recognise it later. Every verify call runs exactly one Argon2id check,
 * counted in slowHashes, and accountLine builds a new-format line from a name and a password.
 */
#include "server/accounts.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "platform/unique_fd.h"
#include "server/control_char.h"
#include "server/plain_text.h"

namespace {

// Counts decoded salt bytes, so the salt field may hold 2 to 128 hexadecimal digits.
constexpr std::size_t kMaxSaltBytes = 64;
// The largest accepted value, 999999999999999, fits in std::int64_t.
constexpr std::size_t kMaxResourceDigits = 15;
// Fields of a line before the optional resources: name:hash, or name:salt:hash in the old
// format.
constexpr std::size_t kFieldsOfHash = 2;
constexpr std::size_t kFieldsOfOldHash = 3;
// One group per resource in kResourceNames; a line carries zero, one or two such groups.
constexpr std::size_t kResourceFields = 6;
constexpr std::size_t kMaxGrowthDigits = 9;
// isHashString requires this prefix, while parseLine tells the formats apart only by a leading
// '$'.
constexpr std::string_view kHashPrefix = "$argon2id$";

// The built-in accounts are an ordinary accounts text, hashed at the interactive cost. They
// grow at different rates, so that the top five changes order within minutes of a start.
constexpr std::string_view kDemoAccountsText =
    "demo:$argon2id$v=19$m=65536,t=2,p=1$QtmdyqrUJXz8YW2xQ5jtLA$"
    "7qerpZmu3v7UBMc0jmhEn+3C1evFWPor/0R84G7Cyfs:1200:5000:3000:2000:400:150:1:12:8:6:3:4\n"
    "alice:$argon2id$v=19$m=65536,t=2,p=1$pEA/0/bFD6NkGeMicYv9cQ$"
    "byyF45/K+bMg9JheqBQgg9FGgcGeajTfK1hvZ9Y7axc:4800:12000:9000:7000:2600:910:2:20:10:8:4:40\n"
    "bob:$argon2id$v=19$m=65536,t=2,p=1$B5oSyWHez7NLB+9ZTu3zPg$"
    "VaSMjxtDA5f1JTiv5dKGcnfatpso+FOSdkZJGmBYx+o:3500:9000:12500:5000:1500:640:1:15:9:7:5:30\n"
    "carol:$argon2id$v=19$m=65536,t=2,p=1$wxTRwzAkmFGpkh7qH+UCjA$"
    "xDN51FmW0fmN4sYldTGHavq0XDbKNqqxrK3hO93Ti0U:2900:8000:6000:9000:3100:720:1:10:8:6:3:10\n"
    "dave:$argon2id$v=19$m=65536,t=2,p=1$yMg4GDX5yBUw7dNTfjyBUA$"
    "1+EUAqMC7Hwb6PPhG0eDoUcEWI2Ow/t4Xrgu0HtyEYc:900:3000:2000:1500:200:95:1:8:6:5:2:25\n"
    "erin:$argon2id$v=19$m=65536,t=2,p=1$D2biDkiVkmozPPtn/Ko5GQ$"
    "t+MoqZxWOKSeFcF/pMbLtoS3zGffTZVabNga6/D2MD0:5200:15000:11000:8000:4000:1180:2:25:12:9:5:6\n";

// Checked instead when the name is unknown, so that an unknown name costs as much time as
// a wrong password. No password matches it in practice; the result is ignored anyway.
constexpr const char* kStandInHash =
    "$argon2id$v=19$m=65536,t=2,p=1$hpuXyS4oYXH29oVyqKwAtA$"
    "m0pLzdLSwo4e/DSVRi6Vy0gWp8ymIxH9/0ZwuDRpbtY";

// libsodium must be set up once before its first use; this is safe from any thread.
void startSodium() {
  // A function-local static is initialised once even under concurrent calls. sodium_init returns 0
  // or 1 on success and -1 on failure, and a failure stays recorded, so every later call throws.
  static const bool started = sodium_init() >= 0;
  if (!started) throw std::runtime_error("Unable to start libsodium");
}

constexpr std::array<std::string_view, 6> kResourceNames = {
    "influence", "food", "minerals", "energy", "research", "power",
};

// Gives 0 to 15 for a hexadecimal digit of either case, and -1 for any other character.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes hexadecimal text; false when it holds anything else or an odd number of digits.
bool fromHex(std::string_view text, std::string& out) {
  // Rejecting odd lengths first keeps text[i + 1] in range; for example, "0aF3" decodes to the
  // bytes 0x0a and 0xf3.
  if (text.size() % 2 != 0) return false;
  out.clear();
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = hexDigit(text[i]);
    const int low = hexDigit(text[i + 1]);
    if (high < 0 || low < 0) return false;
    out.push_back(static_cast<char>(high << 4 | low));
  }
  return true;
}

// The reason a name cannot be an account name, or empty when it can.
std::string nameProblem(std::string_view name) {
  if (name.empty()) return "the account name is empty";
  // The limit counts bytes, not characters, so a multi-byte UTF-8 name reaches it sooner.
  if (name.size() > kMaxAccountNameBytes) {
    return "the account name is longer than " + std::to_string(kMaxAccountNameBytes) + " bytes";
  }
  for (char c : name) {
    // A ':' would make splitFields produce extra fields for this line.
    if (c == ':') return "the account name contains ':'";
    if (isControlChar(c)) return "the account name contains a control character";
  }
  return {};
}

std::string saltProblem(std::string_view salt) {
  if (salt.empty() || salt.size() > kMaxSaltBytes) {
    return "the salt must be 1 to " + std::to_string(kMaxSaltBytes) +
           " bytes written in hexadecimal";
  }
  return {};
}

// True for a hash string libsodium can check: it must fit its buffer and parse.
bool isHashString(std::string_view hash) {
  // crypto_pwhash_STRBYTES includes the terminating NUL, so the text must be strictly shorter. An
  // embedded NUL is rejected because the C call would stop reading there.
  if (!hash.starts_with(kHashPrefix) || hash.size() >= crypto_pwhash_STRBYTES) return false;
  if (hash.find('\0') != std::string_view::npos) return false;
  // Copies the text because libsodium needs a NUL-terminated string.
  const std::string text(hash);
  // Asks whether the string needs new costs; -1 means it is not a valid hash string at all.
  return crypto_pwhash_str_needs_rehash(text.c_str(), kInteractiveCost.operations,
                                        kInteractiveCost.memoryBytes) >= 0;
}

// Parses unsigned decimal text. For example, "0042" gives 42, while "", "4.2" or "-1" throw a
// message naming the field.
std::int64_t resourceValue(std::string_view field, std::string_view name,
                           std::size_t maxDigits = kMaxResourceDigits) {
  bool digits = !field.empty() && field.size() <= maxDigits;
  std::int64_t value = 0;
  for (char c : field) {
    if (c < '0' || c > '9') {
      digits = false;
      break;
    }
    value = value * 10 + (c - '0');
  }
  if (!digits) {
    throw std::runtime_error(std::string(name) + " must be a whole number of at most " +
                             std::to_string(maxDigits) + " digits, not '" + std::string(field) +
                             "'");
  }
  return value;
}

// Always returns at least one field and keeps empty fields, so "a::b" gives "a", "", "b" and a
// trailing colon gives an empty last field.
std::vector<std::string_view> splitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  while (true) {
    const std::size_t colon = line.find(':');
    fields.push_back(line.substr(0, colon));
    if (colon == std::string_view::npos) return fields;
    line.remove_prefix(colon + 1);
  }
}

// Throws std::runtime_error with a bare reason, and parse prefixes the source and line number.
Account parseLine(std::string_view line) {
  const std::vector<std::string_view> fields = splitFields(line);
  // The old format is told apart by its second field, a salt, which is never a hash string.
  const bool old = fields.size() < 2 || !fields[1].starts_with("$");
  const std::size_t before = old ? kFieldsOfOldHash : kFieldsOfHash;
  if (fields.size() != before && fields.size() != before + kResourceFields &&
      fields.size() != before + 2 * kResourceFields) {
    throw std::runtime_error(
        "expected name:hash or name:salt:hash, optionally followed by "
        ":influence:food:minerals:energy:research:power and six growths a minute");
  }
  Account account;
  account.name.assign(fields[0]);
  if (std::string problem = nameProblem(account.name); !problem.empty()) {
    throw std::runtime_error(problem);
  }
  if (old) {
    if (!fromHex(fields[1], account.oldSalt)) {
      throw std::runtime_error("the salt is not hexadecimal");
    }
    if (std::string problem = saltProblem(account.oldSalt); !problem.empty()) {
      throw std::runtime_error(problem);
    }
    std::string hash;
    // The digest is checked against twice the size of oldDigest, so the memcpy below never
    // overruns.
    if (fields[2].size() != 2 * account.oldDigest.size() || !fromHex(fields[2], hash)) {
      throw std::runtime_error("the hash must be 64 hexadecimal digits");
    }
    std::memcpy(account.oldDigest.data(), hash.data(), hash.size());
  } else {
    // Must run before isHashString calls into libsodium.
    startSodium();
    if (!isHashString(fields[1])) {
      throw std::runtime_error("the hash is not an Argon2id hash string");
    }
    account.passwordHash.assign(fields[1]);
  }

  // Resources default to kDefaultStart unless given, and growth stays as Account initialises it
  // when only one group is present.
  account.start = kDefaultStart;
  const auto read = [&](Resources& into, std::size_t first, std::size_t maxDigits,
                        std::string_view suffix) {
    // Must stay in the same order as kResourceNames so that each error message names the field
    // that failed.
    std::int64_t* targets[] = {&into.influence, &into.food,           &into.minerals,
                               &into.energy,    &into.researchPoints, &into.power};
    for (std::size_t i = 0; i < kResourceNames.size(); ++i) {
      *targets[i] = resourceValue(fields[first + i],
                                  std::string(kResourceNames[i]) + std::string(suffix), maxDigits);
    }
  };
  if (fields.size() >= before + kResourceFields) {
    read(account.start, before, kMaxResourceDigits, "");
  }
  if (fields.size() == before + 2 * kResourceFields) {
    read(account.growthPerMinute, before + kResourceFields, kMaxGrowthDigits, " growth");
  }
  return account;
}

// libsodium takes byte data as unsigned char pointers.
const auto* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Recomputes SHA-256 over the salt bytes followed by the password bytes and compares the result
// with the stored digest.
bool oldHashMatches(const Account& account, std::string_view password) {
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> given{};
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  crypto_hash_sha256_update(&state, bytes(account.oldSalt), account.oldSalt.size());
  crypto_hash_sha256_update(&state, bytes(password), password.size());
  crypto_hash_sha256_final(&state, given.data());
  // Compares in constant time, so the time taken does not tell how much of the hash matched.
  return sodium_memcmp(given.data(), account.oldDigest.data(), given.size()) == 0;
}

// Relaxed ordering is enough because the value is only a count and guards no other data.
std::atomic<std::uint64_t> slowHashes{0};

// One Argon2id check of password against hash string; true when they match.
bool slowHashMatches(const char* hash, std::string_view password) {
  slowHashes.fetch_add(1, std::memory_order_relaxed);
  // The hash string must be NUL-terminated, while the password is passed with its length and may
  // contain any bytes.
  return crypto_pwhash_str_verify(hash, password.data(), password.size()) == 0;
}

}  // namespace

// Returns how many Argon2id checks slowHashMatches has run in this process.
std::uint64_t slowHashesComputed() {
  return slowHashes.load(std::memory_order_relaxed);
}

const HashCost kInteractiveCost{crypto_pwhash_OPSLIMIT_INTERACTIVE,
                                crypto_pwhash_MEMLIMIT_INTERACTIVE};
const HashCost kCheapestCost{crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN};

// Plain passwords for the built-in accounts, listed with the same names in the same order as
// kDemoAccountsText.
const std::array<DemoLogin, 6> kDemoLogins = {{
    {"demo", "demo"},
    {"alice", "wonderland"},
    {"bob", "builder"},
    {"carol", "starlight"},
    {"dave", "diver"},
    {"erin", "explorer"},
}};

Accounts Accounts::demo() {
  // Goes through the same validation as a file, so a malformed built-in line would throw here.
  return parse(kDemoAccountsText, "built-in accounts");
}

Accounts Accounts::parse(std::string_view text, std::string_view source) {
  Accounts result;
  // Runs parallel to result.accounts_ and holds the line number where each account was defined,
  // for the duplicate message.
  std::vector<std::size_t> definedOn;
  std::size_t lineNumber = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without '\n' is consumed whole, which ends the loop.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    ++lineNumber;
    // Accepts CRLF line endings by dropping one trailing '\r'.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    const std::size_t first = line.find_first_not_of(" \t");
    // Skips blank lines, whitespace-only lines and lines whose first non-blank character is '#',
    // while still counting them, so reported line numbers match the text.
    if (first == std::string_view::npos || line[first] == '#') continue;

    const auto fail = [&](const std::string& what) {
      throw std::runtime_error(std::string(source) + ", line " + std::to_string(lineNumber) + ": " +
                               what);
    };
    Account account;
    try {
      account = parseLine(line);
    } catch (const std::runtime_error& e) {
      fail(e.what());
    }
    // A linear scan with exact, case-sensitive comparison, so each name appears at most once in
    // accounts_.
    for (std::size_t i = 0; i < result.accounts_.size(); ++i) {
      if (result.accounts_[i].name == account.name) {
        fail("account '" + account.name + "' is already defined on line " +
             std::to_string(definedOn[i]));
      }
    }
    result.accounts_.push_back(std::move(account));
    definedOn.push_back(lineNumber);
  }
  return result;
}

Accounts Accounts::load(const std::string& path) {
  const auto fail = [&](int error) {
    throw std::runtime_error("Unable to read accounts file '" + path +
                             "': " + std::strerror(error));
  };
  // O_CLOEXEC keeps the descriptor from passing to child processes.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) fail(errno);
  std::string text;
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      // A read interrupted by a signal is retried rather than treated as an error.
      if (errno == EINTR) continue;
      fail(errno);
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  // Parse errors name the path as their source.
  Accounts result = parse(text, path);
  struct stat info {};
  // fstat on the descriptor already read records the identity of the exact file parsed, even if
  // the path has been replaced since it was opened.
  if (::fstat(fd.get(), &info) != 0) fail(errno);
  result.sourcePath_ = path;
  result.sourceDevice_ = info.st_dev;
  result.sourceInode_ = info.st_ino;
  return result;
}

bool Accounts::isSourceOf(const struct stat& file) const {
  // Accounts from demo or parse have no path and are never the source of a file.
  if (sourcePath_.empty()) return false;
  const auto same = [&file](dev_t device, ino_t inode) {
    return file.st_dev == device && file.st_ino == inode;
  };
  // Matches the identity recorded at load first.
  if (same(sourceDevice_, sourceInode_)) return true;
  // The file may have been replaced since (an editor writes a new one).
  struct stat now {};
  // Otherwise compares the given file with whatever the path names now.
  return ::stat(sourcePath_.c_str(), &now) == 0 && same(now.st_dev, now.st_ino);
}

// Returns the first account with exactly this name, or nullptr when none matches.
const Account* Accounts::find(std::string_view name) const {
  for (const Account& account : accounts_) {
    if (account.name == name) return &account;
  }
  return nullptr;
}

const Account* Accounts::verify(std::string_view name, std::string_view password) const {
  startSodium();
  const Account* account = find(name);
  const bool tooLong = password.size() > kMaxPasswordBytes;
  if (account != nullptr && account->usesOldFormat()) {
    // The old hash takes microseconds: without the stand-in's cost as well, the time of
    // the answer would tell these names from unknown ones.
    slowHashMatches(kStandInHash, password.substr(0, kMaxPasswordBytes));
    // The fast old check runs only for passwords within the limit, using the whole password.
    return !tooLong && oldHashMatches(*account, password) ? account : nullptr;
  }
  // An unknown name or an over-long password is checked against the stand-in, and fails.
  const char* hash = account != nullptr && !tooLong ? account->passwordHash.c_str() : kStandInHash;
  // Truncating bounds the cost of the Argon2id check on over-long input.
  const std::string_view checked = tooLong ? password.substr(0, kMaxPasswordBytes) : password;
  const bool matches = slowHashMatches(hash, checked);
  // The pointer comparison identifies the kStandInHash path, so even a match against it returns
  // nullptr.
  return matches && hash != kStandInHash ? account : nullptr;
}

// Returns an empty string when every account uses the Argon2id format; otherwise it lists the
// old-format names, each passed through printable.
std::string Accounts::oldFormatNotice() const {
  std::string names;
  for (const Account& account : accounts_) {
    if (!account.usesOldFormat()) continue;
    names += (names.empty() ? "" : ", ") + printable(account.name, kMaxAccountNameBytes);
  }
  if (names.empty()) return {};
  return "accounts with old, fast password hashes (salted SHA-256): " + names +
         "; to upgrade one, replace its name:salt:hash with the line that "
         "'kq7com-server --hash-password NAME' prints (keep any resources after it)";
}

// Throws on an invalid name or an over-long password. The resulting line carries no resources and
// has a fresh salt chosen by crypto_pwhash_str.
std::string accountLine(std::string_view name, std::string_view password, const HashCost& cost) {
  if (std::string problem = nameProblem(name); !problem.empty()) {
    throw std::runtime_error(problem);
  }
  if (password.size() > kMaxPasswordBytes) {
    throw std::runtime_error("the password is longer than " + std::to_string(kMaxPasswordBytes) +
                             " bytes");
  }
  startSodium();
  // Sized to crypto_pwhash_STRBYTES, which holds the hash string together with its terminating
  // NUL.
  std::array<char, crypto_pwhash_STRBYTES> hash{};
  if (crypto_pwhash_str(hash.data(), password.data(), password.size(), cost.operations,
                        cost.memoryBytes) != 0) {
    throw std::runtime_error("Unable to hash the password");
  }
  return std::string(name) + ":" + hash.data();
}
