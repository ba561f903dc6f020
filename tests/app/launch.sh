#!/usr/bin/env bash
# Started by WebKitWebDriver in place of the program: runs velmora-notes with the driver's
# arguments and records its process id, output and exit status in $VELMORA_RUN_DIR, so the
# tests can signal the real process and check how it ended.
set -u
"$VELMORA_BINARY" "$@" >"$VELMORA_RUN_DIR/app.log" 2>&1 &
app=$!
echo "$app" >"$VELMORA_RUN_DIR/pid"
wait "$app"
echo "$?" >"$VELMORA_RUN_DIR/exit"
