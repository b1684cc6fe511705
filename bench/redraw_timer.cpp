// The full screen's redraw for a typed key, with hostile values on the screen, against the
// same key on an empty screen in the same run.
//
//   redraw_timer [ROWS COLUMNS]   (default 50 200)
//
// A redraw here is what the drawing thread does for a key: gather the view from the
// client's state as it is held (resource values as the server sent them, the file name as
// shown, the scrollback), copy the window's rows out, then lay the screen out. Painting onto
// the terminal is left out: it costs the same whatever the values hold, since only the
// cells the screen shows are painted. Prints one line per case: the median time of a key
// (of 15 rounds of 200 keys), the first redraw (which wraps a long line the first time),
// and the ratios to the empty screen and to a screen full of ordinary chat lines (what
// any busy room costs: every cell of the window drawn).
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "core/screen_text.h"
#include "frontend/tui_layout.h"
#include "frontend/tui_scrollback.h"

namespace {

using Clock = std::chrono::steady_clock;

// The client's state the view is gathered from.
struct State {
  Scrollback output;
  std::optional<std::array<std::string, 6>> resources;  // raw, as received
  std::optional<DownloadStatus> download;               // the name as shown
  std::string typed = "hello";
};

// As the drawing thread gathers a view and lays it out for one key.
ScreenImage redraw(const State& state, int rows, int columns) {
  TuiView view;
  view.output = &state.output;
  view.status.screenName = barPart("alice");
  view.status.server = barPart("localhost:9002");
  view.status.phase = LinkPhase::connected;
  if (state.download) {
    const DownloadStatus& d = *state.download;
    view.status.download = DownloadStatus{barPart(d.name), d.received, d.total, d.bytesPerSecond};
  }
  if (state.resources) {
    view.status.resources.emplace();
    for (std::size_t i = 0; i < state.resources->size(); ++i) {
      (*view.status.resources)[i] = barValue((*state.resources)[i]);
    }
  }
  view.input = Rendering{state.typed, static_cast<int>(state.typed.size())};
  detachOutput(view, rows, columns);
  return layoutScreen(view, rows, columns);
}

struct Timing {
  double firstUs = 0;
  double keyUs = 0;  // median
};

Timing timeKeys(State& state, int rows, int columns) {
  Timing timing;
  int sink = 0;
  const auto start = Clock::now();
  sink += redraw(state, rows, columns).cursorColumn;
  timing.firstUs = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  constexpr int kRounds = 15;
  constexpr int kKeys = 200;
  std::vector<double> rounds;
  for (int r = 0; r < kRounds; ++r) {
    const auto begin = Clock::now();
    for (int k = 0; k < kKeys; ++k) {
      state.typed += static_cast<char>('a' + k % 26);
      if (state.typed.size() > 60) state.typed.resize(5);
      sink += redraw(state, rows, columns).cursorColumn;
    }
    rounds.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count() /
                     kKeys);
  }
  std::nth_element(rounds.begin(), rounds.begin() + kRounds / 2, rounds.end());
  timing.keyUs = rounds[kRounds / 2];
  if (sink == -1) std::puts("");  // keeps the work from being left out
  return timing;
}

std::string megabyteOf(const std::string& piece) {
  std::string text;
  while (text.size() < (std::size_t{1} << 20)) text += piece;
  return text;
}

void addShown(Scrollback& output, const std::string& raw, LineKind kind, std::size_t sender) {
  // As the client shows a network value: cut at 1 MiB of shown text.
  for (OutputLine& line : splitShownText(cutForScreen(raw), "09:41", kind, sender)) {
    output.add(std::move(line));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int rows = argc > 2 ? std::atoi(argv[1]) : 50;
  const int columns = argc > 2 ? std::atoi(argv[2]) : 200;
  // A resource value of words and wide characters, so that nothing about it is cheap.
  const std::string hostile = megabyteOf("12345 \xe6\x97\xa5\xe6\x9c\xac \x1b[2J ");

  const auto fill = [](State& state) {
    for (int i = 0; i < 100; ++i) {
      addShown(state.output, "[amy] line " + std::to_string(i) + " of ordinary chat",
               LineKind::chat, 3);
    }
  };
  struct Case {
    const char* name;
    State state;
  };
  std::vector<Case> cases(6);
  cases[0].name = "empty screen (reference)";
  cases[5].name = "a screen full of ordinary chat";
  fill(cases[5].state);
  cases[1].name = "six 1 MiB resource values";
  cases[1].state.resources.emplace();
  cases[1].state.resources->fill(hostile);
  cases[2].name = "a 1 MiB chat line in view";
  fill(cases[2].state);
  addShown(cases[2].state.output, "[bob] " + megabyteOf("a chat line that goes on "),
           LineKind::chat, 3);
  cases[3].name = "a 1 MiB file name during a download";
  cases[3].state.download = DownloadStatus{megabyteOf("name-"), 1 << 20, 3 << 20, 524288};
  cases[4].name = "all three at once";
  fill(cases[4].state);
  addShown(cases[4].state.output, "[bob] " + megabyteOf("a chat line that goes on "),
           LineKind::chat, 3);
  cases[4].state.resources.emplace();
  cases[4].state.resources->fill(hostile);
  cases[4].state.download = cases[3].state.download;

  std::printf("redraw for a key on a %dx%d screen (median of 15 rounds of 200 keys)\n", columns,
              rows);
  // The two references first, then each case against both.
  std::rotate(cases.begin() + 1, cases.begin() + 5, cases.end());
  double empty = 0;
  double full = 0;
  for (Case& c : cases) {
    const Timing timing = timeKeys(c.state, rows, columns);
    if (empty == 0) {
      empty = timing.keyUs;
    } else if (full == 0) {
      full = timing.keyUs;
    }
    std::printf("%-40s key %8.1f us  first redraw %9.1f us  %6.2fx empty  ", c.name, timing.keyUs,
                timing.firstUs, timing.keyUs / empty);
    if (full > 0) {
      std::printf("%6.2fx full\n", timing.keyUs / full);
    } else {
      std::printf("     - full\n");
    }
  }
  return 0;
}
