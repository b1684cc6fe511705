/*
 * Tests Accounts: parsing lines in the Argon2id and the old salted SHA-256 formats with optional
 * start resources and growths, and exact-match verify at one slow hash per check. They also cover
 * password and name limits, errors that carry their line number, loading from disk with file
 * identity, the built-in logins, and accountLine's refusals. oldLine builds old-format lines here
 * so the tests need no stored passwords, and errorOf turns a parse failure into its message.
 */
#include "server/accounts.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "server/requests.h"
#include "server_test_support.h"

namespace {

// Sixty-four hex digits, the length an old-format hash must have; it is used only where a line
// needs to parse, never verified.
const std::string kHash(64, 'a');

// Gives the runtime_error's text, or "(accepted)", so either outcome can be compared with one
// EXPECT_EQ; other exception types escape and fail the test.
std::string errorOf(std::string_view text) {
  try {
    Accounts::parse(text, "accounts.txt");
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(accepted)";
}

// Uses kCheapestCost so that each line costs the tests little instead of the interactive Argon2id
// cost.
std::string cheapLine(std::string_view name, std::string_view password) {
  return accountLine(name, password, kCheapestCost);
}

// A line of the old format: salt and SHA-256 of salt followed by password, in hexadecimal.
std::string oldLine(const std::string& name, std::string_view password, std::string_view salt) {
  // Salt bytes then password bytes are hashed. The salt is written as the hex of its raw bytes:
  // salt "5a" is the bytes '5' and 'a', written "3561", and "\xab" is written "ab".
  const std::string both = std::string(salt) + std::string(password);
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(both.data()), both.size());
  const auto hex = [](const unsigned char* data, std::size_t size) {
    std::string out;
    char pair[3];
    for (std::size_t i = 0; i < size; ++i) {
      // The three-byte buffer holds two digits and the terminator; %02x pads, so byte 0x0a becomes
      // "0a".
      std::snprintf(pair, sizeof pair, "%02x", data[i]);
      out += pair;
    }
    return out;
  };
  return name + ":" + hex(reinterpret_cast<const unsigned char*>(salt.data()), salt.size()) + ":" +
         hex(digest, sizeof digest);
}

// Lines an earlier server wrote for two of its built-in accounts, with their passwords.
const std::string kOldDemoLine =
    "demo:5eed0001c0ffee01:064f1a02c5f8a57547ee8fcbbc3bb432a386ac481b71ccae486e0cb19b8ecef0:"
    "1200:5000:3000:2000:400:150";
const std::string kOldAliceLine =
    "alice:a11ce5a17c0ffee2:2f582befdb4d314b00dc1a07e290782dc9229bcef64e78e3bd55ef9d5a5012ff";

TEST(Accounts, ReadsAccountsAndSkipsCommentsAndBlankLines) {
  // Mixes CRLF endings, an empty line, a whitespace-only line and an indented comment, all of
  // which must be skipped. Bob's password contains ':', which is harmless since only its hash is
  // on the line. Cy's line carries six start values and six growths.
  const std::string text = "# game accounts\r\n" + cheapLine("ann", "first pw") +
                           "\r\n"
                           "\n"
                           "   \t\n"
                           "  # indented comment\n" +
                           cheapLine("Bob Smith", "pa:ss") + ":10:20:30:40:50:60\n" +
                           cheapLine("cy", "pw") + ":1:1:1:1:1:1:0:0:0:0:0:999999999";
  const Accounts accounts = Accounts::parse(text, "accounts.txt");

  ASSERT_EQ(accounts.all().size(), 3u);
  EXPECT_EQ(accounts.all()[0].name, "ann");
  EXPECT_EQ(accounts.all()[1].name, "Bob Smith");
  EXPECT_FALSE(accounts.all()[0].usesOldFormat());

  const Resources& ann = accounts.all()[0].start;
  EXPECT_EQ(ann.food, kDefaultStart.food);
  EXPECT_EQ(ann.power, kDefaultStart.power);
  const Resources& bob = accounts.all()[1].start;
  // Start fields are in the order influence, food, minerals, energy, research, power, so 10 to 60
  // land in that order.
  EXPECT_EQ((std::array{bob.influence, bob.food, bob.minerals, bob.energy, bob.researchPoints,
                        bob.power}),
            (std::array<std::int64_t, 6>{10, 20, 30, 40, 50, 60}));

  // Growth a minute: the default, or the line's own.
  EXPECT_EQ(accounts.all()[1].growthPerMinute.food, kDefaultGrowthPerMinute.food);
  const Account& cy = accounts.all()[2];
  EXPECT_EQ(cy.growthPerMinute.food, 0);
  // 120 is taken as seconds: two minutes of 999999999 power growth on top of a start of 1, while
  // food with zero growth stays at 1.
  EXPECT_EQ(resourcesAfter(cy, 120).power, 1 + 2 * 999999999);
  EXPECT_EQ(resourcesAfter(cy, 120).food, 1);
  // Decades of the largest growth stay a number.
  EXPECT_EQ(resourcesAfter(cy, std::int64_t{1} << 62).power, INT64_MAX);

  EXPECT_EQ(accounts.verify("ann", "first pw"), &accounts.all()[0]);
  EXPECT_EQ(accounts.verify("Bob Smith", "pa:ss"), &accounts.all()[1]);
  // Matches are exact: a changed case, a trailing space, another account's password, a name's case
  // or a shortened name all give nullptr.
  EXPECT_EQ(accounts.verify("ann", "first pW"), nullptr);
  EXPECT_EQ(accounts.verify("ann", "first pw "), nullptr);
  EXPECT_EQ(accounts.verify("ann", "pa:ss"), nullptr);
  EXPECT_EQ(accounts.verify("Ann", "first pw"), nullptr);
  EXPECT_EQ(accounts.verify("Bob", "pa:ss"), nullptr);
  EXPECT_EQ(accounts.verify("", ""), nullptr);
  // With no old-format lines the notice is empty.
  EXPECT_EQ(accounts.oldFormatNotice(), "");
}

TEST(Accounts, NewLinesAreArgon2idWithTheInteractiveCostAndAFreshSalt) {
  const std::string first = accountLine("zed", "same password");
  const std::string second = accountLine("zed", "same password");
  EXPECT_TRUE(first.starts_with("zed:$argon2id$v=19$m=65536,t=2,p=1$")) << first;
  // Each line gets a fresh salt, so the two lines differ, yet both verify the same password.
  EXPECT_NE(first, second);  // a fresh salt each time
  for (const std::string& line : {first, second}) {
    const Accounts accounts = Accounts::parse(line, "x");
    EXPECT_NE(accounts.verify("zed", "same password"), nullptr) << line;
    EXPECT_EQ(accounts.verify("zed", "same passwore"), nullptr) << line;
  }
}

TEST(Accounts, OldFormatLinesStillVerifyAndAreNamedForUpgrade) {
  const Accounts accounts = Accounts::parse(
      kOldDemoLine + "\n" + cheapLine("new", "pw") + "\n" + kOldAliceLine + "\n" +
          oldLine("bin\xE2\x80\xA8", "b", std::string("\0\xff", 2)) + "\n" +
          // Upper-case hexadecimal digits are read as well.
          "CAPS:AB:" +
          [] {
            std::string line = oldLine("x", "pw", "\xab");
            // The hash is the field after the last ':'.
            std::string hash = line.substr(line.rfind(':') + 1);
            for (char& c : hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            return hash;
          }(),
      "accounts.txt");
  ASSERT_EQ(accounts.all().size(), 5u);
  struct Case {
    const char* name;
    std::string password;
    bool matches;
  };
  const Case kCases[] = {
      {"demo", "demo", true},   {"demo", "demo ", false},       {"alice", "wonderland", true},
      {"alice", "demo", false}, {"bin\xE2\x80\xA8", "b", true}, {"bin\xE2\x80\xA8", "", false},
      {"CAPS", "pw", true},     {"CAPS", "PW", false},          {"new", "pw", true},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(accounts.verify(c.name, c.password) != nullptr, c.matches)
        << c.name << " / " << c.password;
  }
  // Every byte of the hash counts, the last one too.
  std::string tail = oldLine("tail", "pw", "5a");
  // Changes only the last hex digit, to '1' if it was '0', else to '0'; the line after confirms
  // the unchanged line still verifies.
  tail.back() = tail.back() == '0' ? '1' : '0';
  EXPECT_EQ(Accounts::parse(tail, "x").verify("tail", "pw"), nullptr);
  EXPECT_NE(Accounts::parse(oldLine("tail", "pw", "5a"), "x").verify("tail", "pw"), nullptr);
  EXPECT_EQ(accounts.all()[0].start.power, 150);
  EXPECT_TRUE(accounts.all()[0].usesOldFormat());
  EXPECT_FALSE(accounts.all()[1].usesOldFormat());
  EXPECT_EQ(accounts.oldFormatNotice(),
            "accounts with old, fast password hashes (salted SHA-256): demo, alice, bin<U+2028>, "
            "CAPS; "
            "to upgrade one, replace its name:salt:hash with the line that "
            "'kq7com-server --hash-password NAME' prints (keep any resources after it)");
}

// Each case, including an unknown name, an old-format line and an over-long password, must raise
// slowHashesComputed by exactly one.
TEST(Accounts, EveryCheckCostsOneSlowHashWhateverTheNameAndFormat) {
  // Answer time must not tell old-format names from unknown ones: a fast SHA-256 line pays
  // the same Argon2id stand-in an unknown name does.
  const Accounts accounts =
      Accounts::parse(kOldAliceLine + "\n" + cheapLine("new", "pw") + "\n", "accounts.txt");
  struct Case {
    const char* name;
    std::string password;
  };
  const Case kCases[] = {
      {"alice", "wonderland"},
      {"alice", "wrong"},
      {"alice", std::string(kMaxPasswordBytes + 1, 'p')},
      {"nobody", "wonderland"},
      {"new", "pw"},
      {"new", "wrong"},
  };
  for (const Case& c : kCases) {
    const std::uint64_t before = slowHashesComputed();
    accounts.verify(c.name, c.password);
    EXPECT_EQ(slowHashesComputed() - before, 1u) << c.name << " / " << c.password.size();
  }
}

TEST(Accounts, PasswordsOverTheLimitNeverMatch) {
  const std::string longest(kMaxPasswordBytes, 'p');
  const std::string tooLong = longest + "p";
  // A hash of an over-long password, as another tool might have made it.
  char hash[crypto_pwhash_STRBYTES];
  // The hash is made directly with libsodium, so it is valid for the over-long password. Verify
  // must still refuse it, which shows the length limit is applied before any match.
  ASSERT_EQ(crypto_pwhash_str(hash, tooLong.data(), tooLong.size(), kCheapestCost.operations,
                              kCheapestCost.memoryBytes),
            0);
  // The limit is tested in three forms: the longest allowed password in a new line, a longer one
  // in a hand-made Argon2id line, and a longer one in an old-format line.
  const Accounts accounts = Accounts::parse(
      cheapLine("max", longest) + "\nlong:" + hash + "\n" + oldLine("oldlong", tooLong, "5a"), "x");
  EXPECT_NE(accounts.verify("max", longest), nullptr);
  EXPECT_EQ(accounts.verify("long", tooLong), nullptr);
  EXPECT_EQ(accounts.verify("oldlong", tooLong), nullptr);
}

TEST(Accounts, BadLinesAreReportedWithTheirNumber) {
  const std::string fields =
      "expected name:hash or name:salt:hash, optionally followed by "
      ":influence:food:minerals:energy:research:power and six growths a minute";
  const std::string saltSize = "the salt must be 1 to 64 bytes written in hexadecimal";
  const std::string hashSize = "the hash must be 64 hexadecimal digits";
  const std::string notArgon = "the hash is not an Argon2id hash string";
  const std::string good = "ann:00:" + kHash;
  const std::string argon = cheapLine("ann", "pw");
  const std::string argonHash = argon.substr(4);
  struct Case {
    std::string text;
    std::string error;
  };
  const Case kCases[] = {
      {"ann", "accounts.txt, line 1: " + fields},
      {"# comment\n\nann:00", "accounts.txt, line 3: " + fields},
      {good + ":1:2:3:4:5", "accounts.txt, line 1: " + fields},
      {good + ":1:2:3:4:5:6:7", "accounts.txt, line 1: " + fields},
      {good + ":1:2:3:4:5:6:1:2:3:4:5", "accounts.txt, line 1: " + fields},
      {good + ":1:2:3:4:5:6:1:2:3:4:5:1234567890",
       "accounts.txt, line 1: power growth must be a whole number of at most 9 digits, not "
       "'1234567890'"},
      {argon + ":1:2:3:4:5", "accounts.txt, line 1: " + fields},
      {argon + ":00", "accounts.txt, line 1: " + fields},
      {":00:" + kHash, "accounts.txt, line 1: the account name is empty"},
      {":" + argonHash, "accounts.txt, line 1: the account name is empty"},
      {"an\tn:00:" + kHash, "accounts.txt, line 1: the account name contains a control character"},
      {"ann:0g:" + kHash, "accounts.txt, line 1: the salt is not hexadecimal"},
      {"ann:abc:" + kHash, "accounts.txt, line 1: the salt is not hexadecimal"},
      {"ann::" + kHash, "accounts.txt, line 1: " + saltSize},
      {"ann:" + std::string(130, '0') + ":" + kHash, "accounts.txt, line 1: " + saltSize},
      {"ann:00:abc", "accounts.txt, line 1: " + hashSize},
      {"ann:00:" + std::string(63, 'a') + "z", "accounts.txt, line 1: " + hashSize},
      {"ann:00:" + kHash + "a", "accounts.txt, line 1: " + hashSize},
      {"ann:$argon2id$v=19$junk", "accounts.txt, line 1: " + notArgon},
      {"ann:$argon2i$v=19$m=8,t=1,p=1$c2FsdHNhbHQ$aGFzaGhhc2g",
       "accounts.txt, line 1: " + notArgon},
      {"ann:" + argonHash.substr(0, argonHash.size() - 2), "accounts.txt, line 1: " + notArgon},
      {"ann:" + argonHash + std::string(100, 'A'), "accounts.txt, line 1: " + notArgon},
      {"ann:$", "accounts.txt, line 1: " + notArgon},
      {good + ":1:x:3:4:5:6",
       "accounts.txt, line 1: food must be a whole number of at most 15 digits, not 'x'"},
      {argon + ":-1:2:3:4:5:6",
       "accounts.txt, line 1: influence must be a whole number of at most 15 digits, not '-1'"},
      {good + ":1:2:3:4:5:",
       "accounts.txt, line 1: power must be a whole number of at most 15 digits, not ''"},
      {good + ":1:2:3:4:1234567890123456:6",
       "accounts.txt, line 1: research must be a whole number of at most 15 digits, not "
       "'1234567890123456'"},
      {good + "\n" + good, "accounts.txt, line 2: account 'ann' is already defined on line 1"},
      {good + "\n" + argon, "accounts.txt, line 2: account 'ann' is already defined on line 1"},
  };
  for (const Case& c : kCases) EXPECT_EQ(errorOf(c.text), c.error) << c.text;

  // The largest values that are accepted, for contrast with the rows above.
  EXPECT_EQ(errorOf(good + ":999999999999999:0:0:0:0:0"), "(accepted)");
  EXPECT_EQ(errorOf(argon + ":999999999999999:0:0:0:0:0"), "(accepted)");
  EXPECT_EQ(errorOf("ann:" + std::string(128, '0') + ":" + kHash), "(accepted)");
  EXPECT_EQ(errorOf(std::string(kMaxAccountNameBytes, 'n') + ":00:" + kHash), "(accepted)");
  EXPECT_EQ(errorOf(std::string(kMaxAccountNameBytes + 1, 'n') + ":00:" + kHash),
            "accounts.txt, line 1: the account name is longer than 1024 bytes");
}

// Errors from load name the path it was given. A missing file's message ends with the system's
// error text.
TEST(Accounts, LoadNamesTheFileInItsErrors) {
  ScratchDir dir;
  const auto file = dir.write("accounts.txt", "ann:00:" + kHash + "\nbroken\n");
  try {
    Accounts::load(file.string());
    ADD_FAILURE() << "a bad file was accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              file.string() +
                  ", line 2: expected name:hash or name:salt:hash, "
                  "optionally followed by "
                  ":influence:food:minerals:energy:research:power and six growths "
                  "a minute");
  }

  const std::string missing = (dir.path() / "missing.txt").string();
  try {
    Accounts::load(missing);
    ADD_FAILURE() << "a missing file was accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "Unable to read accounts file '" + missing + "': No such file or directory");
  }

  dir.write("good.txt", cheapLine("zed", "secret") + "\n");
  EXPECT_NE(Accounts::load((dir.path() / "good.txt").string()).verify("zed", "secret"), nullptr);
}

TEST(Accounts, KnowsTheFileItWasLoadedFrom) {
  ScratchDir dir;
  const auto file = dir.write("accounts.txt", cheapLine("zed", "secret") + "\n");
  const auto other = dir.write("other.txt", "x");
  const auto statOf = [](const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info;
  };
  const Accounts accounts = Accounts::load(file.string());
  // isSourceOf compares stat results: the loaded file matches, another file and the built-in
  // accounts do not.
  EXPECT_TRUE(accounts.isSourceOf(statOf(file)));
  EXPECT_FALSE(accounts.isSourceOf(statOf(other)));
  EXPECT_FALSE(Accounts::demo().isSourceOf(statOf(file)));

  // Replaced by a new file under the same name, as an editor saves it: both count.
  const auto loaded = statOf(file);
  const auto fresh = dir.write("fresh.txt", "y");
  std::filesystem::rename(fresh, file);
  // After a rename replaces the file, as an editor's save does, both the new file's stat and the
  // one taken at load count as the source.
  EXPECT_TRUE(accounts.isSourceOf(statOf(file)));
  EXPECT_TRUE(accounts.isSourceOf(loaded));
}

TEST(Accounts, EveryBuiltInLoginWorksWithItsListedPassword) {
  const Accounts demo = Accounts::demo();
  // The built-in accounts follow kDemoLogins in order, each with an Argon2id hash at the
  // interactive cost; its password plus "x" must fail.
  ASSERT_EQ(demo.all().size(), kDemoLogins.size());
  EXPECT_EQ(demo.oldFormatNotice(), "");
  for (std::size_t i = 0; i < kDemoLogins.size(); ++i) {
    const DemoLogin& login = kDemoLogins[i];
    EXPECT_EQ(demo.all()[i].name, login.name);
    EXPECT_TRUE(demo.all()[i].passwordHash.starts_with("$argon2id$v=19$m=65536,t=2,p=1$"));
    EXPECT_EQ(demo.verify(login.name, login.password), &demo.all()[i]) << login.name;
    EXPECT_EQ(demo.verify(login.name, std::string(login.password) + "x"), nullptr) << login.name;
  }
}

TEST(Accounts, AccountLineRefusesWhatTheFileCouldNotHold) {
  struct Case {
    std::string name;
    std::string password;
    std::string error;
  };
  // accountLine refuses what a line could not hold: ':' separates fields, and control characters
  // and over-long names or passwords are also refused, with messages matching the parser's.
  const Case kCases[] = {
      {"", "pw", "the account name is empty"},
      {"a:b", "pw", "the account name contains ':'"},
      {"a\nb", "pw", "the account name contains a control character"},
      {std::string(kMaxAccountNameBytes + 1, 'n'), "pw",
       "the account name is longer than 1024 bytes"},
      {"ann", std::string(kMaxPasswordBytes + 1, 'p'), "the password is longer than 1024 bytes"},
  };
  for (const Case& c : kCases) {
    try {
      cheapLine(c.name, c.password);
      ADD_FAILURE() << "accepted " << c.name;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.error) << c.name;
    }
  }
}

}  // namespace
