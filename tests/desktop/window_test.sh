#!/usr/bin/env bash
# Lumora's window on a virtual display: found by its caption, Rescan Collection reached with
# Enter (which moves like Tab) and pressed, the scan seen to end, pressed again with the mouse,
# a second instance turned away by the guard, the folder chooser of "..." opened and closed, a
# folder tagged from the keyboard (typed texts, Tag Images, the confirmation box's OK) and
# applied by lumora-tagwriter, and the window closed with Escape. Also runs the toolkit tests of
# desktop_tests under the same display, in a German locale.
# Usage: window_test.sh LUMORA MAKE_DEMO_COLLECTION DESKTOP_TESTS [run|tsan] TAGWRITER
set -euo pipefail

lumora=$1 demo=$2 toolkit_tests=$3 mode=${4:-run} tagwriter=$5
if [ "$mode" = tsan ]; then
    echo "skipped: the toolkit's libraries are not built for ThreadSanitizer"
    exit 77
fi
# The toolkit keeps memory until the process ends; those are not leaks of ours.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
for tool in xvfb-run xdotool; do
    if ! command -v "$tool" >/dev/null; then
        echo "skipped: $tool is not installed (scripts/setup.sh installs it)"
        exit 77
    fi
done

helpers=$(realpath "$(dirname "$0")/../support/xvfb_app.sh")
source "$helpers"
lum_app_folder lum-window
"$demo" "$app/photos" 6 3 >/dev/null
lum_app_config "$app" "$tagwriter"

cat > "$app/inner.sh" <<'INNER'
set -euo pipefail
app=$1 lumora=$2 toolkit_tests=$3
source "$4"
cd "$app"
width=0 height=0
log=logs/lumora.log
fail() { echo "FAIL: $*"; [ -f "$log" ] && cat "$log"; cat first.out second.out 2>/dev/null; ls; exit 1; }
count() { grep -c "$1" "$log" 2>/dev/null || true; }
logged() { [ "$(count "$2")" -ge "$1" ]; }  # logged N PATTERN: at least N lines match
wait_for() {  # wait_for WHAT COMMAND...: up to 60 s
    local what=$1; shift
    for _ in $(seq 600); do "$@" && return 0; sleep 0.1; done
    fail "$what"
}

LC_ALL=de_DE.UTF-8 "$toolkit_tests" --gtest_filter='ToolkitTest.*' || fail "toolkit tests"

# Each instance leaves its exit status in a file when it ends.
(set +e; "$lumora" > first.out 2>&1; echo $? > first.code) &
win=$(timeout 60 xdotool search --sync --onlyvisible --name '^Lum$' | head -1)
[ -n "$win" ] || fail "no window captioned Lum"

# A second instance while the first runs: the guard's "Fatal Error" box, then exit 1.
(set +e; "$lumora" > second.out 2>&1; echo $? > second.code) &
box=$(timeout 60 xdotool search --sync --onlyvisible --name '^Fatal Error$' | head -1)
[ -n "$box" ] || fail "no Fatal Error box from the second instance"
for _ in $(seq 60); do  # OK, until the box is ready for it
    [ -s second.code ] && break
    # Separate calls: chained after a window command, "key" would send a synthetic event.
    xdotool windowfocus "$box" 2>/dev/null && xdotool key Return || true
    sleep 0.5
done
wait_for "the second instance to end" test -s second.code
[ "$(cat second.code)" = 1 ] || fail "second instance exited $(cat second.code)"
[ ! -e first.code ] || fail "the first instance ended"
[ "$(count 'Another instance')" = 0 ] || fail "the second instance wrote to the first one's log"

# The focus starts in the first edit box; ten Enters reach Rescan Collection, Space presses it.
xdotool windowfocus --sync "$win"
sleep 0.5
for _ in $(seq 10); do xdotool key Return; sleep 0.05; done
xdotool key space
wait_for "the scan started from the keyboard to end" logged 1 'Thumbs Completed'
[ "$(count 'Scan Completed. 6 files scanned. 6 files updated.')" = 1 ] || fail "first scan line"

# The button is enabled again: a click at its centre (dialog units 362, 342 of 468 by 375)
# starts another scan. Clicks made before it is enabled again do nothing.
read -r width height < <(xdotool getwindowgeometry --shell "$win" | awk -F= '/WIDTH/{w=$2} /HEIGHT/{h=$2} END{print w, h}')
x=$((width * 362 / 468)) y=$((height * 342 / 375))
for _ in $(seq 100); do
    logged 2 'Scan Completed' && break
    xdotool mousemove --window "$win" "$x" "$y" click 1
    sleep 0.3
done
wait_for "the scan started with the mouse to end" logged 2 'Thumbs Completed'
[ "$(count 'Scan Completed. 6 files scanned. 0 files updated.')" = 1 ] || fail "second scan line"

# Folder tagging from the keyboard: a click into the folder box (dialog units 110, 108), the
# folder typed, Enter to each text box in turn, Space ticks the GPS box, Enter reaches Tag Images
# and Space presses it; Return in "Confirm Tagging" is OK.
# "..." (dialog units 220, 108) opens the toolkit's folder chooser; Escape closes it unchanged.
xdotool mousemove --window "$win" $((width * 220 / 468)) $((height * 108 / 375)) click 1
chooser=$(timeout 60 xdotool search --sync --onlyvisible --name '^Folder of Images to Tag$' | head -1)
[ -n "$chooser" ] || fail "no folder chooser from ..."
for _ in $(seq 60); do
    xdotool search --onlyvisible --name '^Folder of Images to Tag$' >/dev/null 2>&1 || break
    xdotool windowfocus "$chooser" 2>/dev/null && xdotool key Escape || true
    sleep 0.5
done
xdotool search --onlyvisible --name '^Folder of Images to Tag$' >/dev/null 2>&1 \
    && fail "the folder chooser did not close"
folder=$(dirname "$(find "$app/photos" -name '*.jpg' | head -n 1)")
images=$(find "$folder" -maxdepth 1 -type f -name '*.jpg' | wc -l)
xdotool mousemove --window "$win" $((width * 110 / 468)) $((height * 108 / 375)) click 1
sleep 0.3
xdotool key ctrl+a
lum_type_tagging "$folder" "Window Title" "sky, Sea" "Oslo" "Viken" "Norway"
confirm=$(timeout 60 xdotool search --sync --onlyvisible --name '^Confirm Tagging$' | head -1)
[ -n "$confirm" ] || fail "no Confirm Tagging box"
for _ in $(seq 60); do  # OK, until the box has taken it
    logged 1 "Tagged $images images in $folder" && break
    xdotool windowfocus "$confirm" 2>/dev/null && xdotool key Return || true
    sleep 0.5
done
wait_for "the tagging run's result" logged 1 "Tagged $images images in $folder"
wait_for "the tag writer to apply the lines" \
    test "$(grep -c '^.* Tagged ' logs/tagwriter.log 2>/dev/null)" = "$images"
[ "$(grep -c "|Window Title|Sea,Sky|3|Oslo|Viken|Norway|1|\$" logs/tx.log)" = "$images" ] \
    || { cat logs/tx.log; fail "tx.log lines"; }

# Escape while idle closes the window and ends the program. The scan's last log line comes a
# moment before it counts as over, and an Escape before that is refused: so, until it ends.
for _ in $(seq 60); do
    [ -s first.code ] && break
    xdotool windowfocus "$win" 2>/dev/null && xdotool key Escape || true
    sleep 0.5
done
wait_for "Lumora to end after Escape" test -s first.code
[ "$(cat first.code)" = 0 ] || fail "Lumora exited $(cat first.code)"
[ "$(cat status.dat)" = 2 ] || fail "status.dat is not 2 after the scans"
# "scan" with a display: the window shows while the scan runs and the program ends by itself.
timeout 120 "$lumora" scan > scan.out 2>&1 || fail "Lumora scan exited $?"
[ "$(count 'Scan Completed')" = 3 ] || fail "no third scan from Lumora scan"
[ "$(grep -ao '|Window Title|Sea,Sky|3|Oslo|Viken|Norway|' database.dat | wc -l)" = "$images" ] \
    || fail "the rescan does not show the tags of the $images tagged images"
echo "window test passed"
INNER

lum_under_xvfb "$app/inner.sh" "$app" "$lumora" "$toolkit_tests" "$helpers"
