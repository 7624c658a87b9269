#!/usr/bin/env bash
cd '/home/u/My Projects/it'"'"'s' || exit
nt_cmd=$(command -v nimbet 2>/dev/null || true)
if [ -z "$nt_cmd" ]; then
  for p in "$HOME/.local/bin/nimbet" "$HOME/.nimbet/bin/nimbet" "/usr/local/bin/nimbet"; do
    if [ -x "$p" ]; then
      nt_cmd="$p"
      break
    fi
  done
fi
if [ -z "$nt_cmd" ]; then
  echo 'nimbet command not found in WSL. Install the Nimbet CLI from desktop first.' >&2
  exec "${SHELL:-/bin/bash}"
fi
"$nt_cmd" run 'cursor-agent' 'agent'
status=$?
echo
echo "nimbet exited with status $status"
exec "${SHELL:-/bin/bash}"
