#!/usr/bin/env python3
"""Build steps of the test kernel.

  kernel_tool.py pad SIZE OUT       deterministic incompressible bytes
  kernel_tool.py fill SIZE OUT FILE...
                                    the files one after another, cut at SIZE
                                    (real code and data that packs like a
                                    kernel)
  kernel_tool.py seal ELF RAW_OUT   embed the image checksum into ELF (in
                                    place, through a temporary file) and
                                    write the raw image

The checksum is the pair of Fletcher-style sums that kernel_main.cpp
computes: over the image's 32-bit little-endian words up to the two
checksum words that end the image, a = sum of words, b = sum of the
running values of a, both modulo 2**32.
"""
import hashlib
import itertools
import os
import struct
import sys

PT_LOAD = 1
MASK = 0xFFFFFFFF


def pad_bytes(size):
    return hashlib.shake_256(b"kirvo test kernel padding").digest(size)


def fill_bytes(size, paths):
    data = bytearray()
    for path in paths:
        if len(data) >= size:
            break
        with open(path, "rb") as f:
            data += f.read(size - len(data))
    if len(data) < size:
        raise SystemExit("fill: the files give %d bytes, %d wanted" % (len(data), size))
    return bytes(data)


def checksum(image):
    words = struct.unpack("<%dI" % (len(image) // 4), image)
    return sum(words) & MASK, sum(itertools.accumulate(words)) & MASK


def load_segment(elf):
    if elf[:4] != b"\x7fELF" or elf[4] != 1 or elf[5] != 1:
        raise SystemExit("seal: not a 32-bit little-endian ELF")
    phoff, = struct.unpack_from("<I", elf, 0x1C)
    phentsize, phnum = struct.unpack_from("<HH", elf, 0x2A)
    loads = []
    for i in range(phnum):
        p_type, p_offset, p_vaddr, _, p_filesz, p_memsz = struct.unpack_from("<6I", elf, phoff + i * phentsize)
        if p_type == PT_LOAD:
            loads.append((p_offset, p_vaddr, p_filesz, p_memsz))
    if len(loads) != 1 or loads[0][1] != 0 or loads[0][2] % 4:
        raise SystemExit("seal: expected one loadable segment at 0 of whole words, got %r" % loads)
    return loads[0]


def write_atomic(path, data):
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def seal(elf_path, raw_path):
    elf = bytearray(open(elf_path, "rb").read())
    offset, _, filesz, _ = load_segment(elf)
    image = bytes(elf[offset:offset + filesz])
    if image[-8:] != bytes(8) and checksum(image[:-8]) != struct.unpack("<II", image[-8:]):
        raise SystemExit("seal: the last two words are not checksum words")
    sums = checksum(image[:-8])
    struct.pack_into("<II", elf, offset + filesz - 8, *sums)
    write_atomic(elf_path, bytes(elf))
    write_atomic(raw_path, bytes(elf[offset:offset + filesz]))


def main(argv):
    if len(argv) == 4 and argv[1] == "pad":
        write_atomic(argv[3], pad_bytes(int(argv[2], 0)))
    elif len(argv) >= 5 and argv[1] == "fill":
        write_atomic(argv[3], fill_bytes(int(argv[2], 0), argv[4:]))
    elif len(argv) == 4 and argv[1] == "seal":
        seal(argv[2], argv[3])
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
