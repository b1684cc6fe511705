// What every front end says the same way: the resource totals and their labels, the hint,
// the commands Tab completes, the list of completion candidates, and the keys "@help"
// lists. A front end decides where and how a text is drawn; the words come from here.
//
// Pure functions of their arguments: any thread may call them.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "frontend/console_mode.h"

// The six totals of a game account, in the order the server names them and every front
// end shows them.
inline constexpr std::size_t kResourceCount = 6;
using ResourceTotals = std::array<std::string, kResourceCount>;

struct ResourceLabel {
  std::string_view name;   // in a line of its own: "Influence"
  std::string_view brief;  // in a status bar, where room is short: "I"
};
// Influence, food, minerals, energy, research points, power.
inline constexpr std::array<ResourceLabel, kResourceCount> kResourceLabels{{
    {"Influence", "I"},
    {"Food", "F"},
    {"Minerals", "M"},
    {"Energy", "E"},
    {"RPs", "RP"},
    {"Power", "P"},
}};

// "[Influence: 1] [Food: 2] [Minerals: 3] [Energy: 4] [RPs: 5] [Power: 6]", the values as
// given, without a line end.
std::string resourceLine(const ResourceTotals& totals);

// "Hint: try " and what to try, without a line end.
std::string hintLine(std::string_view suggestion);

// The commands Tab completes at the start of a line.
std::vector<std::string> completionCommands();

// Candidates of a completion on one line, two spaces apart, each made safe for the screen
// (appendScreenSafe).
std::string candidateLine(const std::vector<std::string>& candidates);

// The keys "@help" lists (the session shows them after its commands): the console's in each mode,
// the full screen's.
std::vector<std::string> consoleKeyHelp(ConsoleMode mode);
std::vector<std::string> fullScreenKeyHelp();
