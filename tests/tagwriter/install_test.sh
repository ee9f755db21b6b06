#!/usr/bin/env bash
# `cmake --install` into a folder whose path holds a blank: the installed lumora.cfg names the
# installed tag writer with full paths, and that command line, split at blanks with double
# quotes grouping as the programs split it, tags an image; the tag writer's time limit is set.
# Usage: install_test.sh BUILD_DIR
set -euo pipefail
build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
app="$work/app folder"

cmake --install "$build" --prefix "$app" >"$work/install.log"
line=$(grep '^perlexif' "$app/lumora.cfg")
want="perlexif      \"$app/lumora-tagwriter\" \"$app/logs/tx.log\" \"$app/lumora.cfg\""
if [ "$line" != "$want" ]; then
    echo "lumora.cfg has: $line"
    echo "expected:       $want"
    exit 1
fi
[ "$(grep -c '^perlexif' "$app/lumora.cfg")" = 1 ] || { echo "more than one perlexif line"; exit 1; }
# A limit, so one hung tag writer cannot hold the server's threads or its stop.
timeout=$(grep '^tagwritertimeout' "$app/lumora.cfg" || true)
[ "$timeout" = "tagwritertimeout 120" ] || { echo "lumora.cfg has: $timeout"; exit 1; }

# The tag writer acts only inside the configured image folder; later lines win.
printf 'imagefolder   %s/photos/\n' "$app" >>"$app/lumora.cfg"
"$app/tools/make_demo_collection" "$app/photos" 1 3 >/dev/null
image=$(find "$app/photos" -type f -name '*.jpg' | head -n 1)
mkdir -p "$app/logs"
printf '%s|Installed|Sea|3|||.|.|0|\n' "$image" >"$app/logs/tx.log"

# The value of perlexif split into words: blanks separate, double quotes group.
eval "words=(${line#perlexif})"
[ "${#words[@]}" = 3 ] || { echo "perlexif splits into ${#words[@]} words"; exit 1; }
answer=$(cd "$app" && "${words[@]}")
[ "$answer" = "$(stat -c %s "$app/logs/tx.log") applied" ] || { echo "answer: $answer"; exit 1; }
grep -q "Tagged $image" "$app/logs/tagwriter.log" || { cat "$app/logs/tagwriter.log"; exit 1; }
grep -q 'Installed' "$image" || { echo "no title written into $image"; exit 1; }
echo "installed tag writer: ok"
