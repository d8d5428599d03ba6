#!/usr/bin/env bash
# Builds the optimized flavour and runs the Java benchmark: every Java path
# of the codecs (byte[] and direct buffers, 1 and 2 threads) beside the same
# codec call timed from C++ (libtavro_native_timer.so), on real files, in a
# JVM with default settings. Arguments go to the benchmark:
#   [--quick] [--all] [folder-or-file...]
# The tables are also written to build/release/java_benchmarks.md; a run
# without arguments copies them to docs/java_benchmarks.md with a line
# naming the machine.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install_deps.sh
tools/build.sh release >/dev/null
report=build/release/java_benchmarks.md
rm -f "$report"
java -Djava.library.path=build/release \
  -Dtavro.nativeTimer=build/release/libtavro_native_timer.so \
  -cp build/release/tavro.jar com.tavro.common.compression.tools.JavaBenchmark \
  --markdown "$report" "$@"

if [ $# -eq 0 ]; then
  cpu="$(sed -n 's/^model name[[:space:]]*:[[:space:]]*//p' /proc/cpuinfo | head -n 1)"
  jdk="$(java -version 2>&1 | head -n 1)"
  machine="**Machine:** ${cpu:-unknown CPU}, $(nproc) cores, ${jdk}, $(date -u '+%Y-%m-%d %H:%M UTC')."
  # The machine line goes under the title.
  { head -n 2 "$report"; echo "$machine"; echo; tail -n +3 "$report"; } > docs/java_benchmarks.md
  echo "copied to docs/java_benchmarks.md"
else
  echo "(runs with arguments leave docs/java_benchmarks.md as it is)"
fi
