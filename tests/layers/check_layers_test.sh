#!/usr/bin/env bash
# The layer check on small trees: what it must let pass and what it must name.
set -u
check="$1"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0

# expect NAME WANT_EXIT [TEXT...]: runs the check on $tmp/src with $tmp/layers.txt.
expect() {
  local name="$1" want="$2"
  shift 2
  local out rc
  out=$(bash "$check" "$tmp/src" "$tmp/layers.txt" 2>&1)
  rc=$?
  if [ "$rc" -ne "$want" ]; then
    echo "FAIL $name: exit $rc, wanted $want"; echo "$out"; failures=$((failures + 1)); return
  fi
  for text in "$@"; do
    if ! grep -qF -- "$text" <<<"$out"; then
      echo "FAIL $name: no line with: $text"; echo "$out"; failures=$((failures + 1)); return
    fi
  done
  echo "ok $name"
}

printf '# bottom first\ncore\nplatform\napp http\n' >"$tmp/layers.txt"
mkdir -p "$tmp/src/core" "$tmp/src/platform/linux" "$tmp/src/app" "$tmp/src/http"
printf '#include <vector>\n#include "nlohmann/json.hpp"\n#include "core/b.h"\n' >"$tmp/src/core/a.h"
printf '#include "core/a.h"\n' >"$tmp/src/platform/linux/p.cpp"
printf '#include "core/a.h"\n#include "platform/p.h"\n#include "app/other.h"\n' >"$tmp/src/app/x.cpp"
expect "downward includes pass" 0 "every include goes down the table"

printf '#include "platform/known_folders.h"\n' >>"$tmp/src/core/a.h"
expect "upward include" 1 \
  'src/core/a.h: #include "platform/known_folders.h": core (row 1) includes platform (row 2)' "1 include(s)"

printf '#include "core/a.h"\n' >"$tmp/src/core/a.h"
printf '  #  include "http/server.h"\n' >"$tmp/src/app/y.cpp"
expect "include within one row" 1 'src/app/y.cpp: #include "http/server.h": app (row 3) includes http (row 3)'

rm "$tmp/src/app/y.cpp"
mkdir -p "$tmp/src/extra"
printf '#include "core/a.h"\n' >"$tmp/src/extra/e.cpp"
printf '#include "extra/e.h"\n' >"$tmp/src/app/z.cpp"
expect "folders missing from the table" 1 "src/extra/e.cpp: folder extra is not in the layer table" \
  'src/app/z.cpp: #include "extra/e.h": folder extra is not in the layer table'

[ "$failures" -eq 0 ] || exit 1
