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
helpers=$(realpath tests/support/xvfb_app.sh)
source "$helpers"
lum_app_folder lum-shot
if [ "$mode" = tagged ]; then
    "$build/tests/make_demo_collection" "$app/photos" 6 3 >/dev/null
    lum_app_config "$app" "$build/tagwriter/lumora-tagwriter"
else
    lum_app_config "$app"
fi

cat > "$app/shot.sh" <<'INNER'
set -eu
source "$5"
cd "$1"
"$2/cataloguer/Lumora" > lumora.out 2>&1 &
pid=$!
win=$(timeout 20 xdotool search --sync --onlyvisible --name '^Lum$' | head -1)
sleep 1
if [ "$4" = tagged ]; then
    folder=$(dirname "$(find "$1/photos" -name '*.jpg' | head -n 1)")
    xdotool windowfocus --sync "$win"
    lum_type_tagging "$folder" "Harbour at dusk" "sea, boats" "Porto" "Norte" "Portugal"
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
lum_under_xvfb "$app/shot.sh" "$app" "$build" "$out" "$mode" "$helpers"
echo "$out"
