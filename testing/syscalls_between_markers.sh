#!/usr/bin/env bash
# Counts the system calls a program makes between two marker writes:
#   syscalls_between_markers.sh [--marker-thread] PROGRAM TRACED_CALLS EXPECTED [ARG...]
# PROGRAM (run with the ARGs) writes "begin marked region\n" and
# "end marked region\n" to standard output; TRACED_CALLS is strace's list
# (e.g. "futex" or "mmap,munmap"); the test passes when exactly EXPECTED of
# those calls fall between the markers, counting every thread, or with
# --marker-thread only the thread that wrote the markers (for a program, such
# as a JVM, whose other threads map memory of their own at any time). Exits
# 77 (skipped) when strace is not installed, except in CI (CI=true), where a
# missing tool is a failure: the project's scripts install it.
set -euo pipefail
marker_thread=0
if [ "${1:-}" = --marker-thread ]; then
  marker_thread=1
  shift
fi
program="$1" traced="$2" expected="$3"
shift 3
if ! command -v strace >/dev/null; then
  if [ "${CI:-}" = true ]; then echo "strace not installed (CI)"; exit 1; fi
  echo "strace not installed: skipped"; exit 77
fi
log="$(mktemp)"
trap 'rm -f "$log"' EXIT
strace -f -e trace="write,$traced" -o "$log" "$program" "$@" >/dev/null
pattern="$(echo "$traced" | sed 's/,/|/g')"
calls="$(awk -v pattern="^($pattern)\\\\(" -v only_marker_thread="$marker_thread" '
  /write\(1, "begin marked region/ {inside=1; marker=$1; next}
  /write\(1, "end marked region/ {inside=0; done=1}
  inside && (!only_marker_thread || $1 == marker) {
    line=$0
    sub(/^[0-9]+ +/, "", line)   # the thread id strace -f puts first
    if (line ~ pattern) {n++; print "  " $0 > "/dev/stderr"}
  }
  END {if (!done) print "markers-missing"; else print n+0}' "$log")"
echo "$traced calls between the markers: $calls (expected $expected)"
[ "$calls" = "$expected" ]
