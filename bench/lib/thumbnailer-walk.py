#!/usr/bin/env python3
"""thumbnailer-walk.py CACHE_ROOT FOLDER: for each file of FOLDER, what a thumbnailer does: a
valid entry in the thumbnail cache (normal size; same URI and modification time) is used as it
is, any other file is read whole to draw its thumbnail. Prints "<used> <read> <bytes read>"."""
import hashlib
import os
import struct
import sys
import urllib.parse
import zlib


def png_texts(data):
    if not data.startswith(b"\x89PNG\r\n\x1a\n"):
        return None
    texts, at = {}, 8
    while at + 12 <= len(data):
        (length,) = struct.unpack(">I", data[at:at + 4])
        kind = data[at + 4:at + 8]
        body = data[at + 8:at + 8 + length]
        (crc,) = struct.unpack(">I", data[at + 8 + length:at + 12 + length])
        if zlib.crc32(kind + body) != crc:
            return None
        if kind == b"tEXt" and b"\0" in body:
            key, value = body.split(b"\0", 1)
            texts.setdefault(key.decode("latin-1"), value.decode("latin-1"))
        if kind == b"IEND":
            return texts
        at += 12 + length
    return None


def valid(cache, path):
    uri = "file://" + urllib.parse.quote(path, safe="/!$&'()*+,:=@~")
    entry = os.path.join(cache, "normal", hashlib.md5(uri.encode()).hexdigest() + ".png")
    try:
        with open(entry, "rb") as f:
            texts = png_texts(f.read())
    except OSError:
        return False
    return bool(texts) and texts.get("Thumb::URI") == uri and \
        texts.get("Thumb::MTime") == str(int(os.stat(path).st_mtime))


def main():
    cache, folder = sys.argv[1], sys.argv[2]
    used = read = total = 0
    for name in sorted(os.listdir(folder)):
        path = os.path.join(os.path.abspath(folder), name)
        if not os.path.isfile(path):
            continue
        if valid(cache, path):
            used += 1
            continue
        read += 1
        with open(path, "rb") as f:
            while chunk := f.read(1 << 20):
                total += len(chunk)
    print(used, read, total)


if __name__ == "__main__":
    main()
