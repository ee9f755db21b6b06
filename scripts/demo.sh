#!/usr/bin/env bash
# The main job on a fresh machine: installs what is needed, builds, installs an app folder,
# makes a small demo collection, configures the app for it, runs an unattended scan, then serves
# the catalogue with LumServer on a free local port until Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
app=${LUMORA_APP:-$root/app}

bash scripts/setup.sh
cmake -S . -B build -DBUILD_TESTING=ON >/dev/null
cmake --build build -j"$(nproc)" --target Lumora LumServer lumora-tagwriter make_demo_collection
cmake --install build --prefix "$app" >/dev/null

photos="$app/demo-photos"
rm -rf "$photos"
"$app/tools/make_demo_collection" "$photos" 40 1

# A free local port unless one is given.
port=${LUMORA_PORT:-$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')}

cat > "$app/lumora.cfg" <<CFG
# Demo configuration written by scripts/demo.sh
imagefolder   $photos/
thumbfolder   $app/thumbs/
thumbsize     200
threads       4
extensions    jpg, jpeg, png, tif, tiff
serverhost    localhost
serverport    $port
serverlog     logs/access.log
copyright     (c) Demo
perlexif      "$app/lumora-tagwriter" "$app/logs/tx.log" "$app/lumora.cfg"
gpslatituderef N
gpslatitude   46.5586
gpslongituderef E
gpslongitude  7.2245
CFG

cd "$app"
./Lumora scan
echo
echo "Catalogue: $app/database.dat ($(( $(stat -c %s database.dat) / 1024 )) records)"
echo "Thumbnails: $app/thumbs ($(find thumbs -type f | wc -l) files)"
echo "Event log (last lines of $app/logs/lumora.log):"
tail -n 4 logs/lumora.log

# The server's history lists start empty rather than missing, and so does the thumbnail folder.
[ -e keywords.dat ] || for _ in $(seq 120); do printf '\r\n'; done > keywords.dat
mkdir -p thumbs
echo
echo "Serving the catalogue at http://localhost:$port/ (Ctrl-C stops the server)"
exec ./LumServer
