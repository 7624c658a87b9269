#!/usr/bin/env bash
# The text check on small trees: which literals it names and which it lets pass.
set -u
check="$1"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0

# case NAME WANT_EXIT SOURCE [TEXT]: checks a tree whose one file src/m/a.cpp holds SOURCE.
case_() {
  local name="$1" want="$2" source="$3" text="${4:-}"
  rm -rf "$tmp/src" && mkdir -p "$tmp/src/m" && printf '%s\n' "$source" >"$tmp/src/m/a.cpp"
  local out rc
  out=$(python3 "$check" "$tmp/src" 2>&1)
  rc=$?
  if [ "$rc" -ne "$want" ]; then
    echo "FAIL $name: exit $rc, wanted $want"; echo "$out"; failures=$((failures + 1)); return
  fi
  if [ -n "$text" ] && ! grep -qF -- "$text" <<<"$out"; then
    echo "FAIL $name: no line with: $text"; echo "$out"; failures=$((failures + 1)); return
  fi
  echo "ok $name"
}

case_ "a literal is named with its line" 1 $'int a = 1\'000;\nauto s = "run brew install tmux";' 'm/a.cpp:2: run brew install tmux'
case_ "a raw literal over lines" 1 $'auto s = R"x(one\n(Windows) two)x";' 'm/a.cpp:1: one'
case_ "each word" 1 $'auto s = {"clip.exe", "macOS", "win32", "WSL"};' 'm/a.cpp:1: WSL'
case_ "comments and includes pass" 0 $'#include "tmux/Windows.h"\n// brew install\n/* WSL\n */ auto s = "x"; // win32'
case_ "words inside names pass" 0 $'auto s = "WSLENV WindowsTerminal windows_start Homebrew";'
case_ "a character literal does not open a string" 0 $'char q = \'"\'; auto s = "Linux"; char r = \'"\';'
exit $((failures > 0))
