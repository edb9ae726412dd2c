#!/bin/sh
# Draws the README's screenshots into docs/screenshots/ with the offscreen platform: the main window with each
# tool's page and one dialog of each tool. Run after a change to the windows and commit the pictures.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-"$here/build"}
cmake --build "$build" --target orvane-screenshots
QT_QPA_PLATFORM=offscreen "$build/tools/screenshots/orvane-screenshots" "$here/docs/screenshots"
