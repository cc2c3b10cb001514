#!/bin/sh
# Runs the example as a user would (share a folder, print events, stop on
# Enter): Enter comes after two seconds, and the run must have printed its
# scan event and stopped by itself.
out=$( (sleep 2; echo) | "$@" 2>&1 )
status=$?
printf '%s\n' "$out"
[ "$status" -eq 0 ] || { echo "run_example: exit status $status"; exit 1; }
case "$out" in
    *'"event":"scan_done"'*) ;;
    *) echo "run_example: no scan_done event printed"; exit 1 ;;
esac
case "$out" in
    *stopped*) echo "1 passed, 0 failed" ;;
    *) echo "run_example: no stop line"; exit 1 ;;
esac
