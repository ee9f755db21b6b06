#!/usr/bin/env bash
# Screenshots of every catalogue page in headless Chromium (as it comes and with its XSLT
# switched off) and Firefox ESR, at laptop and phone widths, over a generated collection. Not
# run by CI. Usage: scripts/screenshots.sh [folder]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
out=$(realpath -m "${1:-$root/screenshots}")
cmake -S . -B build -DBUILD_TESTING=ON >/dev/null
cmake --build build -j4 --target Lumora LumServer make_demo_collection
python=/usr/bin/python3
[ -x "$python" ] || python=$(command -v python3)
"$python" tests/browser/screenshots.py "$root/build" "$root" "$out"
