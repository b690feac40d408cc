#!/usr/bin/env bash
# Makes docs/xqorva.png again: the front end's main window over a live one-machine cluster with
# a running, a held and an idle job, as the end-to-end case GuiMainWindow.StartShows... takes it
# under an X server of its own. Sets the machine up like the test command (packages, users,
# munged), builds the case in build/default and copies its "main" screenshot. Run as root.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${QV_BUILD_DIR:-$root/build/default}
case_name=GuiMainWindow.StartShowsTheClustersJobsAndMachines

bash scripts/setup.sh
bash scripts/e2e_setup.sh
cmake -S "$root" -B "$build" -G Ninja >/dev/null
cmake --build "$build" -j "$(nproc)" --target qv_gui_test
rm -rf "$build/gui-shots/$case_name"
TZ=UTC LC_ALL=C "$build/tests/gui/qv_gui_test" --gtest_filter="$case_name"
mkdir -p docs
cp "$build/gui-shots/$case_name/main.png" docs/xqorva.png
echo "docs/xqorva.png: $(identify -format '%wx%h' docs/xqorva.png 2>/dev/null || echo written)"
