#!/usr/bin/env bash
# The main job on a fresh machine: installs what is needed, builds, installs an app folder,
# makes a small demo collection, configures the app for it and runs an unattended scan.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
app=${LUMORA_APP:-$root/app}

bash scripts/setup.sh
cmake -S . -B build -DBUILD_TESTING=ON >/dev/null
cmake --build build -j"$(nproc)" --target Lumora make_demo_collection
cmake --install build --prefix "$app" >/dev/null

photos="$app/demo-photos"
rm -rf "$photos"
"$app/tools/make_demo_collection" "$photos" 40 1

cat > "$app/lumora.cfg" <<CFG
# Demo configuration written by scripts/demo.sh
imagefolder   $photos/
thumbfolder   $app/thumbs/
thumbsize     200
threads       4
extensions    jpg, jpeg, png, tif, tiff
serverhost    localhost
serverport    8080
serverlog     logs/access.log
CFG

cd "$app"
./Lumora scan
echo
echo "Catalogue: $app/database.dat ($(( $(stat -c %s database.dat) / 1024 )) records)"
echo "Thumbnails: $app/thumbs ($(find thumbs -type f | wc -l) files)"
echo "Event log (last lines of $app/logs/lumora.log):"
tail -n 4 logs/lumora.log
