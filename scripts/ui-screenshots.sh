#!/usr/bin/env bash
# Saves each dialog (the settings and the countdown too) and the snack-bar notice as PNG files for people to look at.
# Usage: scripts/ui-screenshots.sh [output folder]   (default: build/screenshots)
# Renders off screen; set QT_QPA_PLATFORM=xcb and run it under `xvfb-run -a` to go through a real
# X server instead (then the dialogs are also saved as the whole screen shows them).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

BUILD_DIR=${BUILD_DIR:-build}
OUT=${1:-$BUILD_DIR/screenshots}
mkdir -p "$OUT"
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}
export VELMORA_SCREENSHOT_DIR
VELMORA_SCREENSHOT_DIR=$(cd "$OUT" && pwd)

cmake --build "$BUILD_DIR" --target theme_tst_app_theme widgets_tst_dialogs widgets_tst_snack_bar screens_tst_home_screen screens_tst_home_screen_input widgets_tst_settings_dialog >/dev/null
"$BUILD_DIR/tests/theme_tst_app_theme" renderForReview >/dev/null
"$BUILD_DIR/tests/widgets_tst_dialogs" renderForReview >/dev/null
"$BUILD_DIR/tests/widgets_tst_snack_bar" renderForReview >/dev/null
"$BUILD_DIR/tests/widgets_tst_settings_dialog" renderForReview >/dev/null
"$BUILD_DIR/tests/screens_tst_home_screen" renderForReview >/dev/null
"$BUILD_DIR/tests/screens_tst_home_screen_input" renderForReview >/dev/null
ls "$VELMORA_SCREENSHOT_DIR"/*.png
