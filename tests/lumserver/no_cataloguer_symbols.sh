#!/bin/sh
# LumServer links the toolkit host and tray, never the cataloguer or Lumora's window: no symbol
# those libraries define may be defined in LumServer.
# Usage: no_cataloguer_symbols.sh LumServer liblum_cataloguer.a liblum_desktop.a
set -eu
server=$1
shift
command -v nm >/dev/null 2>&1 || { echo "nm missing"; exit 77; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# Strong definitions only (text, data, bss); inline functions and templates are weak and may be
# shared by right.
strong() { nm -C --defined-only "$@" 2>/dev/null | awk '$2 ~ /^[TDBR]$/ { $1 = ""; $2 = ""; sub(/^  /, ""); print }'; }
strong "$@" | sort -u > "$tmp/forbidden"
[ -s "$tmp/forbidden" ] || { echo "no symbols read from $*"; exit 1; }
strong "$server" | sort -u > "$tmp/server"
[ -s "$tmp/server" ] || { echo "no symbols read from $server"; exit 1; }
comm -12 "$tmp/forbidden" "$tmp/server" > "$tmp/both"
# The names that once came in with the window, whatever their signatures.
nm -C "$server" | grep -E 'lum::(BuildCatalogue|MainWindow|CLumDlg|RunDesktop|RunLumora)\b' >> "$tmp/both" || true
if [ -s "$tmp/both" ]; then
    echo "LumServer holds symbols of the cataloguer or Lumora's window:"
    head -20 "$tmp/both"
    exit 1
fi
echo "LumServer: $(wc -l < "$tmp/server") strong symbols, none of the cataloguer or the window"
