#!/bin/sh
# Runs a browser test (the catalogue pages' unless a third argument names another script of
# this folder) with Debian's Python, Selenium, Chromium and chromedriver (and Firefox ESR where
# it is installed); exit status 77 (skipped) when one of the first four is missing.
build=$1
source=$2
script=${3:-pages_test.py}
python=/usr/bin/python3
[ -x "$python" ] || python=$(command -v python3)
for tool in chromium chromedriver; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "skipped: $tool is not installed (scripts/setup.sh installs it)"
    exit 77
  fi
done
if ! "$python" -c "import selenium" 2>/dev/null; then
  echo "skipped: python3-selenium is not installed (scripts/setup.sh installs it)"
  exit 77
fi
exec "$python" "$source/tests/browser/$script" "$build" "$source"
