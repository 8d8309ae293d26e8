#!/usr/bin/env bash
# gui_run.sh forgives a program only the failure of the leak checker's tracer
# at exit, and only when every test passed: a leak report, a failed test or
# a plain failure keep their exit codes.
set -u
run=$(dirname "$0")/gui_run.sh
dir=$(mktemp -d "${TMPDIR:-/tmp}/gui-run-test.XXXXXX")
trap 'rm -rf "$dir"' EXIT
fails=0
# case <name> <expected exit> <exit> <stdout lines> <stderr lines>
case_() {
  printf '#!/bin/sh\nprintf "%%b" "%s"\nprintf "%%b" "%s" >&2\nexit %s\n' "$4" "$5" "$3" >"$dir/$1"
  chmod +x "$dir/$1"
  bash "$run" "$dir/$1" >"$dir/$1.out" 2>"$dir/$1.err"
  local got=$?
  if [ "$got" -ne "$2" ]; then
    echo "FAILED $1: exit $got, expected $2"; cat "$dir/$1.out" "$dir/$1.err"; fails=$((fails + 1))
  else
    echo "ok $1"
  fi
}
tracer='Tracer caught signal 11: addr=0x1a20\n==1==LeakSanitizer has encountered a fatal error.\n'
case_ tracer_only 0 1 '[  PASSED  ] 2 tests.\n' "$tracer"
case_ leak_report 23 23 '[  PASSED  ] 2 tests.\n' "==1==ERROR: LeakSanitizer: detected memory leaks\n$tracer"
case_ failed_test 1 1 '[  PASSED  ] 1 test.\n[  FAILED  ] 1 test, listed below:\n' "$tracer"
case_ no_tests_ran 1 1 'listing\n' "$tracer"
case_ plain_failure 2 2 '[  PASSED  ] 2 tests.\n' 'something else broke\n'
case_ passed 0 0 '[  PASSED  ] 2 tests.\n' ''
# The program's own standard output and error stay apart (test listings are
# read from standard output alone).
grep -q 'PASSED' "$dir/passed.out" && ! grep -q 'PASSED' "$dir/passed.err" ||
  { echo "FAILED: standard output not kept apart"; fails=$((fails + 1)); }
grep -q 'something else broke' "$dir/plain_failure.err" && ! grep -q 'something' "$dir/plain_failure.out" ||
  { echo "FAILED: standard error not kept apart"; fails=$((fails + 1)); }
exit $((fails > 0))
