#!/usr/bin/env bash
# LumServer's tray icon on a virtual display with a notification area (trayer): the right-button
# menu's first item opens the About box, its second ("Exit") ends the program with status 0
# after the history lists were saved. Skipped (77) where Xvfb, xdotool or trayer is missing.
# Usage: tray_test.sh LUMSERVER SOURCE_DIR [run|tsan]
set -euo pipefail

server=$1 source=$2 mode=${3:-run}
if [ "$mode" = tsan ]; then
    echo "skipped: the toolkit's libraries are not built for ThreadSanitizer"
    exit 77
fi
# The toolkit keeps memory until the process ends; those are not leaks of ours.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
for tool in xvfb-run xdotool trayer; do
    if ! command -v "$tool" >/dev/null; then
        echo "skipped: $tool is not installed (scripts/setup.sh installs it)"
        exit 77
    fi
done

app=$(mktemp -d /tmp/lum-tray-XXXXXX)
trap 'rm -rf "$app"' EXIT
cp "$server" "$app/LumServer"
cp -r "$source/www" "$app/www"
cp "$source/scripts/app/mimes.dat" "$app/"
mkdir -p "$app/thumbs"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
printf 'thumbfolder %s/thumbs/\nserverhost 127.0.0.1\nserverport %s\nautorun off\n' "$app" "$port" > "$app/lumora.cfg"
# Present and readable, so no "Fatal Error" box stands in front of the menu.
: > "$app/database.dat"
{ printf 'Harbour at dawn\r\n'; for _ in $(seq 119); do printf '\r\n'; done; } > "$app/keywords.expected"
cp "$app/keywords.expected" "$app/keywords.dat"

cat > "$app/inner.sh" <<'INNER'
set -euo pipefail
app=$1 port=$2
cd /
fail() { echo "FAIL: $*"; cat "$app/server.out" 2>/dev/null; cat "$app/logs/server.log" 2>/dev/null; exit 1; }
wait_for() {  # wait_for WHAT COMMAND...: up to 60 s
    local what=$1; shift
    for _ in $(seq 600); do "$@" && return 0; sleep 0.1; done
    fail "$what"
}
# The notification area: a panel of 32 pixels along the top left; the icon is its first.
trayer --edge top --align left --widthtype pixel --width 120 --heighttype pixel --height 32 \
    --transparent false > "$app/trayer.out" 2>&1 &
tray=$!
trap 'kill $tray 2>/dev/null || true' EXIT
panel() { xdotool search --name '^panel$' >/dev/null; }
wait_for "the notification area" panel

(set +e; HOME="$app" "$app/LumServer" > "$app/server.out" 2>&1; echo $? > "$app/server.code") &
served() {  # a static page answered 200
    { exec 3<>"/dev/tcp/127.0.0.1/$port"; } 2>/dev/null || return 1
    printf 'GET /Wait.xsl HTTP/1.0\r\n\r\n' >&3
    local status
    status=$(head -1 <&3)
    exec 3<&-
    [[ $status == *" 200 "* ]]
}
wait_for "the server to serve" served
sleep 1  # the icon is embedded after the server started

menu() {  # right-button press on the icon, then pick item N with the keyboard
    xdotool mousemove 12 16 click 3
    sleep 0.5
    local keys=()
    for _ in $(seq "$1"); do keys+=(Down); done
    xdotool key "${keys[@]}" Return
}

menu 1
about=$(timeout 30 xdotool search --sync --onlyvisible --name '^About Server$' | head -1) || true
[ -n "$about" ] || fail "no About Server box from the first item"
for _ in $(seq 60); do  # OK, until the box is gone
    xdotool search --onlyvisible --name '^About Server$' >/dev/null || break
    xdotool windowfocus "$about" 2>/dev/null && xdotool key Return || true
    sleep 0.5
done
[ ! -s "$app/server.code" ] || fail "the About box ended the program"

rm "$app/keywords.dat"
menu 2
wait_for "Exit to end the program" test -s "$app/server.code"
[ "$(cat "$app/server.code")" = 0 ] || fail "exit status $(cat "$app/server.code")"
cmp -s "$app/keywords.dat" "$app/keywords.expected" || fail "keywords.dat not saved"
grep -q "WebServer Stopped" "$app/logs/server.log" || fail "server not stopped"
echo "tray test passed"
INNER

xvfb-run -a -s "-screen 0 1024x768x24" bash "$app/inner.sh" "$app" "$port"
