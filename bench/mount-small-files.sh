#!/usr/bin/env bash
# mount-small-files.sh [BUILD_DIR]: 2,000 files of 16 bytes each read through `tarnix mount` by
# 16 readers at once (`find ... | xargs -P 16 cat`, first read: the contents come from the cloud)
# against `curl` fetching the same 2,000 files over 16 keep-alive connections from the same
# emulator, in the same run. The folder is listed first, so both time the contents only. Prints
# both times and the ratio (goal: >= 0.5). Needs a usable /dev/fuse.
set -euo pipefail

source "$(dirname "$0")/lib/emulator.bash"
bench_programs "${1:-${TARNIX_BUILD_DIR:-build-release}}"
bench_workspace small-files
count=${TARNIX_BENCH_SMALL_FILES:-2000}
readers=16

start_emulator demo
api=(curl -sS --fail --cacert "$ca" -H "$auth")
cloud="https://localhost:$port"
"${api[@]}" "$cloud/api/v1/fs/Shared" -o "$work/shared.json"
"${api[@]}" -H "Content-Type: application/json" -X POST -d '{"action":"add_folder","name":"small"}' \
  "$cloud/api/v1/fs/ids/folder/$(json_id folder_id "$work/shared.json")" -o /dev/null
printf '0123456789abcde\n' >"$work/small.txt"
# The uploads: 16 curl processes, each sending its share over one connection.
pids=()
for r in $(seq 0 $((readers - 1))); do
  args=()
  for i in $(seq "$r" "$readers" $((count - 1))); do
    args+=(-X POST -T "$work/small.txt" "$cloud/api/v1/fs-content/Shared/small/f$i.txt" -o /dev/null)
  done
  "${api[@]}" "${args[@]}" &
  pids+=($!)
done
wait "${pids[@]}"

mount_bench_drive
ls -lR "$work/mnt/Shared/small" >/dev/null  # listed, so both sides time the contents only
[ "$(ls "$work/mnt/Shared/small" | wc -l)" = "$count" ] || { echo "the mount lists too few files" >&2; exit 1; }

seconds() { date +%s.%N; }
start=$(seconds)
find "$work/mnt/Shared/small" -type f -print0 | xargs -0 -P "$readers" -n 50 cat >"$work/mount.out"
mount_time=$(awk -v s="$start" -v e="$(seconds)" 'BEGIN { print e - s }')
[ "$(wc -c <"$work/mount.out")" = $((count * 16)) ] || { echo "the mount's reads fell short" >&2; exit 1; }

start=$(seconds)
pids=()
for r in $(seq 0 $((readers - 1))); do
  args=()
  for i in $(seq "$r" "$readers" $((count - 1))); do
    args+=("$cloud/api/v1/fs-content/Shared/small/f$i.txt")
  done
  "${api[@]}" "${args[@]}" >"$work/curl-$r.out" &
  pids+=($!)
done
wait "${pids[@]}"
curl_time=$(awk -v s="$start" -v e="$(seconds)" 'BEGIN { print e - s }')
[ "$(cat "$work"/curl-*.out | wc -c)" = $((count * 16)) ] || { echo "curl's reads fell short" >&2; exit 1; }

awk -v n="$count" -v r="$readers" -v m="$mount_time" -v c="$curl_time" 'BEGIN {
  printf "%d files of 16 bytes, %d readers, through the mount (first read): %.2f s\n", n, r, m
  printf "%d files of 16 bytes, curl over %d connections:                %.2f s\n", n, r, c
  printf "curl / mount:                                                   %.2f (goal >= 0.5)\n", c / m
}'
