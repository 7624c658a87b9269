#!/usr/bin/env bash
cd '/home/u/My Projects/it'"'"'s' || exit
if [ ! -x '/opt/it'"'"'s/bin/nimbet-run' ]; then
  echo 'nimbet-run not found at /opt/it'"'"'s/bin/nimbet-run. Reinstall Nimbet.' >&2
  exec "${SHELL:-/bin/bash}"
fi
'/opt/it'"'"'s/bin/nimbet-run' run 'cursor-agent' 'agent'
status=$?
echo
echo "nimbet exited with status $status"
exec "${SHELL:-/bin/bash}"
