#!/usr/bin/env python3
"""The processor table as linked into the image.

  cache_table_test.py --kit DIR --ld LD --objcopy OBJCOPY --work DIR [--image IMG]

Links the kit's wrapper.o with its image.ld and a placeholder payload, the
way the packer does, then reads cpu_cache_table from the linked ELF: for
each main ID below it runs the dispatcher's walk over the linked rows and
checks the row chosen, and it decodes every slot (a branch, or mov pc, lr)
and resolves it against the symbol table. With --image, the rows in a
packed boot image must be the same bytes (the table lies before the
payload, so its place does not depend on the kernel).
"""
import argparse
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "boot"))
import boot_images  # noqa: E402

ROW_WORDS = 5
ROWS = 19
MOV_PC_LR = 0xE1A0F00E

# Main ID -> the row that must serve it.
SELECTION = [
    (0x41069265, 5), (0x4107B362, 16), (0x410FB767, 17), (0x410FC075, 17),
    (0x413FC090, 17), (0x41807203, 2), (0x41009461, 4), (0x41007401, 3),
    (0x66015261, 12), (0x4401A103, 7), (0x6901B119, 8), (0x56251311, 11),
    (0x41129200, 13), (0x41007100, 1), (0x00000000, 18),
    # Processors that the boot tests run on.
    (0x41059461, 4),   # ARM946
    (0x4106A262, 15),  # ARM1026
    (0x69054117, 14),  # PXA270
    (0x4107B366, 16),  # ARM1136 r1
    (0x410FC090, 17),  # Cortex-A9
]

R = "return"
# Row -> (on, off, flush).
METHODS = [
    (R, R, R), (R, R, R),
    ("mmu_on_v4", "mmu_off_v4", R),
    ("mpu_on_v3", "mpu_off_v3", "flush_v3"),
    ("mpu_on_v4", "mpu_off_v4", "flush_mpu_v4"),
    ("mmu_on_v4", "mmu_off_v4", "flush_v5tej"),
    (R, R, R),
    ("mmu_on_v4", "mmu_off_v4", "flush_v4"),
    ("mmu_on_v4", "mmu_off_v4", "flush_v4"),
    ("mmu_on_v4", "mmu_off_v4", "flush_v4"),
    ("mmu_on_v4", "mmu_off_v4", "flush_v5tej"),
    ("mmu_on_v4", "mmu_off_v4", "flush_v5tej"),
    ("mmu_on_fa526", "mmu_off_v4", "flush_fa526"),
    ("mmu_on_v4", "mmu_off_v4", "flush_v4"),
    ("mmu_on_v4", "mmu_off_v4", "flush_v4"),
    ("mmu_on_v4", "mmu_off_v4", "flush_v5tej"),
    ("mmu_on_v6", "mmu_off_v4", "flush_v6"),
    ("mmu_on_v7", "mmu_off_v7", "flush_v7"),
    (R, R, R),
]


class elf32:
    """Just enough of a little-endian ELF32 file: sections and symbols."""

    def __init__(self, data):
        if data[:4] != b"\x7fELF" or data[4] != 1 or data[5] != 1:
            raise ValueError("not a little-endian ELF32 file")
        self.data = data
        shoff, = struct.unpack_from("<I", data, 0x20)
        shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x2E)
        self.sections = [struct.unpack_from("<IIIIIIIIII", data, shoff + i * shentsize) for i in range(shnum)]
        self.symbols = {}
        for sh in self.sections:
            if sh[1] != 2:  # SHT_SYMTAB
                continue
            strtab = self.sections[sh[6]]
            for off in range(sh[4], sh[4] + sh[5], 16):
                name, value, size, info, _, shndx = struct.unpack_from("<IIIBBH", data, off)
                if name == 0 or shndx == 0:
                    continue
                end = data.index(b"\0", strtab[4] + name)
                self.symbols[data[strtab[4] + name:end].decode()] = (value, size, info & 0xF)

    def read(self, addr, length):
        for sh in self.sections:
            sh_type, sh_addr, sh_off, sh_size = sh[1], sh[3], sh[4], sh[5]
            if sh_type == 1 and sh_addr <= addr and addr + length <= sh_addr + sh_size:
                return self.data[sh_off + addr - sh_addr:sh_off + addr - sh_addr + length]
        raise ValueError("address %#x not in a loaded section" % addr)


def link_sample(kit, ld, objcopy, work):
    with open(boot_images.link_sample(kit, work, ld, objcopy), "rb") as f:
        return elf32(f.read())


def decode_slot(word, addr, by_addr):
    if word == MOV_PC_LR:
        return R
    if word >> 24 != 0xEA:
        return "not a branch or return: %#010x" % word
    offset = word & 0xFFFFFF
    if offset & 0x800000:
        offset -= 1 << 24
    target = (addr + 8 + offset * 4) & 0xFFFFFFFF
    return by_addr.get(target, "branch to %#x (no function there)" % target)


def main(argv):
    ap = argparse.ArgumentParser()
    ap.add_argument("--kit", required=True)
    ap.add_argument("--ld", required=True)
    ap.add_argument("--objcopy", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--image")
    a = ap.parse_args(argv)

    elf = link_sample(a.kit, a.ld, a.objcopy, a.work)
    faults = []
    table, size, _ = elf.symbols["cpu_cache_table"]
    if size != ROWS * ROW_WORDS * 4:
        faults.append("cpu_cache_table is %d bytes, want %d rows of 20" % (size, ROWS))
    raw = elf.read(table, ROWS * ROW_WORDS * 4)
    rows = [struct.unpack_from("<5I", raw, i * 20) for i in range(ROWS)]
    functions = {v: n for n, (v, _, kind) in elf.symbols.items() if kind == 2}  # STT_FUNC

    for midr, want in SELECTION:
        got = next((i for i, (value, mask, *_) in enumerate(rows) if ((value ^ midr) & mask) == 0), None)
        if got != want:
            faults.append("main ID %#010x selects row %d, want %d" % (midr, got, want))

    for i, (row, want) in enumerate(zip(rows, METHODS)):
        for slot, name in enumerate(("on", "off", "flush")):
            addr = table + i * 20 + 8 + slot * 4
            got = decode_slot(row[2 + slot], addr, functions)
            if got != want[slot]:
                faults.append("row %d %s slot: %s, want %s" % (i, name, got, want[slot]))
    if rows[-1][1] != 0:
        faults.append("the last row must match every main ID (mask %#x)" % rows[-1][1])
    if elf.symbols["dispatch_cache_op"][0] + elf.symbols["dispatch_cache_op"][1] != table:
        faults.append("cpu_cache_table must follow dispatch_cache_op directly")

    if a.image:
        with open(a.image, "rb") as f:
            f.seek(table)
            if f.read(len(raw)) != raw:
                faults.append("%s: cpu_cache_table differs from the linked kit's" % a.image)

    for f in faults:
        print("FAIL:", f)
    print("cpu_cache_table at %#x: %d rows, %d main IDs checked, %s"
          % (table, len(rows), len(SELECTION), "FAILED" if faults else "ok"))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
