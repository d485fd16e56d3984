#!/usr/bin/env python3
"""Writes a deflated build archive of about SIZE_MIB MiB shaped like a game build: thousands of
small scripts, configuration files and icons, a few hundred textures, an executable and large packed
asset files, with text-like, half-compressible and incompressible data.

    make_build_zip.py OUT.zip SIZE_MIB [SEED]
"""
import os
import random
import sys
import zipfile

out, size_mib = sys.argv[1], int(sys.argv[2])
rng = random.Random(int(sys.argv[3]) if len(sys.argv) > 3 else 7)
target = size_mib << 20
scale = size_mib / 512

# One pool of word text; files take slices of it (deflate sees only 32 KiB back, so the shared
# pool does not make the files compress better than real text would).
letters = b"abcdefghijklmnopqrstuvwxyz"
words = [bytes(rng.choice(letters) for _ in range(rng.randint(2, 10))) for _ in range(6000)]
lines = []
for _ in range(60000):
    line = b" ".join(rng.choices(words, k=rng.randint(3, 14)))
    lines.append(b"    " * rng.randint(0, 3) + line + (b" = %d;" % rng.randint(0, 99999)))
text_pool = b"\n".join(lines)
# Sixteen byte values out of 256: about half compressible, like textures or sound.
half_table = bytes((b & 0x0F) * 17 for b in range(256))


def text(n):
    at = rng.randrange(0, len(text_pool) - n)
    return text_pool[at:at + n]


def half(n):
    return os.urandom(n).translate(half_table)


def noise(n):
    return os.urandom(n)


def count(n):
    return max(1, round(n * scale))


with zipfile.ZipFile(out, "w", compression=zipfile.ZIP_DEFLATED, compresslevel=6) as z:
    def add(name, data, mode=0o644):
        info = zipfile.ZipInfo(name, date_time=(2024, 5, 1, 12, 0, 0))
        info.compress_type = zipfile.ZIP_DEFLATED
        info.create_system = 3
        info.external_attr = (0o100000 | mode) << 16
        z.writestr(info, data)

    add("Varnhold.exe", b"#!/bin/sh\necho varnhold\n" + half(6 << 20), 0o755)
    for i in range(count(3000)):
        add(f"scripts/m{i % 40:02}/s{i:04}.lua", text(rng.randint(1 << 10, 48 << 10)))
    for i in range(count(400)):
        add(f"config/c{i % 8}/k{i:04}.json", text(rng.randint(200, 6 << 10)))
    for i in range(count(1500)):
        n = rng.randint(2 << 10, 128 << 10)
        add(f"ui/icons/i{i % 30:02}/icon{i:04}.png", noise(n) if i % 3 == 0 else half(n))
    for i in range(count(200)):
        add(f"data/textures/t{i % 10}/tex{i:03}.dds", half(rng.randint(256 << 10, 4 << 20)))
    i = 0
    while z.fp.tell() < target - (1 << 20):
        left = target - z.fp.tell()
        add(f"data/pak{i:02}.pak", noise(min(left, rng.randint(16 << 20, 64 << 20))))
        i += 1
