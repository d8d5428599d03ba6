#!/usr/bin/env bash
# A JVM that loads the library, as users run one:
#  - with a clean environment it writes nothing to standard error (also
#    under -Xcheck:jni);
#  - with an environment default the library cannot parse, it prints the
#    library's one-line error and exits with status 1, without a JVM crash
#    report.
#   jvm_library_stderr_check.sh JAVA TAVRO_JAR SAMPLE_FILE
set -uo pipefail
java="$1"
jar="$(readlink -f "$2")"
sample="$(readlink -f "$3")"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cd "$work"
failures=0
run() {
  "$java" -Xcheck:jni -cp "$jar" com.tavro.common.compression.tools.Tavro \
    -c < "$sample" > out.tvr 2> stderr.txt
}

run
status=$?
if [ "$status" != 0 ] || [ -s stderr.txt ] || [ ! -s out.tvr ]; then
  echo "FAILED: clean run: status $status, stderr: $(cat stderr.txt)"
  failures=$((failures + 1))
else
  echo "ok: clean run, nothing on standard error"
fi

TAVRO_LOGTOSTDERR=maybe run
status=$?
expected="ERROR: error parsing env variable 'TAVRO_LOGTOSTDERR' with value 'maybe'"
if [ "$status" != 1 ] || ! grep -qxF "$expected" stderr.txt ||
   grep -q "fatal error" stderr.txt || ls hs_err_pid* >/dev/null 2>&1; then
  echo "FAILED: bad environment default: status $status, stderr: $(cat stderr.txt)"
  failures=$((failures + 1))
else
  echo "ok: bad environment default: exit 1 with: $(head -1 stderr.txt)"
fi
exit $((failures > 0))
