#!/usr/bin/env bash
# Takes a screenshot of Lumora's window under Xvfb (for looking at the layout; not run by CI).
# With "tagged" it first tags a folder of generated photos from the keyboard, as the window
# test does, and shoots the window with the run's result.
# Usage: scripts/screenshot-dialog.sh [OUT.png] [BUILD_DIR] [tagged]
# Needs xvfb, xdotool and imagemagick.
set -euo pipefail
cd "$(dirname "$0")/.."
out=$(realpath -m "${1:-dialog.png}")
build=$(realpath "${2:-build}")
mode=${3:-idle}
app=$(mktemp -d /tmp/lum-shot-XXXXXX)
trap 'rm -rf "$app"' EXIT
mkdir -p "$app/photos"
printf 'imagefolder %s/photos/\nthumbfolder %s/thumbs/\nextensions jpg\n' "$app" "$app" > "$app/lumora.cfg"
if [ "$mode" = tagged ]; then
    "$build/tests/make_demo_collection" "$app/photos" 6 3 >/dev/null
    printf 'perlexif "%s" "%s/logs/tx.log" "%s/lumora.cfg"\n' \
        "$build/tagwriter/lumora-tagwriter" "$app" "$app" >> "$app/lumora.cfg"
fi

cat > "$app/shot.sh" <<'INNER'
set -eu
cd "$1"
"$2/cataloguer/Lumora" > lumora.out 2>&1 &
pid=$!
win=$(timeout 20 xdotool search --sync --onlyvisible --name '^Lum$' | head -1)
sleep 1
if [ "$4" = tagged ]; then
    folder=$(dirname "$(find "$1/photos" -name '*.jpg' | head -n 1)")
    xdotool windowfocus --sync "$win"
    xdotool type --delay 5 "$folder"
    for text in "" "Harbour at dusk" "sea, boats" "Porto" "Norte" "Portugal"; do
        xdotool key Return
        sleep 0.05
        [ -n "$text" ] && xdotool type --delay 5 "$text"
    done
    xdotool key Return space Return
    sleep 0.2
    xdotool key space
    confirm=$(timeout 20 xdotool search --sync --onlyvisible --name '^Confirm Tagging$' | head -1)
    sleep 0.5
    import -window "$confirm" "${3%.png}-confirm.png"
    xdotool windowfocus --sync "$confirm"
    xdotool key Return
    for _ in $(seq 100); do
        grep -q 'Tagged .* images in' logs/lumora.log 2>/dev/null && break
        sleep 0.1
    done
    sleep 1
fi
import -window "$win" "$3"
kill "$pid"
wait "$pid" || true
INNER
xvfb-run -a -s "-screen 0 1280x1024x24" bash "$app/shot.sh" "$app" "$build" "$out" "$mode"
echo "$out"
