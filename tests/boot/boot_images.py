#!/usr/bin/env python3
"""Packs the boot tests' images (build step) and knows their layout.

  boot_images.py --kimage K --kit DIR --kernels DIR --out DIR

writes into --out, each only when older than its inputs, always through a
temporary file and a rename:
  <kernel>.img           kimage pack of tests/kernel's <kernel>.elf
  corrupt-<kind>.img     kernel-small.img with its payload damaged (CORRUPTIONS)
  layout.txt             offsets of the start-up road's routines and of the
                         hand-over entry (from the kit)
  kernel-small-damaged.bin  the raw test kernel with one byte changed (the
                         rig's own check: its checksum must catch it)
"""
import argparse
import os
import struct
import subprocess
import sys
import zlib

import kirvo_boot

KERNELS = ("kernel-small", "kernel-tiny", "kernel-big", "kernel-16m")
XZ_MAGIC = b"\xfd7zXZ\x00"
HEADER_TAG_TABLE = 0x38
WRAPPER_TEXT_START = 0x1000   # .text, with the start-up road first
LAYOUT_SYMBOLS = ("wrapper_entry", "overlap_check", "fix_pointers_and_clear_bss")
# Routines past the start-up road: their offsets come from a link.
LINKED_SYMBOLS = ("enter_boot_wrapper", "_data_end", "_arena_top")


def read_varint(buf, pos):
    value = shift = 0
    while True:
        b = buf[pos]
        pos += 1
        value |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            return value, pos


class payload_layout:
    """Where the XZ stream's parts lie in an image (file offsets)."""

    def __init__(self, image):
        tags, = struct.unpack_from("<I", image, HEADER_TAG_TABLE)
        self.size_word = struct.unpack_from("<I", image, tags + 8)[0]
        footer = self.size_word - 12
        if image[footer + 10:footer + 12] != b"YZ":
            raise ValueError("no XZ stream footer before the size word")
        backward, = struct.unpack_from("<I", image, footer + 4)
        self.index = footer - (backward + 1) * 4
        pos = self.index + 1
        records, pos = read_varint(image, pos)
        unpadded, pos = read_varint(image, pos)
        if records != 1:
            raise ValueError("expected one block")
        self.block = self.index - ((unpadded + 3) & ~3)
        self.start = self.block - 12
        if image[self.start:self.start + 6] != XZ_MAGIC:
            raise ValueError("no XZ stream header where the index says")
        self.block_header_size = (image[self.block] + 1) * 4
        self.data = self.block + self.block_header_size
        self.check = self.index - 4
        self.data_end = self.block + unpadded - 4


def kernel_size(image_path):
    """The packed kernel's unpacked size and bss size, from the image's tag table."""
    data = open(image_path, "rb").read()
    tags, = struct.unpack_from("<I", data, HEADER_TAG_TABLE)
    size_word, bss = struct.unpack_from("<2I", data, tags + 8)
    return struct.unpack_from("<I", data, size_word)[0], bss


PE_SIZE_OF_IMAGE = 0x90   # file offset of SizeOfImage: the image's extent, to the end of its work arena


def free_ram(image_path, overlap_check, image_addr, moved_kernel=None):
    """(start, end) of the RAM an image loaded at image_addr uses beyond its
    file (zero-initialised data, stack, work arena) and, when it moves out of
    the way of a kernel at moved_kernel, its copy's extent too: a boot
    loader leaves that memory as it was, not zeroed as QEMU's RAM is."""
    file_len = os.path.getsize(image_path)
    with open(image_path, "rb") as f:
        extent, = struct.unpack_from("<I", f.read(PE_SIZE_OF_IMAGE + 4), PE_SIZE_OF_IMAGE)
    end = image_addr + extent
    if moved_kernel is not None:
        size, _ = kernel_size(image_path)
        source_off = ((image_addr + overlap_check) & ~31) - image_addr
        end = max(end, kirvo_boot.move_destination(moved_kernel, size) + extent - source_off)
    return image_addr + file_len, (end + 3) & ~3


def corrupt_data_middle(image, p):
    image[(p.data + p.data_end) // 2] ^= 0x55


def corrupt_chunk_control(image, p):
    image[p.data] = 0x03          # no LZMA2 chunk type has this control byte


def corrupt_check(image, p):
    image[p.check] ^= 0xFF


def corrupt_magic(image, p):
    image[p.start:p.start + 6] = b"KIRVO!"


def corrupt_stream_flags(image, p):
    # A reserved stream-flags bit set, with a matching header CRC: a sound
    # header announcing settings this decoder does not know.
    flags = b"\x01\x01"
    image[p.start + 6:p.start + 8] = flags
    struct.pack_into("<I", image, p.start + 8, zlib.crc32(flags))


# name -> (damage, message the boot wrapper halts with)
CORRUPTIONS = {
    "data": (corrupt_data_middle, "XZ-compressed data is corrupt"),
    "chunk": (corrupt_chunk_control, "XZ-compressed data is corrupt"),
    "crc": (corrupt_check, "XZ-compressed data is corrupt"),
    "magic": (corrupt_magic, "Input is not in the XZ format (wrong magic bytes)"),
    "flags": (corrupt_stream_flags,
                   "Input was encoded with settings that are not supported by this XZ decoder"),
}


def write_atomic(path, data):
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def stale(output, inputs):
    if not os.path.exists(output):
        return True
    t = os.path.getmtime(output)
    return any(os.path.getmtime(i) > t for i in inputs)


def read_layout(path):
    layout = {}
    with open(path) as f:
        for line in f:
            k, v = line.split()
            layout[k] = int(v, 0)
    return layout


def kit_layout(kit):
    nm = os.environ.get("KIRVO_TARGET_NM", "arm-none-eabi-nm")
    out = subprocess.run([nm, os.path.join(kit, "wrapper.o")], capture_output=True, text=True, check=True).stdout
    found = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[2] in LAYOUT_SYMBOLS:
            found[parts[2]] = int(parts[0], 16)
    if found.get("wrapper_entry") != 0 or set(found) != set(LAYOUT_SYMBOLS):
        raise SystemExit("boot_images: the kit's start-up road symbols are not as expected: %r" % found)
    return {k: WRAPPER_TEXT_START + v for k, v in found.items()}


def link_sample(kit, work, ld=None, objcopy=None):
    """Links the kit's wrapper.o with its image.ld and a placeholder payload,
    the way the packer links it, and returns the linked ELF's path."""
    ld = ld or os.environ.get("KIRVO_TARGET_LD", "arm-none-eabi-ld")
    objcopy = objcopy or os.environ.get("KIRVO_TARGET_OBJCOPY", "arm-none-eabi-objcopy")
    os.makedirs(work, exist_ok=True)
    with open(os.path.join(work, "payload.bin"), "wb") as f:
        f.write(bytes(256))  # stands in for the XZ stream and its size word
    subprocess.run([objcopy, "-I", "binary", "-O", "elf32-littlearm", "-B", "arm",
                    "--rename-section", ".data=.payload,alloc,load,readonly,data,contents",
                    "payload.bin", "payload.o"], cwd=work, check=True)
    elf = os.path.join(work, "sample.elf")
    subprocess.run([ld, "-T", os.path.join(kit, "image.ld"), "--gc-sections", "--defsym=KERNEL_BSS_SIZE=0", "-o", elf,
                    os.path.join(kit, "wrapper.o"), os.path.join(work, "payload.o")], check=True)
    return elf


def linked_layout(kit, work):
    """Image offsets of LINKED_SYMBOLS, from the kit linked with a
    placeholder payload: the code lies before the payload, so they do not
    depend on the kernel (_data_end and _arena_top do, by the same amount:
    only their distance, the RAM used past the file, is the image's)."""
    nm = os.environ.get("KIRVO_TARGET_NM", "arm-none-eabi-nm")
    elf = link_sample(kit, work)
    out = subprocess.run([nm, elf], capture_output=True, text=True, check=True).stdout
    found = {p[2]: int(p[0], 16) for p in map(str.split, out.splitlines()) if len(p) == 3 and p[2] in LINKED_SYMBOLS}
    if set(found) != set(LINKED_SYMBOLS):
        raise SystemExit("boot_images: the linked kit lacks %s" % sorted(set(LINKED_SYMBOLS) - set(found)))
    return found


def main(argv):
    ap = argparse.ArgumentParser()
    ap.add_argument("--kimage", required=True)
    ap.add_argument("--kit", required=True)
    ap.add_argument("--kernels", required=True)
    ap.add_argument("--out", required=True)
    a = ap.parse_args(argv)
    os.makedirs(a.out, exist_ok=True)
    tools = [a.kimage, os.path.join(a.kit, "wrapper.o"), os.path.join(a.kit, "image.ld")]

    layout_path = os.path.join(a.out, "layout.txt")
    if stale(layout_path, tools[1:] + [__file__]):
        layout = dict(kit_layout(a.kit), **linked_layout(a.kit, os.path.join(a.out, "sample-link")))
        text = "".join("%s %#x\n" % kv for kv in sorted(layout.items()))
        write_atomic(layout_path, text.encode())

    for k in KERNELS:
        elf = os.path.join(a.kernels, k + ".elf")
        img = os.path.join(a.out, k + ".img")
        if stale(img, tools + [elf]):
            print("boot_images: packing %s" % os.path.basename(img), flush=True)
            if subprocess.run([a.kimage, "pack", "--quiet", "--kit", a.kit, "--kernel", elf, "-o", img]).returncode:
                raise SystemExit("boot_images: kimage pack refused %s" % elf)

    raw = os.path.join(a.kernels, "kernel-small.bin")
    damaged = os.path.join(a.out, "kernel-small-damaged.bin")
    if stale(damaged, [raw, __file__]):
        kernel = bytearray(open(raw, "rb").read())
        kernel[len(kernel) // 2] ^= 0x01
        write_atomic(damaged, bytes(kernel))

    base = os.path.join(a.out, "kernel-small.img")
    for name, (damage, _) in CORRUPTIONS.items():
        out = os.path.join(a.out, "corrupt-%s.img" % name)
        if stale(out, [base, __file__]):
            image = bytearray(open(base, "rb").read())
            damage(image, payload_layout(image))
            write_atomic(out, bytes(image))


if __name__ == "__main__":
    main(sys.argv[1:])
