#!/usr/bin/env bash
# thumbnails.sh [BUILD_DIR]: a file manager opening a folder of 200 photos (1 MiB each) on the
# mount. The photos are uploaded to the emulator, the drive mounted, the folder listed, and
# then a "thumbnailer walk" (bench/lib/thumbnailer-walk.py) does for each photo what a
# thumbnailer does: a valid cache entry is used, any other photo is read whole. Prints the bytes
# of contents the emulator sent (from its request log: each content download's range, or the
# whole file) against the photos' total size. Goal: 0 (thumbnails only). For reference, the same
# walk in the same run on a mount with --no-thumbnails, where every photo is downloaded.
# Needs /dev/fuse.
set -euo pipefail

build=${1:-${TARNIX_BUILD_DIR:-build-release}}
count=${TARNIX_BENCH_PHOTOS:-200}
photo_kib=${TARNIX_BENCH_PHOTO_KIB:-1024}
source "$(dirname "$0")/lib/emulator.bash"
walk="$(cd "$(dirname "$0")" && pwd)/lib/thumbnailer-walk.py"
bench_programs "$build"
bench_workspace thumbnails
export XDG_CACHE_HOME="$work/cache"

start_emulator demo
cloud="https://localhost:$port"
api=(curl -sS --fail --cacert "$ca" -H "$auth")
admin_token=$(sed -n 's/.*admin token: \([^ ]*\).*/\1/p' "$work/emulator.out" | head -n 1)
admin=(curl -sS --fail --cacert "$ca" -H "X-Admin-Token: $admin_token")

"${api[@]}" "$cloud/api/v1/fs/Shared" -o "$work/shared.json"
"${api[@]}" -H "Content-Type: application/json" -X POST \
  -d '{"action":"add_folder","name":"Photos"}' \
  "$cloud/api/v1/fs/ids/folder/$(json_id folder_id "$work/shared.json")" -o /dev/null
head -c $((photo_kib * 1024)) /dev/urandom >"$work/photo.jpg"
for i in $(seq -w 1 "$count"); do
  "${api[@]}" -X POST -T "$work/photo.jpg" "$cloud/api/v1/fs-content/Shared/Photos/IMG_$i.jpg" \
    -o /dev/null
done
total=$((count * photo_kib * 1024))

mount_bench_drive

# measure LABEL: lists the photos on the mount, lets the thumbnailer walk them and prints what
# the emulator sent meanwhile.
measure() {
  "${admin[@]}" -X DELETE "$cloud/__admin/requests" -o /dev/null
  ls -l "$work/mnt/Shared/Photos" >/dev/null
  # The mount fills the cache in the background; a file manager draws what is there once it
  # looks. Wait (bounded) until every photo has its entry, as a user who waits would see it.
  if [ "$1" = "thumbnails" ]; then
    for _ in $(seq 1 600); do
      entries=$( (find "$XDG_CACHE_HOME/thumbnails/normal" -name '*.png' 2>/dev/null || true) | wc -l)
      [ "$entries" -ge "$count" ] && break
      sleep 0.1
    done
  fi
  read -r used read_files _ < <(python3 "$walk" "$XDG_CACHE_HOME/thumbnails" \
    "$work/mnt/Shared/Photos")
  "${admin[@]}" "$cloud/__admin/requests" -o "$work/requests.json"
  python3 - "$work/requests.json" "$((photo_kib * 1024))" "$total" "$used" "$read_files" "$1" <<'PY'
import json, re, sys
log, size, total = json.load(open(sys.argv[1])), int(sys.argv[2]), int(sys.argv[3])
used, read, label = sys.argv[4], sys.argv[5], sys.argv[6]
sent = downloads = thumbnails = 0
for r in log:
    path = r.get("path", "")
    if r.get("method") != "GET":
        continue
    if path.startswith("/api/v1/fs-content-download/thumbnail/"):
        thumbnails += 1
    elif path.startswith("/api/v1/fs-content-download/ids/file/") or path.startswith("/api/v1/fs-content/"):
        downloads += 1
        m = re.match(r"bytes=(\d+)-(\d*)", r.get("headers", {}).get("range", ""))
        sent += (min(int(m.group(2)), size - 1) - int(m.group(1)) + 1) if m and m.group(2) else size
print(f"{label}: thumbnailer walk: {used} used the cache, {read} read the file; "
      f"{thumbnails} thumbnail requests, {downloads} content downloads")
print(f"{label}: contents sent by the emulator: {sent} bytes ({100.0 * sent / total:.1f}% of the photos)")
PY
}

echo "photos: $count x $((photo_kib * 1024)) bytes = $total bytes"
measure thumbnails
stop_mount "$work/mnt"
rm -rf "$XDG_CACHE_HOME/thumbnails"
"$tarnix" mount Bench "$work/mnt" --no-thumbnails >/dev/null
measure reference
