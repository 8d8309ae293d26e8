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
# The leak checker of a sanitizer build stops every thread at exit with a
# tracer of its own; with the X and OpenGL threads of a GUI program that
# tracer now and then dies of a fault before judging anything. A test program
# whose tests all passed and whose only failure is that tracer's is counted
# as passed; a real leak report still fails it.
only_the_leak_tracer_failed() {
  grep -q '^\[  PASSED  \]' "$1" && ! grep -q '^\[  FAILED  \]' "$1" &&
    grep -q 'Tracer caught signal' "$2" &&
    grep -q 'LeakSanitizer has encountered a fatal error' "$2" &&
    ! grep -q 'ERROR: LeakSanitizer: detected memory leaks' "$2"
}
started=$scratch/started
out=$scratch/stdout.log
err=$scratch/stderr.log
for attempt in 1 2 3 4 5; do
  rm -f "$started"
  xvfb-run -a -s "-screen 0 1920x1080x24 -dpi 96 -nolisten tcp" \
    sh -c 'touch "$0"; exec "$@"' "$started" "$@" 2> >(tee "$err" >&2) | tee "$out"
  status=${PIPESTATUS[0]}
  wait
  if [ -e "$started" ]; then
    if [ "$status" -ne 0 ] && only_the_leak_tracer_failed "$out" "$err"; then
      echo "gui_run.sh: every test passed; the leak checker's tracer failed at exit and judged nothing"
      exit 0
    fi
    exit $status
  fi
  sleep "0.$((RANDOM % 9 + 1))"
done
echo "gui_run.sh: no X server could be started" >&2
exit 1
