#!/usr/bin/env bash
# Runs a GUI test program under an X server of its own (1920x1080, 24 bits,
# 96 dpi), with a HOME and XDG folders of its own that are removed afterwards.
#   gui_run.sh <program> [arguments...]
# ctest runs every GUI test program through this script (and its listing of
# tests as well). Two servers started at the same moment can pick the same
# display number; the loser's server fails before the program runs, and the
# start is tried again.
set -u
scratch=$(mktemp -d "${TMPDIR:-/tmp}/varelto-gui.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/home" "$scratch/config" "$scratch/cache" "$scratch/data" "$scratch/run"
chmod 700 "$scratch/run"
export HOME=$scratch/home XDG_CONFIG_HOME=$scratch/config XDG_CACHE_HOME=$scratch/cache
export XDG_DATA_HOME=$scratch/data XDG_RUNTIME_DIR=$scratch/run
unset WAYLAND_DISPLAY
# No accessibility bus and no desktop services in the test session.
export NO_AT_BRIDGE=1 GTK_A11Y=none
# No session bus either: without an address GLib forks a bus launcher from
# the multi-threaded test program, and a library's fork handler that frees
# memory in that child can then block on an allocator lock held by another
# thread at the moment of the fork.
export DBUS_SESSION_BUS_ADDRESS="unix:path=$scratch/run/no-session-bus" GIO_USE_VFS=local GSETTINGS_BACKEND=memory
# One thread for the software renderer: the main window redraws from its idle
# handler, and a renderer thread per core in every GUI test would starve the
# engine's jobs and the other tests running beside it.
export LP_NUM_THREADS=${LP_NUM_THREADS:-1}
started=$scratch/started
for attempt in 1 2 3 4 5; do
  rm -f "$started"
  xvfb-run -a -s "-screen 0 1920x1080x24 -dpi 96 -nolisten tcp" \
    sh -c 'touch "$0"; exec "$@"' "$started" "$@"
  status=$?
  if [ -e "$started" ]; then
    exit $status
  fi
  sleep "0.$((RANDOM % 9 + 1))"
done
echo "gui_run.sh: no X server could be started" >&2
exit 1
