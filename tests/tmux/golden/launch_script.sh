#!/usr/bin/env bash
cd '/home/u/My Projects/it'"'"'s' || exit
nt_cmd=
for p in "$HOME/.local/bin/nimbet" "$HOME/.nimbet/bin/nimbet"; do
  if [ -x "$p" ]; then
    nt_cmd="$p"
    break
  fi
done
if [ -z "$nt_cmd" ]; then
  nt_cmd=$(command -v nimbet-run 2>/dev/null || true)
fi
if [ -z "$nt_cmd" ]; then
  echo 'nimbet command not found. Install the command-line tool in Nimbet'"'"'s Settings first.' >&2
  exec "${SHELL:-/bin/bash}"
fi
"$nt_cmd" run 'cursor-agent' 'agent'
status=$?
echo
echo "nimbet exited with status $status"
exec "${SHELL:-/bin/bash}"
