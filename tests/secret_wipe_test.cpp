// A password typed at a masked prompt, followed on its way out: the editor, the line input,
// the session and the driver's send queue. This binary replaces the global allocation
// functions so that every block given back is looked at first: while a test watches, a
// block that still holds any eight bytes in a row of the password is a copy left behind,
// readable by anything that gets that memory next (or by a core dump).
#include <execinfo.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/session_driver.h"
#include "core/secret_text.h"
#include "core/session.h"
#include "frontend/input_loop.h"
#include "frontend/json_requests.h"
#include "frontend/line_editor.h"
#include "frontend/line_input.h"
#include "loopback.h"

namespace {

// Long enough to leave the strings' small inline store, and with no eight bytes in a row
// that anything else in the process would hold.
constexpr std::string_view kSecret = "Qz7!xK9#mV2$rT5&nB8*cY3^hL6@jW4%eF1(pD0)";
constexpr std::size_t kWindow = 8;

std::atomic<bool> gWatching{false};
std::atomic<int> gLeftBehind{0};

// Whether the bytes hold a run of kWindow bytes of the secret. No allocation in here.
bool holdsPieceOfSecret(const unsigned char* bytes, std::size_t size) {
  if (size < kWindow) return false;
  for (std::size_t at = 0; at + kWindow <= size; ++at) {
    for (std::size_t from = 0; from + kWindow <= kSecret.size(); ++from) {
      if (std::memcmp(bytes + at, kSecret.data() + from, kWindow) == 0) return true;
    }
  }
  return false;
}

// Each block carries its size in front, so that it can be looked at when it goes.
constexpr std::size_t kHeader = alignof(std::max_align_t);

void* allocate(std::size_t size) {
  void* block = std::malloc(size + kHeader);
  if (block == nullptr) return nullptr;
  *static_cast<std::size_t*>(block) = size;
  return static_cast<unsigned char*>(block) + kHeader;
}

void release(void* pointer) {
  if (pointer == nullptr) return;
  unsigned char* block = static_cast<unsigned char*>(pointer) - kHeader;
  const std::size_t size = *reinterpret_cast<std::size_t*>(block);
  if (gWatching && holdsPieceOfSecret(static_cast<unsigned char*>(pointer), size)) {
    ++gLeftBehind;
    // Where it went, for the failure's reader (no allocation on this path).
    void* frames[32];
    backtrace_symbols_fd(frames, backtrace(frames, 32), STDERR_FILENO);
  }
  // Nothing carries over to the next use of the memory: a block handed out later holds
  // only what its new owner writes, so a find is always that owner's.
  std::memset(pointer, 0, size);
  std::free(block);
}

// Watches the blocks given back while it lives; leftBehind() counts those that held a piece
// of the secret.
class Watch {
 public:
  Watch() {
    gLeftBehind = 0;
    gWatching = true;
  }
  ~Watch() { gWatching = false; }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  int leftBehind() const { return gLeftBehind; }
};

bool storageHoldsPieceOfSecret(const std::string& text) {
  return holdsPieceOfSecret(reinterpret_cast<const unsigned char*>(text.data()), text.capacity());
}

KeyEvent textKey(char c) {
  KeyEvent key;
  key.text = std::string(1, c);
  return key;
}

KeyEvent namedKey(Key which, char letter = 0) {
  KeyEvent key;
  key.key = which;
  key.letter = letter;
  return key;
}

// A paste of the two pieces, made without a temporary copy; the caller wipes its text
// once handled, as LineInput does.
KeyEvent pasteOf(std::string_view first, std::string_view second) {
  KeyEvent key;
  key.key = Key::paste;
  key.text.reserve(first.size() + second.size());
  key.text.append(first).append(second);
  key.pastedBytes = key.text.size();
  return key;
}

}  // namespace

void* operator new(std::size_t size) {
  if (void* p = allocate(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  return operator new(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return allocate(size);
}
void operator delete(void* pointer) noexcept {
  release(pointer);
}
void operator delete[](void* pointer) noexcept {
  release(pointer);
}
void operator delete(void* pointer, std::size_t) noexcept {
  release(pointer);
}
void operator delete[](void* pointer, std::size_t) noexcept {
  release(pointer);
}
void operator delete(void* pointer, const std::nothrow_t&) noexcept {
  release(pointer);
}
void operator delete[](void* pointer, const std::nothrow_t&) noexcept {
  release(pointer);
}

namespace {

// The ways a masked line ends; each must leave no copy in memory given back, and none in
// the editor's own storage.
struct EndCase {
  const char* name;
  bool handedOut;  // the line is handed out as the submitted one
};

TEST(MaskedLine, EndsWithoutLeavingACopyBehind) {
  const EndCase kCases[] = {
      {"typed, Enter", true},
      {"typed, Ctrl+C", false},
      {"typed, the prompt gone", false},
      {"typed in part, the rest pasted with a line end", true},
      {"typed in part, two lines pasted, Esc", false},
  };
  for (const EndCase& c : kCases) {
    const Watch watch;
    {
      LineEditor editor(
          {"@quit"}, [] { return std::vector<std::string>{}; }, 64 * 1024);
      editor.startLine(true);
      const std::string_view name = c.name;
      const bool pasting = name.find("pasted") != std::string_view::npos;
      const std::size_t typed = pasting ? kSecret.size() / 2 : kSecret.size();
      // A slip corrected on the way: a character typed and taken back.
      editor.handle(textKey('#'));
      editor.handle(namedKey(Key::backspace));
      for (std::size_t i = 0; i < typed; ++i) editor.handle(textKey(kSecret[i]));
      EditResult result;
      if (name.ends_with("Enter")) {
        result = editor.handle(namedKey(Key::enter));
      } else if (name.ends_with("Ctrl+C")) {
        result = editor.handle(namedKey(Key::control, 'c'));
      } else if (name.ends_with("gone")) {
        editor.startLine(false);
      } else if (name.ends_with("line end")) {
        KeyEvent paste = pasteOf(kSecret.substr(typed), "\n");
        result = editor.handle(paste);
        wipeString(paste.text);
      } else {
        KeyEvent paste = pasteOf(kSecret.substr(typed), "\nmore\n");
        editor.handle(paste);
        wipeString(paste.text);
        ASSERT_TRUE(editor.askingAboutPaste()) << c.name;
        result = editor.handle(namedKey(Key::escape));
        editor.startLine(false);
      }
      if (c.handedOut) {
        ASSERT_EQ(result.kind, EditResult::submitted) << c.name;
        EXPECT_EQ(result.line, kSecret) << c.name;
        // As the input loop does once the driver took it.
        wipeString(result.line);
      }
      EXPECT_FALSE(storageHoldsPieceOfSecret(editor.line())) << c.name;
      editor.startLine(false);
    }
    EXPECT_EQ(watch.leftBehind(), 0) << c.name;
  }
}

// The same through raw key bytes: the keys the decoder made, and a bracketed paste.
TEST(MaskedLine, KeyBytesLeaveNoCopyBehind) {
  const std::string kPasted = "\x1b[200~" + std::string(kSecret) + "\x1b[201~\r";
  const std::string kTyped = std::string(kSecret) + "\r";
  for (const std::string& bytes : {kTyped, kPasted}) {
    const Watch watch;
    {
      LineInput input(
          {"@quit"}, [] { return std::vector<std::string>{}; }, 64 * 1024);
      input.start(true, true);
      std::optional<LineInputEvent> done;
      for (const char byte : bytes) {
        input.feed(static_cast<unsigned char>(byte));
        while (std::optional<LineInputEvent> event = input.next()) {
          if (event->kind == LineInputEvent::lineDone) done = std::move(event);
        }
      }
      ASSERT_TRUE(done);
      EXPECT_EQ(done->line, kSecret);
      EXPECT_EQ(done->shown, std::string(kSecret.size(), '*'));
      wipeString(done->line);
      EXPECT_FALSE(storageHoldsPieceOfSecret(input.editor().line()));
    }
    EXPECT_EQ(watch.leftBehind(), 0) << (bytes == kPasted ? "pasted" : "typed");
  }
}

// A program's login request arriving in pieces of any size: the lines handed out are the
// only copies, and wiped once used, as the JSON front end does, none is left.
TEST(GameLoginPassword, TheJsonLineReaderLeavesNoCopyOnceALineIsUsed) {
  for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
    const Watch watch;
    {
      std::string bytes;
      bytes.reserve(128);
      bytes.append(R"({"login":{"user":"demo","password":")").append(kSecret).append("\"}}\n");
      JsonLineReader reader;
      std::size_t found = 0;
      for (std::size_t at = 0; at < bytes.size(); at += piece) {
        for (JsonLineReader::Line& line : reader.feed(std::string_view(bytes).substr(at, piece))) {
          if (line.text.find(kSecret) != std::string::npos) ++found;
          wipeString(line.text);
        }
      }
      EXPECT_EQ(found, 1u) << piece;
      wipeString(bytes);
    }
    EXPECT_EQ(watch.leftBehind(), 0) << piece;
  }
}

class NoStore final : public SessionStore {
 public:
  void save(std::string_view, std::string_view) override {}
  std::shared_ptr<SpilledValue> spill() override { return nullptr; }
};

// The session's copies: the answer typed once connected, and typed while the connect was
// still under way (held until it stands). Only the bytes to send hold it afterwards, and
// the driver wipes those.
TEST(GameLoginPassword, TheSessionKeepsNoCopyButTheOneToSend) {
  for (const bool whileConnecting : {false, true}) {
    const Watch watch;
    {
      NoStore store;
      Session session(store, "test", {}, 0);
      const Now now{1'700'000'000'000, 1000};
      session.start();
      session.typedLine("Bob", now);
      session.typedLine("@connect", now);
      session.typedLine("localhost", now);
      Effects sent;
      const auto typeLogin = [&] {
        for (const char* line : {"@kq7:login", "demo"}) session.typedLine(line, now);
        std::string password(kSecret);
        Effects effects = session.typedLine(password, now);
        wipeString(password);
        return effects;
      };
      if (whileConnecting) {
        typeLogin();
        sent = session.connectSucceeded(now);
      } else {
        session.connectSucceeded(now);
        sent = typeLogin();
      }
      ASSERT_NE(sent.send.find(kSecret), std::string::npos) << whileConnecting;
      EXPECT_TRUE(sent.sendHoldsSecret);
      wipeString(sent.send);
    }
    EXPECT_EQ(watch.leftBehind(), 0) << (whileConnecting ? "while connecting" : "connected");
  }
}

class Quiet final : public SessionView {
 public:
  void show(std::span<const SessionEvent>) override {}
};

// Wait for a flag another thread sets, with a guard against a hang.
bool waitUntil(const std::atomic<bool>& flag) {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!flag && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return flag;
}

// Typed lines as a person types them: the login once the connection stands, the password
// at its prompt, "@quit" once the server has it.
class TypedLines final : public LineSource {
 public:
  TypedLines(std::string server, const std::atomic<bool>& connected,
             const std::atomic<bool>& passwordArrived)
      : server_(std::move(server)), connected_(connected), passwordArrived_(passwordArrived) {}

  std::optional<std::string> readLine(PromptKind asked) override {
    switch (next_++) {
      case 0:
        return "Bob";
      case 1:
        return "@connect";
      case 2:
        return server_;
      case 3:
        waitUntil(connected_);
        return "@kq7:login";
      case 4:
        return "demo";
      case 5:
        passwordAsked = asked;
        return std::optional<std::string>(std::in_place, kSecret);
      default:
        waitUntil(passwordArrived_);
        return "@quit";
    }
  }
  bool edited() const override { return false; }
  void keyboardFailed(const std::exception&) override {}

  PromptKind passwordAsked = PromptKind::none;

 private:
  std::string server_;
  const std::atomic<bool>& connected_;
  const std::atomic<bool>& passwordArrived_;
  int next_ = 0;
};

// From the input loop over a real connection: the password reaches the server, and
// neither the typed line nor the driver's send queue leaves a copy once it is sent.
TEST(GameLoginPassword, TheInputLoopAndTheDriverLeaveNoCopyOnceSent) {
  const UniqueFd listener = loopback::listen();
  const std::uint16_t port = loopback::portOf(listener.get());
  Quiet view;
  std::atomic<bool> connected{false};
  std::atomic<bool> arrived{false};
  std::atomic<bool> seen{false};  // the password reached the server
  const Watch watch;
  {
    std::thread server([&] {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      const UniqueFd peer = loopback::acceptBefore(listener.get(), deadline, 0);
      // Read on the stack, not in blocks this test would give back.
      std::array<char, 16 * 1024> received{};
      std::size_t have = 0;
      while (!arrived && have < received.size() &&
             loopback::waitFor(peer.get(), POLLIN, deadline)) {
        const ssize_t got = ::recv(peer.get(), received.data() + have, received.size() - have, 0);
        if (got <= 0) break;
        have += static_cast<std::size_t>(got);
        // The logon comes first: the connection stands.
        connected = true;
        arrived = std::string_view(received.data(), have).find(kSecret) != std::string_view::npos;
      }
      seen = arrived.load();
      wipeBytes(received.data(), received.size());
      // Whatever happened, nothing waits for the server any more.
      connected = true;
      arrived = true;
    });
    TypedLines lines("127.0.0.1:" + std::to_string(port), connected, arrived);
    SessionDriver driver(view, "test", {});
    driver.start();
    driver.runWith([&] { runInputLoop(driver, lines); });
    server.join();
    EXPECT_EQ(lines.passwordAsked, PromptKind::gamePassword);
  }
  EXPECT_TRUE(seen);
  EXPECT_EQ(watch.leftBehind(), 0);
}

}  // namespace
