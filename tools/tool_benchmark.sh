#!/usr/bin/env bash
# Times the command-line tool, tools/tavro (Sprock and Tessel), beside
# gzip -1 and zstd -1 on real files: compressed size, and compress and
# decompress wall time, each the best of 3 runs, a run handling every file
# once with its output going to a file in a temporary folder. Each tool runs
# once per file, and also once for all the files together (all tools then
# write the streams one after another), so that the JVM's start-up cost
# shows. Every round trip is checked with cmp.
#   tools/tool_benchmark.sh [file-or-folder...]
# Without arguments it takes every file of ../shared/corpus. The table is
# also written to build/release/tool_benchmarks.md; a run without arguments
# copies it to docs/tool_benchmarks.md.
set -euo pipefail
shopt -s inherit_errexit
export LC_ALL=C
cd "$(dirname "$0")/.."
tools/install_deps.sh
for program in gzip zstd java; do
  if ! command -v "$program" > /dev/null; then
    echo "tool_benchmark.sh: $program not found" >&2
    exit 1
  fi
done
tools/build.sh release >/dev/null

RUNS=3
TOOLS=(sprock tessel gzip zstd)
report=build/release/tool_benchmarks.md

sources=("$@")
[ ${#sources[@]} -gt 0 ] || sources=(../shared/corpus)
files=()
for source in "${sources[@]}"; do
  if [ -d "$source" ]; then
    while IFS= read -r -d '' file; do
      files+=("$file")
    done < <(find "$source" -type f -readable -print0 | sort -z)
  elif [ -f "$source" ]; then
    files+=("$source")
  else
    echo "tool_benchmark.sh: no such file or folder: $source" >&2
    exit 1
  fi
done
if [ ${#files[@]} -eq 0 ]; then
  echo "tool_benchmark.sh: no files in ${sources[*]}" >&2
  exit 1
fi

tmp="$(mktemp -d "${TMPDIR:-/tmp}/tool_benchmark.XXXXXX")"
trap 'rm -rf "$tmp"' EXIT
cat -- "${files[@]}" > "$tmp/all"
input_bytes=$(stat -c %s "$tmp/all")

command_of() {
  case "$1" in
    sprock) echo "tools/tavro --codec sprock -c" ;;
    tessel) echo "tools/tavro --codec tessel -c" ;;
    gzip) echo "gzip -1 -c" ;;
    zstd) echo "zstd -1 -c -q" ;;
  esac
}

suffix_of() {
  case "$1" in
    sprock | tessel) echo tvr ;;
    gzip) echo gz ;;
    zstd) echo zst ;;
  esac
}

# compress TOOL OUTPUT FILE...: one process, the streams of the files one
# after another into OUTPUT.
compress() {
  local tool="$1" output="$2"
  shift 2
  case "$tool" in
    sprock | tessel) tools/tavro --codec "$tool" -c -- "$@" > "$output" ;;
    gzip) gzip -1 -c -- "$@" > "$output" ;;
    zstd) zstd -1 -c -q -- "$@" > "$output" ;;
  esac
}

# decompress TOOL INPUT OUTPUT: one process.
decompress() {
  case "$1" in
    sprock | tessel) tools/tavro -d -c -- "$2" > "$3" ;;
    gzip) gzip -d -c -- "$2" > "$3" ;;
    zstd) zstd -d -c -q -- "$2" > "$3" ;;
  esac
}

# The work of one run: every file once, by one process per file ("each") or
# one process for all ("all"). Compressed files are named by the file's
# index, so that the corpus' folders need no counterpart.
compress_run() {
  local tool="$1" how="$2" suffix
  suffix="$(suffix_of "$tool")"
  if [ "$how" = all ]; then
    compress "$tool" "$tmp/$tool/all.$suffix" "${files[@]}"
  else
    local i
    for i in "${!files[@]}"; do
      compress "$tool" "$tmp/$tool/$i.$suffix" "${files[$i]}"
    done
  fi
}

decompress_run() {
  local tool="$1" how="$2" suffix
  suffix="$(suffix_of "$tool")"
  if [ "$how" = all ]; then
    decompress "$tool" "$tmp/$tool/all.$suffix" "$tmp/$tool/all.out"
  else
    local i
    for i in "${!files[@]}"; do
      decompress "$tool" "$tmp/$tool/$i.$suffix" "$tmp/$tool/$i.out"
    done
  fi
}

# best COMMAND...: the fastest of RUNS runs of the command, in seconds.
best() {
  local best="" run start end
  for ((run = 0; run < RUNS; run++)); do
    start=$EPOCHREALTIME
    "$@"
    end=$EPOCHREALTIME
    best=$(awk -v s="$start" -v e="$end" -v b="$best" \
      'BEGIN { t = e - s; printf "%.6f", (b == "" || t < b) ? t : b }')
  done
  echo "$best"
}

# check TOOL HOW: every file came back byte for byte.
check() {
  local tool="$1" how="$2"
  if [ "$how" = all ]; then
    cmp -- "$tmp/all" "$tmp/$tool/all.out" || {
      echo "ROUND TRIP FAILED: $tool, all files at once" >&2
      exit 1
    }
  else
    local i
    for i in "${!files[@]}"; do
      cmp -- "${files[$i]}" "$tmp/$tool/$i.out" || {
        echo "ROUND TRIP FAILED: $tool, ${files[$i]}" >&2
        exit 1
      }
    done
  fi
  rm -f "$tmp/$tool"/*.out
}

compressed_bytes() {
  local tool="$1" how="$2" suffix
  suffix="$(suffix_of "$tool")"
  if [ "$how" = all ]; then
    stat -c %s "$tmp/$tool/all.$suffix"
  else
    local i total=0
    for i in "${!files[@]}"; do
      total=$((total + $(stat -c %s "$tmp/$tool/$i.$suffix")))
    done
    echo "$total"
  fi
}

printf '%d files, %.1f MB; best of %d runs per figure\n' "${#files[@]}" \
  "$(awk -v b="$input_bytes" 'BEGIN { print b / 1e6 }')" "$RUNS"
rows=()
for tool in "${TOOLS[@]}"; do
  mkdir -p "$tmp/$tool"
  for how in each all; do
    c=$(best compress_run "$tool" "$how")
    d=$(best decompress_run "$tool" "$how")
    check "$tool" "$how"
    size=$(compressed_bytes "$tool" "$how")
    if [ "$how" = all ]; then
      processes="1 for all files"
    else
      processes="1 per file (${#files[@]})"
    fi
    rows+=("$(command_of "$tool")|$processes|$(awk -v n="$input_bytes" -v z="$size" \
      -v c="$c" -v d="$d" '
        function speed(s) { return sprintf(n / 1e6 / s >= 100 ? "%.0f" : "%.1f", n / 1e6 / s) }
        BEGIN { printf "%.2f|%.2f|%.2f|%.3f|%.3f|%s|%s",
          n / 1e6, z / 1e6, n / z, c, d, speed(c), speed(d) }')")
    printf '  %-30s %-20s compress %7.3f s, decompress %7.3f s, checked\n' \
      "$(command_of "$tool")" "$processes" "$c" "$d"
  done
  rm -rf "${tmp:?}/$tool"
done

# What the tool costs before any data, for reading its rows: the JVM's
# start-up alone, and with the library loaded (an empty file compressed).
help_only() { tools/tavro --help > /dev/null; }
empty_file() { tools/tavro -c -- "$tmp/empty" > /dev/null; }
: > "$tmp/empty"
start_up=$(best help_only)
start_up_library=$(best empty_file)

header="tool|processes|input MB|compressed MB|ratio|compress s|decompress s|compress MB/s|decompress MB/s"
echo
{ echo "$header"; printf '%s\n' "${rows[@]}"; } | awk -F'|' '
  { for (i = 1; i <= NF; i++) { cell[NR, i] = $i; if (length($i) > w[i]) w[i] = length($i) } }
  END {
    for (r = 1; r <= NR; r++) {
      line = sprintf("%-" w[1] "s  %-" w[2] "s", cell[r, 1], cell[r, 2])
      for (i = 3; i <= NF; i++) line = line sprintf("  %" w[i] "s", cell[r, i])
      print line
    }
  }'
printf '\ntools/tavro before any data: %.2f s to start (tools/tavro --help), %.2f s to start and\n' \
  "$start_up" "$start_up_library"
echo "load the library (tools/tavro -c on an empty file)"

cpu="$(sed -n 's/^model name[[:space:]]*:[[:space:]]*//p' /proc/cpuinfo | head -n 1)"
jdk="$(java -version 2>&1 | head -n 1)"
machine="**Machine:** ${cpu:-unknown CPU}, $(nproc) cores, $(date -u '+%Y-%m-%d %H:%M UTC')."
versions="$(gzip --version | head -n 1), zstd $(zstd -V | grep -o 'v[0-9][0-9.]*' | head -n 1 | tr -d v), ${jdk}."
{
  echo "# Command-line tool benchmarks"
  echo
  echo "$machine"
  echo
  echo "Written by \`tools/tool_benchmark.sh\`; run it again to refresh this page rather than"
  echo "editing it."
  echo
  printf 'Data: %d files, %.1f MB (%s). ' "${#files[@]}" \
    "$(awk -v b="$input_bytes" 'BEGIN { print b / 1e6 }')" "${sources[*]}"
  echo "Wall time of each command, best of $RUNS runs; a run compresses (or decompresses)"
  echo "every file once, into files in a temporary folder, with one process per file or one"
  echo "process for all the files (whose streams then follow one another in one output)."
  echo "MB = 10^6 bytes; MB/s of uncompressed data, both ways. Decompression:"
  echo "\`tools/tavro -d -c\`, \`gzip -d -c\`, \`zstd -d -c -q\`. Every round trip checked"
  echo "with \`cmp\`."
  echo
  echo "| ${header//|/ | } |"
  echo "|---|---|---:|---:|---:|---:|---:|---:|---:|"
  for row in "${rows[@]}"; do
    echo "| ${row//|/ | } |"
  done
  echo
  printf '`tools/tavro` before any data: %.2f s to start (`tools/tavro --help`), %.2f s to' \
    "$start_up" "$start_up_library"
  echo " start and load the library (\`tools/tavro -c\` on an empty file), best of $RUNS."
  echo
  echo "Versions: $versions"
} > "$report"
echo
echo "wrote $report"

if [ $# -eq 0 ]; then
  cp "$report" docs/tool_benchmarks.md
  echo "copied to docs/tool_benchmarks.md"
else
  echo "(runs with arguments leave docs/tool_benchmarks.md as it is)"
fi
