#!/usr/bin/env bash
# Screenshots of the real program under Xvfb, each with a fresh HOME:
#   start.png                 the window as it opens
#   minimized-then-again.png  started with --minimized (nothing shown), then started again: shown
# Usage: scripts/shell-screenshots.sh [output folder]   (default: build/screenshots)
# Needs xvfb (xvfb-run); builds build/velmora and a small screen-grab tool.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

BUILD_DIR=${BUILD_DIR:-build}
OUT=$(mkdir -p "${1:-$BUILD_DIR/screenshots}" && cd "${1:-$BUILD_DIR/screenshots}" && pwd)
cmake --build "$BUILD_DIR" --target velmora >/dev/null
cmake -S scripts/grab-screen -B "$BUILD_DIR/grab-screen" -G Ninja >/dev/null
cmake --build "$BUILD_DIR/grab-screen" >/dev/null

export VELMORA="$PWD/$BUILD_DIR/velmora" GRAB="$PWD/$BUILD_DIR/grab-screen/grab_screen" OUT
xvfb-run -a -s "-screen 0 1280x800x24" bash -euo pipefail -c '
export QT_QPA_PLATFORM=xcb
scenario() {  # a fresh home, its runtime folder and the socket that says Velmora is up
  export HOME=$(mktemp -d) && export XDG_RUNTIME_DIR=$HOME/runtime && mkdir -m 700 "$XDG_RUNTIME_DIR"
}
wait_up() {
  for _ in $(seq 200); do ls "$XDG_RUNTIME_DIR"/*.socket >/dev/null 2>&1 && return 0; sleep 0.05; done
  return 1
}
settle() { sleep 1.5; }  # let the window paint

scenario
"$VELMORA" & first=$!
wait_up; settle
"$GRAB" "$OUT/start.png" 1100x720
kill -TERM $first; wait $first

scenario
"$VELMORA" --minimized & first=$!
wait_up; settle
"$GRAB" "$OUT/minimized.png"
"$VELMORA"; settle
"$GRAB" "$OUT/minimized-then-again.png"
kill -TERM $first; wait $first
'
ls "$OUT"/start.png "$OUT"/minimized.png "$OUT"/minimized-then-again.png
