#!/usr/bin/env bash
# Takes a screenshot of Lumora's window under Xvfb (for looking at the layout; not run by CI).
# Usage: scripts/screenshot-dialog.sh [OUT.png] [BUILD_DIR]   Needs xvfb, xdotool and imagemagick.
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(realpath -m "${1:-dialog.png}")
build=$(realpath "${2:-build}")
app=$(mktemp -d /tmp/lum-shot-XXXXXX)
trap 'rm -rf "$app"' EXIT
mkdir -p "$app/photos"
printf 'imagefolder %s/photos/\nthumbfolder %s/thumbs/\n' "$app" "$app" > "$app/lumora.cfg"

cat > "$app/shot.sh" <<'INNER'
set -eu
cd "$1"
"$2/cataloguer/Lumora" > lumora.out 2>&1 &
pid=$!
win=$(timeout 20 xdotool search --sync --onlyvisible --name '^Lum$' | head -1)
sleep 1
import -window "$win" "$3"
kill "$pid"
wait "$pid" || true
INNER
xvfb-run -a -s "-screen 0 1280x1024x24" bash "$app/shot.sh" "$app" "$build" "$out"
echo "$out"
