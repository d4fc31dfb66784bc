#!/usr/bin/env bash
# mount-big-folder.sh [BUILD_DIR]: `ls -l` (names and a stat of each entry) of a cloud folder of
# 100,000 files through `tarnix mount`: the first time (the listing from the cloud included) and
# again, against `ls -l` of a local folder with the same names and sizes, in the same run.
# Prints the times and the ratio of the second listing to the local one (goal: at most 3). The
# first time compares with ListingBench's end-to-end listing ("total"; goal: at most 1.5x).
# Needs a usable /dev/fuse.
set -euo pipefail

source "$(dirname "$0")/lib/emulator.bash"
bench_programs "${1:-${TARNIX_BUILD_DIR:-build-release}}"
bench_workspace big-folder
count=${TARNIX_BENCH_FOLDER_FILES:-100000}

start_emulator "scale:$count"
mount_bench_drive
folder="$work/mnt/Shared/scale-$count"
ls "$work/mnt/Shared" >/dev/null  # the path down to the folder, not the folder itself

seconds() { date +%s.%N; }
elapsed() { awk -v s="$1" -v e="$(seconds)" 'BEGIN { print e - s }'; }

start=$(seconds)
listed=$(ls -l "$folder" | wc -l)
first=$(elapsed "$start")
[ "$listed" -ge "$count" ] || { echo "the mount listed $listed entries of $count" >&2; exit 1; }
start=$(seconds)
ls -l "$folder" >/dev/null
again=$(elapsed "$start")

# The same names and sizes on the local disk (sparse files).
mkdir "$work/local"
(cd "$work/local" && seq -f 'file-%07g.txt' 1 "$count" | xargs touch &&
  seq -f 'file-%07g.txt' 1 "$count" | xargs truncate -s 16)
ls -l "$work/local" >/dev/null  # warm, as the mount's second listing is
start=$(seconds)
ls -l "$work/local" >/dev/null
local_time=$(elapsed "$start")

awk -v n="$count" -v f="$first" -v a="$again" -v l="$local_time" 'BEGIN {
  printf "ls -l of %d files through the mount, first (listing included): %.2f s\n", n, f
  printf "ls -l of %d files through the mount, again:                     %.2f s\n", n, a
  printf "ls -l of %d local files:                                        %.2f s\n", n, l
  printf "mount again / local:                                             %.1fx (goal <= 3)\n", a / l
}'
listing_bench="$(dirname "$tarnix")/../../bench/ListingBench"
if [ -x "$listing_bench" ]; then
  total=$("$listing_bench" "$count" 1 | sed -n 's/^ *total[^0-9]*\([0-9.]*\).*/\1/p' | head -1)
  [ -n "$total" ] && awk -v f="$first" -v t="$total" 'BEGIN {
    printf "ListingBench end-to-end listing (total):                        %.2f s\n", t
    printf "mount first / listing:                                           %.1fx (goal <= 1.5)\n", f / t
  }'
fi
