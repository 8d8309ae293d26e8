#!/bin/sh
# Renders app/art_sources/icons/*.svg to app/resources/icons/*.png (32 x 32).
# Run by hand after changing an icon; the PNGs are committed.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
g++ -std=c++17 -O1 -o "$tmp/render_icons" "$here/render_icons.cpp" $(wx-config --cxxflags --libs core,base)
"$tmp/render_icons" "$here/icons" "$here/../resources/icons"
