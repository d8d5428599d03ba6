#!/usr/bin/env bash
# The launcher tools/tavro as a user runs it: a table of command lines with
# their exit status and message, and round trips compared with cmp.
#   tavro_test.sh TAVRO_JAR SAMPLE_FILE
set -uo pipefail
export TAVRO_JAR="$(readlink -f "$1")"
sample="$(readlink -f "$2")"
tavro="$(cd "$(dirname "$0")" && pwd)/tavro"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
cd "$work"
failures=0

# expect STATUS MESSAGE COMMAND...: runs the command (through bash, so that
# it may redirect), checks its exit status and that standard error holds
# MESSAGE (is empty, for an empty MESSAGE).
expect() {
  local status="$1" message="$2"
  shift 2
  local got
  bash -c "$*" 2>stderr.txt >/dev/null
  got=$?
  if [ "$got" != "$status" ] ||
     { [ -n "$message" ] && ! grep -qF -- "$message" stderr.txt; } ||
     { [ -z "$message" ] && [ -s stderr.txt ]; }; then
    echo "FAILED: $* -> status $got (expected $status), stderr: $(cat stderr.txt)"
    failures=$((failures + 1))
  else
    echo "ok: $* -> $got: $(head -1 stderr.txt)"
  fi
}

cp "$sample" data
cp "$sample" kept
mkdir folder
expect 0 "" "$tavro -k kept"
expect 1 "kept.tvr already exists (use -f to overwrite)" "$tavro -k kept"
expect 0 "" "$tavro -f -k kept"
expect 1 "missing: No such file" "$tavro missing"
expect 2 "folder is a directory -- ignored" "$tavro folder"
expect 1 "No space left on device" "$tavro -c data > /dev/full"
expect 1 "Bad file descriptor" "$tavro -c data >&-"
# On a terminal (script gives the tool one; what it prints comes out on
# script's standard output), where the system can make one: a chroot
# without /dev/pts cannot.
if script -qec true /dev/null >/dev/null 2>&1; then
  expect 1 "compressed data not written to a terminal" "script -qec '$tavro' /dev/null < data >&2"
else
  echo "skipped: no pseudo-terminal here for the terminal case"
fi
head -c 1000 kept.tvr > cut.tvr
expect 1 "cut.tvr: truncated" "$tavro -d cut.tvr"
[ ! -e cut ] || { echo "FAILED: partial output cut left behind"; failures=$((failures + 1)); }
expect 1 "unknown option --nope" "$tavro --nope"

# An input the user may not read (as root, run the tool as nobody).
cp "$sample" secret
chmod 600 secret
if [ "$(id -u)" = 0 ]; then
  # nobody runs copies of the launcher and the jar in this folder: the
  # project may sit where nobody cannot go (under /root, say).
  cp "$tavro" tavro-copy
  cp "$TAVRO_JAR" tavro-copy.jar
  chmod 755 tavro-copy
  chmod 644 tavro-copy.jar
  expect 1 "secret: Permission denied" "TAVRO_JAR=$work/tavro-copy.jar setpriv --reuid=65534 --regid=65534 --clear-groups $work/tavro-copy -c secret"
else
  chmod 000 secret
  expect 1 "secret: Permission denied" "$tavro -c secret"
fi

# Round trips, through files and through pipes, for both codecs.
for codec in sprock tessel; do
  cp "$sample" "rt-$codec"
  expect 0 "" "$tavro --codec $codec rt-$codec && $tavro -d rt-$codec.tvr"
  cmp "$sample" "rt-$codec" || failures=$((failures + 1))
  expect 0 "" "$tavro --codec $codec -c < '$sample' | $tavro -d -c > piped-$codec"
  cmp "$sample" "piped-$codec" || failures=$((failures + 1))
done
expect 0 "" "cat kept.tvr kept.tvr | $tavro -d -c > twice"
cmp <(cat "$sample" "$sample") twice || failures=$((failures + 1))

echo "$failures failures"
[ "$failures" = 0 ]
