#!/usr/bin/env bash
# The jar alone loads itself: a JVM with only tavro.jar on the class path and
# no library path round-trips a file, and the library it unpacked to a
# private temporary folder is gone afterwards.
#   native_library_jar_test.sh JAVA TAVRO_JAR FILE
set -euo pipefail
java="$1" jar="$2" file="$3"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/java-tmp"
output="$(cd "$tmp" && "$java" -Djava.io.tmpdir="$tmp/java-tmp" -cp "$jar" \
  com.tavro.common.compression.tools.CompressFiles --codec all --rounds 1 "$file")"
echo "$output"
grep -q "^0 round-trip failures" <<<"$output"
[ "$(grep -c "^0 round-trip failures" <<<"$output")" -eq 2 ] || { echo "not every codec ran"; exit 1; }
left="$(ls -A "$tmp/java-tmp")"
[ -z "$left" ] || { echo "left in the temporary folder: $left"; exit 1; }
echo "jar-only run passed; nothing left in the temporary folder"
