#!/usr/bin/env python3
"""Writes the small sample folder that ormex-serve shares when given no path:
a tone, a picture, and a short video with its subtitles beside it. The files
are generated, so the repository holds no media of unknown origin."""
import math
import os
import struct
import sys
import zlib

def wav(path, hz=440.0, seconds=1.0, rate=8000):
    n = int(rate * seconds)
    frames = b"".join(struct.pack("<h", int(12000 * math.sin(2 * math.pi * hz * i / rate)))
                      for i in range(n))
    fmt = struct.pack("<HHIIHH", 1, 1, rate, rate * 2, 2, 16)
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt + \
           b"data" + struct.pack("<I", len(frames)) + frames
    open(path, "wb").write(b"RIFF" + struct.pack("<I", len(body)) + body)

def png(path, w=64, h=48):
    def chunk(tag, data):
        return struct.pack(">I", len(data)) + tag + data + \
               struct.pack(">I", zlib.crc32(tag + data) & 0xFFFFFFFF)
    rows = b"".join(b"\x00" + b"".join(bytes((255 - y * 4, 96 + x, 64 + y * 3))
                                        for x in range(w)) for y in range(h))
    data = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)) + \
           chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b"")
    open(path, "wb").write(data)

def avi(path, w=32, h=24, fps=5, nframes=10):
    """Uncompressed bottom-up BGR frames: a bar that moves across."""
    stride = (w * 3 + 3) & ~3
    frames = []
    for f in range(nframes):
        row = b"".join(b"\xff\xff\xff" if abs(x - f * w // nframes) < 3 else b"\x40\x20\x10"
                       for x in range(w))
        frames.append((row + b"\x00" * (stride - w * 3)) * h)
    size = len(frames[0])
    def ck(tag, data):
        pad = b"\x00" if len(data) % 2 else b""
        return tag + struct.pack("<I", len(data)) + data + pad
    def lst(tag, data):
        return b"LIST" + struct.pack("<I", len(data) + 4) + tag + data
    avih = struct.pack("<IIIIIIIIII4I", 1000000 // fps, size * fps, 0, 0x10, nframes, 0, 1,
                       size, w, h, 0, 0, 0, 0)
    strh = b"vids" + b"DIB " + struct.pack("<IHHIIIIIIIIhhhh", 0, 0, 0, 0, 1, fps, 0, nframes,
                                           size, 0xFFFFFFFF, 0, 0, 0, w, h)
    strf = struct.pack("<IiiHHIIiiII", 40, w, h, 1, 24, 0, size, 0, 0, 0, 0)
    hdrl = lst(b"hdrl", ck(b"avih", avih) + lst(b"strl", ck(b"strh", strh) + ck(b"strf", strf)))
    movi_items = b""
    idx = b""
    offset = 4
    for fr in frames:
        c = ck(b"00db", fr)
        idx += b"00db" + struct.pack("<III", 0x10, offset, len(fr))
        offset += len(c)
        movi_items += c
    body = b"AVI " + hdrl + lst(b"movi", movi_items) + ck(b"idx1", idx)
    open(path, "wb").write(b"RIFF" + struct.pack("<I", len(body)) + body)

def srt(path):
    open(path, "w", encoding="utf-8").write(
        "1\n00:00:00,000 --> 00:00:01,000\nA bar moves across\n\n"
        "2\n00:00:01,000 --> 00:00:02,000\nand that is all\n")

def main(root):
    for sub in ("Music", "Pictures", "Videos"):
        os.makedirs(os.path.join(root, sub), exist_ok=True)
    wav(os.path.join(root, "Music", "Tone 440 Hz.wav"))
    png(os.path.join(root, "Pictures", "Gradient.png"))
    avi(os.path.join(root, "Videos", "Moving Bar.avi"))
    srt(os.path.join(root, "Videos", "Moving Bar.srt"))

if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else
         os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "samples"))
