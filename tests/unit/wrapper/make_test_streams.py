#!/usr/bin/env python3
"""Writes the unit tests' payload and its XZ streams into a directory.

payload.bin      about 600 KiB: A32-like words (BL instructions for the
                 branch converter), text and incompressible runs, so that the
                 stream has several LZMA2 chunks and both chunk kinds
good.xz          as the packer makes it: CRC32 check, ARM branch converter,
                 LZMA2 preset 9e with a 32 MiB dictionary
crc64.xz         the same with a CRC64 check (not supported by the decoder)
sha256.xz        the same with a SHA-256 check (not supported either)
x86.xz           CRC32, but the x86 branch converter (not built in)
"""
import os
import random
import subprocess
import sys


def payload():
    rng = random.Random(20261227)
    out = bytearray()
    text = b"The quick brown fox jumps over the lazy dog. " * 8
    while len(out) < 600_000:
        kind = rng.randrange(4)
        if kind == 0:  # A32 code: BL with varied offsets among data words
            for _ in range(rng.randrange(64, 512)):
                if rng.randrange(3) == 0:
                    word = 0xEB000000 | rng.randrange(1 << 24)
                else:
                    word = 0xE1A00000 | rng.randrange(1 << 16)
                out += word.to_bytes(4, "little")
        elif kind == 1:
            out += text[: rng.randrange(16, len(text))]
        elif kind == 2:  # incompressible: stored as uncompressed chunks
            out += rng.randbytes(rng.randrange(1024, 20000))
        else:
            out += bytes(rng.randrange(1, 4096))
    return bytes(out)


def compress(data, check, converter="--arm"):
    args = ["xz", "--format=xz", f"--check={check}", converter,
            "--lzma2=preset=9e,dict=32MiB", "--stdout", "--quiet", "-"]
    return subprocess.run(args, input=data, stdout=subprocess.PIPE, check=True).stdout


def write(path, data):
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def main():
    out_dir = sys.argv[1]
    os.makedirs(out_dir, exist_ok=True)
    data = payload()
    write(os.path.join(out_dir, "payload.bin"), data)
    for name, check in (("good", "crc32"), ("crc64", "crc64"), ("sha256", "sha256")):
        write(os.path.join(out_dir, name + ".xz"), compress(data, check))
    write(os.path.join(out_dir, "x86.xz"), compress(data[:4096], "crc32", "--x86"))


if __name__ == "__main__":
    main()
