#!/usr/bin/env bash
# Minimises a fuzz target's corpus to the inputs that add coverage:
#
#   scripts/refresh_corpus.sh [--commit] [--minutes M] TARGET|all [FOLDER...]
#
# TARGET is one of fuzz/targets.txt (a leading "fuzz_" is fine), or "all" for every target
# in turn. The targets are built in build-fuzz/ as CI builds them (clang, AddressSanitizer
# and UndefinedBehaviorSanitizer). For each target, libFuzzer's -merge=1 runs every input
# of fuzz/corpus/FOLDER (and of any further FOLDERs given, such as a campaign's findings)
# into an empty folder, smallest first, keeping an input only when it reaches coverage the
# inputs kept before it did not. That result replaces the target's corpus. Hand-written
# seeds (any file whose name is not libFuzzer's 40-digit hash) stay as they are: their
# names say what they reproduce. The new corpus is then replayed once at full length, as CI
# replays it, and must pass.
#
# One commit per target keeps a refresh from becoming one wall of file changes: with
# --commit the script commits each target's corpus on its own ("fuzz: minimise the TARGET
# corpus to the inputs that add coverage"), touching nothing else in the index.
#
# --minutes M bounds each target's merge (default 30); a merge that runs out of time
# leaves the corpus as it was and the script exits with status 1. The merge runs in one
# process; give the script `nice -n 19` on a shared machine.
set -euo pipefail
shopt -s nullglob
cd "$(dirname "$0")/.."
root=$PWD

usage() {
  echo "usage: scripts/refresh_corpus.sh [--commit] [--minutes M] TARGET|all [FOLDER...]" >&2
  exit 2
}

commit=0
minutes=30
while [[ $# -gt 0 && $1 == --* ]]; do
  case $1 in
    --commit) commit=1 ;;
    --minutes)
      [[ $# -ge 2 && $2 =~ ^[1-9][0-9]*$ ]] || usage
      minutes=$2
      shift
      ;;
    *) usage ;;
  esac
  shift
done
[[ $# -ge 1 ]] || usage
wanted=${1#fuzz_}
shift
extras=()
for folder in "$@"; do
  [[ -d $folder ]] || {
    echo "refresh_corpus.sh: no folder '$folder'" >&2
    exit 2
  }
  extras+=("$(cd "$folder" && pwd)")
done

# target and corpus folder of every line of fuzz/targets.txt asked for
targets=()
while read -r name folder _; do
  [[ -z $name || $name == \#* ]] && continue
  [[ $wanted == all || $wanted == "$name" ]] && targets+=("$name:$folder")
done <fuzz/targets.txt
if [[ ${#targets[@]} -eq 0 ]]; then
  echo "refresh_corpus.sh: unknown target '$wanted' (the first column of fuzz/targets.txt)" >&2
  exit 2
fi

cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DKQ7_BUILD_FUZZ=ON \
  -DKQ7_SANITIZE=address >/dev/null
binaries=()
for entry in "${targets[@]}"; do binaries+=("fuzz_${entry%%:*}"); done
ninja -C build-fuzz "${binaries[@]}" >/dev/null

is_hash_name() { [[ $1 =~ ^[0-9a-f]{40}$ ]]; }

refresh() {
  local target=$1 folder=$2
  local kept=$root/fuzz/corpus/$folder
  local binary=$root/build-fuzz/fuzz/fuzz_$target
  local work=$root/build-fuzz/refresh/$target
  rm -rf "$work"
  mkdir -p "$work/merged"

  local files_before bytes_before
  files_before=$(find "$kept" -type f | wc -l)
  bytes_before=$(du -sb "$kept" | cut -f1)

  # Absolute paths throughout: fuzz_receive_stream changes its working directory. The
  # merge forks a child for the inputs, so one input that crashes or hangs is reported
  # without ending the merge; timeout stops the whole process group when time runs out.
  if ! timeout --kill-after=30 "$((minutes * 60))" "$binary" -merge=1 -max_len=4096 \
    -timeout=60 -merge_control_file="$work/control" "$work/merged" "$kept" \
    ${extras[@]+"${extras[@]}"} </dev/null >"$work/merge.log" 2>&1; then
    tail -n 20 "$work/merge.log" >&2
    echo "refresh_corpus.sh: the merge of fuzz_$target failed or ran out of time;" \
      "fuzz/corpus/$folder is unchanged" >&2
    return 1
  fi

  # The merge names what it keeps by content (SHA-1), as the hash-named corpus files are.
  declare -A seeds=()
  local file name
  for file in "$kept"/*; do
    name=${file##*/}
    is_hash_name "$name" || seeds[$(sha1sum <"$file" | cut -c1-40)]=1
  done
  for file in "$kept"/*; do
    if is_hash_name "${file##*/}"; then rm -- "$file" || return 1; fi
  done
  for file in "$work/merged"/*; do
    name=${file##*/}
    if [[ -z ${seeds[$name]:-} ]]; then cp -- "$file" "$kept/$name" || return 1; fi
  done

  # What CI does first: every input once, at full length, every check.
  if ! "$binary" -runs=0 -max_len=4096 "$kept" </dev/null >"$work/replay.log" 2>&1; then
    tail -n 40 "$work/replay.log" >&2
    echo "refresh_corpus.sh: fuzz_$target fails on its minimised corpus (kept in" \
      "fuzz/corpus/$folder; see $work/replay.log)" >&2
    return 1
  fi

  local files_after bytes_after edges
  files_after=$(find "$kept" -type f | wc -l)
  bytes_after=$(du -sb "$kept" | cut -f1)
  edges=$(grep -oE 'cov: [0-9]+' "$work/replay.log" | tail -n 1 | awk '{print $2}')
  local summary="fuzz_$target: $files_before files ($bytes_before bytes) -> $files_after files ($bytes_after bytes); the corpus replayed reaches ${edges:-?} edges"
  echo "$summary"

  if [[ $commit -eq 1 ]]; then
    git add -A -- "fuzz/corpus/$folder" || return 1
    if git diff --cached --quiet -- "fuzz/corpus/$folder"; then
      echo "  (nothing changed: no commit)"
    else
      git commit -q -m "fuzz: minimise the $target corpus to the inputs that add coverage" \
        -m "$summary (libFuzzer -merge=1 into an empty folder; hand-written seeds kept)." \
        -- "fuzz/corpus/$folder" || return 1
      echo "  committed $(git rev-parse --short HEAD)"
    fi
  fi
}

# Called in a condition, refresh() runs without errexit: it checks each step itself.
status=0
for entry in "${targets[@]}"; do
  refresh "${entry%%:*}" "${entry#*:}" || status=1
done
exit "$status"
