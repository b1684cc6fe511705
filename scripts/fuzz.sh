#!/usr/bin/env bash
# A long fuzzing campaign for one target, keeping what it learns:
#
#   scripts/fuzz.sh TARGET MINUTES
#
# TARGET is one of fuzz/targets.txt (message_parse, receive_stream, command_input,
# server_requests, line_editor; a leading "fuzz_" is fine). The target is built in
# build-fuzz/ (clang, AddressSanitizer and UndefinedBehaviorSanitizer, as CI builds it) and
# run for MINUTES minutes on one core, starting from its corpus in fuzz/corpus/, with inputs
# up to 4,096 bytes: longer than CI's minute makes them, to reach states that take a long
# session. Afterwards the corpus is minimised by scripts/refresh_corpus.sh: the hand-written
# seeds stay, and of everything else only the smallest inputs that together reach all the
# coverage found are kept (libFuzzer's -merge=1). The last line sums the run up for
# TESTING.md. A crash stops the campaign; its input is kept in
# build-fuzz/campaign/TARGET/ and the script exits with status 1.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

if [[ $# -ne 2 || ! $2 =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: scripts/fuzz.sh TARGET MINUTES" >&2
  exit 2
fi
target=${1#fuzz_}
corpus=
[[ $target =~ ^[a-z_]+$ ]] && corpus=$(awk -v t="$target" '$1 == t { print $2 }' fuzz/targets.txt)
if [[ -z $corpus ]]; then
  echo "fuzz.sh: unknown target '$1' (the first column of fuzz/targets.txt)" >&2
  exit 2
fi
minutes=$2
kept=$root/fuzz/corpus/$corpus
binary=$root/build-fuzz/fuzz/fuzz_$target
campaign=$root/build-fuzz/campaign/$target

cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DKQ7_BUILD_FUZZ=ON \
  -DKQ7_SANITIZE=address >/dev/null
ninja -C build-fuzz "fuzz_$target"

# The campaign grows its own copy; fuzz/corpus/ changes only through the merge below.
rm -rf "$campaign"
mkdir -p "$campaign/corpus"
cp "$kept"/* "$campaign/corpus/"

# Absolute paths throughout: fuzz_receive_stream changes its working directory.
status=0
"$binary" -max_total_time=$((minutes * 60)) -max_len=4096 -print_final_stats=1 \
  -artifact_prefix="$campaign/" "$campaign/corpus" >"$campaign/log" 2>&1 || status=$?
tail -n 12 "$campaign/log"
crashes=$(find "$campaign" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' \
  -o -name 'timeout-*' -o -name 'oom-*' \) | wc -l)
if [[ $status -ne 0 || $crashes -ne 0 ]]; then
  echo "fuzz.sh: fuzz_$target failed (status $status); inputs kept in $campaign/" >&2
  exit 1
fi

# Minimise: the old corpus and the campaign's merged down to the inputs that add coverage
# (hand-written seeds kept as they are), then replayed once as CI replays it.
scripts/refresh_corpus.sh "$target" "$campaign/corpus"

last=$(grep -E '^#[0-9]+' "$campaign/log" | grep -v -E 'MERGE|INITED' | tail -n 1)
runs=$(grep -m1 'stat::number_of_executed_units' "$campaign/log" | awk '{print $2}')
speed=$(grep -m1 'stat::average_exec_per_sec' "$campaign/log" | awk '{print $2}')
cov=$(grep -o 'cov: [0-9]*' <<<"$last" | awk '{print $2}')
features=$(grep -o 'ft: [0-9]*' <<<"$last" | awk '{print $2}')
files=$(find "$kept" -type f | wc -l)
echo "| fuzz_$target | $minutes min | $runs | $speed | $cov | $features | $files | 0 |"
echo "(target | time | inputs run | inputs/s | coverage (edges) | features | corpus files | crashes)"
