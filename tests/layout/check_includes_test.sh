#!/usr/bin/env bash
# scripts/check-includes on a small tree of its own: what it lets pass and what it refuses.
#   check_includes_test.sh SOURCE_DIR
set -euo pipefail

source_dir=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/zorix-includes-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# A tree of the given files, each a line of text, tracked by git as the script asks it.
tree() {
  rm -rf "$work/t" && mkdir -p "$work/t/scripts"
  cp "$source_dir/scripts/check-includes" "$work/t/scripts/"
  while [ $# -gt 0 ]; do
    mkdir -p "$work/t/$(dirname "$1")" && printf '%s\n' "$2" > "$work/t/$1"
    shift 2
  done
  git -C "$work/t" init -q && git -C "$work/t" add -A
}

expect() {  # STATUS WORDS: the script's exit status and a text its output must hold
  set +e; out=$("$work/t/scripts/check-includes" 2>&1); status=$?; set -e
  [ "$status" -eq "$1" ] || fail "status $status, not $1: $out"
  [ -z "$2" ] || grep -qF -- "$2" <<<"$out" || fail "no '$2' in: $out"
}

tree app/a.cpp '#include <QWidget>' cli/c.cpp '#include "exchange/exchange.h"' \
     tests/t.cpp '#include "app/Unit1.h"'
expect 0 ""

tree cli/c.cpp '#include "app/Unit1.h"'
expect 1 'cli/c.cpp:1: cli/ may not include "app/Unit1.h"'

tree cli/c.cpp '#include <QWidget>'
expect 1 'only app/ uses Qt'

# A folder the table does not name passes nothing, whatever it includes.
tree newfolder/n.cpp '#include "app/Unit1.h"'
expect 1 'newfolder/n.cpp: a folder the layout does not name'
tree newfolder/n.h '#include <vector>'
expect 1 'a folder the layout does not name'
echo "check-includes: as expected"
