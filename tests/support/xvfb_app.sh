# Shell helpers (sourced, bash) for runs of Lumora's window on a virtual display: a temporary
# app folder with its configuration, the start of a script under Xvfb, and the keyboard input
# that tags a folder through the window.

# lum_app_folder PREFIX: makes a temporary app folder with an empty photos/ (its path in $app),
# removed when the shell exits.
lum_app_folder() {
    app=$(mktemp -d "/tmp/$1-XXXXXX")
    trap 'rm -rf "$app"' EXIT
    mkdir -p "$app/photos"
}

# lum_app_config APP [TAGWRITER]: writes APP/lumora.cfg for photos/ and thumbs/ inside APP,
# with TAGWRITER as the tag writer (its tx.log under APP/logs) and a default GPS position for
# the GPS box when given (a line asking for a position that cannot be read writes nothing).
lum_app_config() {
    printf 'imagefolder %s/photos/\nthumbfolder %s/thumbs/\nextensions jpg\n' "$1" "$1" \
        > "$1/lumora.cfg"
    if [ -n "${2:-}" ]; then
        printf 'perlexif "%s" "%s/logs/tx.log" "%s/lumora.cfg"\n' "$2" "$1" "$1" >> "$1/lumora.cfg"
        printf 'gpslatituderef N\ngpslatitude 55.9533\ngpslongituderef W\ngpslongitude 3.1883\n' \
            >> "$1/lumora.cfg"
    fi
}

# lum_under_xvfb SCRIPT ARGS...: runs SCRIPT with bash on a display of its own; its status.
lum_under_xvfb() {
    xvfb-run -a -s "-screen 0 1280x1024x24" bash "$@"
}

# lum_type_tagging FOLDER TITLE KEYWORDS CITY STATE COUNTRY: with the focus in the folder box
# of the window, types the folder, Enter to each text box in turn with its text, Space ticks
# the GPS box, Enter reaches Tag Images and Space presses it.
lum_type_tagging() {
    local text
    xdotool type --delay 5 "$1"
    shift
    for text in "" "$@"; do
        # Enter moves on: from the folder box to "...", then to each text box.
        xdotool key Return
        sleep 0.05
        if [ -n "$text" ]; then xdotool type --delay 5 "$text"; fi
    done
    xdotool key Return space Return
    sleep 0.2
    xdotool key space
}
