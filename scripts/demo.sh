#!/usr/bin/env bash
# The main job in one command: sets up what is missing (see setup.sh), indexes
# a git repository on the embedded local servers and prints the hits of a query.
#   bash scripts/demo.sh [PATH] [QUERY]
#   PATH   the repository to index (default: this project's own tree)
#   QUERY  what to search for (default: a question about this project)
# The state folder is KESTRUNE_HOME (default ~/.local/share/kestrune), so a
# second run only catches up with what changed. Servers the demo had to start
# are stopped at the end (kestrune down); servers already running stay up.
set -euo pipefail
project="$(cd "$(dirname "$0")/.." && pwd)"
target="$(cd "${1:-$project}" && pwd)"
query="${2:-acquire the repository indexing lock with a fencing token}"
cd "$project"

# An existing build keeps its choice of unit tests (no full rebuild).
cache=build/skbuild/CMakeCache.txt
if [[ -z "${KESTRUNE_BUILD_TESTS:-}" && -f "$cache" ]]; then
  KESTRUNE_BUILD_TESTS="$(sed -n 's/^KESTRUNE_BUILD_TESTS:[A-Z]*=//p' "$cache")"
  export KESTRUNE_BUILD_TESTS="${KESTRUNE_BUILD_TESTS:-OFF}"
fi
log="$(mktemp -t kestrune-setup.XXXXXX.log)"
echo "== setting up (log: $log)"
bash scripts/setup.sh >"$log" 2>&1 &
setup=$!
# The set-up's own steps and the build's [done/total] count, as they change.
shown=""
said=0
while kill -0 "$setup" 2>/dev/null; do
  step="$(grep -aoE '^setup: .*|^\s*\[[0-9]+/[0-9]+\]' "$log" | tail -n 1 |
    sed -E 's/^setup: //; s/^ *\[([0-9]+)\/([0-9]+)\]/building kestrune: step \1 of \2/')" || true
  if [[ -n "$step" && "$step" != "$shown" ]]; then
    if [[ -t 1 ]]; then
      printf '\r\033[K   %s' "$step"
      shown="$step"
    elif [[ "$step" != "building kestrune: step "* || "$shown" != "building kestrune: step "* ]] ||
      ((SECONDS - said >= 15)); then
      echo "   $step"  # a log: the build's count every 15 seconds
      shown="$step"
      said=$SECONDS
    fi
  fi
  sleep 1
done
if [[ -t 1 && -n "$shown" ]]; then echo; fi
if ! wait "$setup"; then
  tail -n 30 "$log" >&2
  echo "demo: set-up failed, see $log" >&2
  exit 1
fi
kestrune=.venv/bin/kestrune

running="$(.venv/bin/python -c 'from kestrune import embedded; print(len(embedded.running()))')"
if [[ "$running" == "0" ]]; then
  trap '"$kestrune" down' EXIT
fi

echo "== indexing $target"
start=$(date +%s)
"$kestrune" index "$target" --repo demo
echo "   ($(( $(date +%s) - start ))s)"

echo "== searching: $query"
"$kestrune" search "$query" --repo demo -k 5 || true

echo
echo "== next"
echo "The command is $project/$kestrune (or: . $project/.venv/bin/activate, then kestrune)."
echo "Try:"
kestrune="$project/$kestrune"
echo "  $kestrune search \"QUERY\" --repo demo --path 'src/**' --no-tests"
changed="$(git -C "$target" log -1 --format= --name-only 2>/dev/null | head -n 1)" || true
echo "  $kestrune history $target/${changed:-FILE}"
echo "  $kestrune history --search \"WORDS OF A COMMIT MESSAGE\" --repo demo"
echo "  $kestrune status"
echo "  $kestrune watch $target --repo demo"
if [[ "$running" == "0" ]]; then
  echo "The servers this demo started stop now; the next command starts them again."
else
  echo "The servers keep running; '$kestrune down' stops them."
fi
