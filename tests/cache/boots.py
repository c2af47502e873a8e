#!/usr/bin/env python3
"""Boots on every processor family QEMU emulates, and the hypervisor stub.

  boots.py --list
  boots.py --run NAME --images DIR --kimage K --fixtures DIR [--work DIR]

Each machine boots the same image through the entry fixture twice: loaded
at RAM + 0x10000 (caches on at once, then the image moves out of the
kernel's way) and at the start of RAM (caches deferred until after the
move). The test kernel must be entered with the registers of the hand-off,
MMU and data cache off, SCTLR.I as the on method left it (set: every row
booted here has an on method that sets it), the kernel intact, and, where
the row builds a page directory, the directory below the kernel as built:
the 256 MiB window from memory start cacheable, the rest uncached.

HYP cases (virt, virtualization=on): the kernel is entered in HYP with
HSCTLR = 0, with and without a move; the cache-hyp-call fixture calls the
stub from SVC mode (unknown call, set vectors, jump).

QEMU can run every family below from its first instruction with semihosting;
-kernel is not used (QEMU's own loader differs per board), the entry
fixture plays the boot loader everywhere.
"""
import argparse
import os
import struct
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "boot"))
import boot_images  # noqa: E402
import kirvo_boot as kb  # noqa: E402

SVC_MASKED, HYP_MASKED = 0x1D3, 0x1DA
MACHINE_NUMBER = 0x8E0
SCTLR_I = 0x1000
MOVE_GAP = 0x900
SECTION = 1 << 20
UNCACHED = 0xC12
CACHEABLE_V4, CACHEABLE_V7 = 0xC1E, 0xC0E
KERNEL = "kernel-small"


class machine:
    def __init__(self, name, board, cpu, ram_base, memory, row, directory):
        self.name, self.board, self.cpu = name, board, cpu
        self.ram_base, self.memory, self.row = ram_base, memory, row
        self.directory = directory   # cacheable entry value, or None (protection unit)


# name, QEMU machine, -cpu, RAM base, -m, cpu_cache_table row, cacheable entry
MACHINES = [
    machine("virt-a15", "virt", "cortex-a15", 0x40000000, "128M", 17, CACHEABLE_V7),
    machine("virt-a7", "virt", "cortex-a7", 0x40000000, "128M", 17, CACHEABLE_V7),
    machine("vexpress-a9", "vexpress-a9", "cortex-a9", 0x60000000, "128M", 17, CACHEABLE_V7),
    machine("realview-pb-a8", "realview-pb-a8", "cortex-a8", 0x0, "128M", 17, CACHEABLE_V7),
    machine("realview-eb-mpcore", "realview-eb-mpcore", "arm11mpcore", 0x0, "128M", 17, CACHEABLE_V7),
    machine("raspi0-arm1176", "raspi0", "arm1176", 0x0, "512M", 17, CACHEABLE_V7),
    machine("kzm-arm1136", "kzm", "arm1136", 0x80000000, "128M", 16, CACHEABLE_V4),
    machine("versatilepb-arm1136-r2", "versatilepb", "arm1136-r2", 0x0, "128M", 16, CACHEABLE_V4),
    machine("versatilepb-arm926", "versatilepb", "arm926", 0x0, "128M", 5, CACHEABLE_V4),
    machine("mainstone-pxa270", "mainstone", "pxa270", 0xA0000000, "64M", 14, CACHEABLE_V4),
    machine("versatilepb-pxa255", "versatilepb", "pxa255", 0x0, "128M", 14, CACHEABLE_V4),
    machine("collie-sa1110", "collie", "sa1110", 0xC0000000, "512M", 8, CACHEABLE_V4),
    machine("versatilepb-sa1100", "versatilepb", "sa1100", 0x0, "128M", 7, CACHEABLE_V4),
    machine("versatilepb-arm1026", "versatilepb", "arm1026", 0x0, "128M", 15, CACHEABLE_V4),
    machine("versatilepb-ti925t", "versatilepb", "ti925t", 0x0, "128M", 13, CACHEABLE_V4),
    machine("versatilepb-arm946", "versatilepb", "arm946", 0x0, "128M", 4, None),
]

LOADS = {
    "early": 0x10000,   # kernel below the image: caches on at once, then the move
    "deferred": 0x0,    # kernel just above the start-up code: caches after the move
}


def kernel_size(images):
    data = open(os.path.join(images, KERNEL + ".img"), "rb").read()
    tags, = struct.unpack_from("<I", data, boot_images.HEADER_TAG_TABLE)
    size_word, bss = struct.unpack_from("<2I", data, tags + 8)
    return struct.unpack_from("<I", data, size_word)[0], bss


def check_directory(result, m, kernel, running):
    """The dumped page directory: window cacheable, everything else uncached
    except the sections of the code that built it."""
    path = os.path.join(result.workdir, "pgdir.bin")
    if not os.path.exists(path):
        kb._fail(result, "no page directory dump")
    entries = struct.unpack("<4096I", open(path, "rb").read())
    lo = ((kernel - 0x4000) & ~0x3FFF) & ~0x3FFFF
    window = range(lo >> 20, min(4096, (lo >> 20) + 256))
    code = set()
    for addr in running:
        code |= {addr >> 20, min(4095, (addr >> 20) + 1)}
    for i, e in enumerate(entries):
        want = (i << 20) | (m.directory if i in window or i in code else UNCACHED)
        if e != want:
            kb._fail(result, "page directory entry %#x = %#010x, expected %#010x" % (i, e, want))


def boot_case(m, load, images):
    def run():
        size, bss = kernel_size(images)
        image_addr = m.ram_base + LOADS[load]
        kernel = (m.ram_base & 0xF8000000) + kb.KERNEL_TEXT_OFFSET
        args = ("pgdir=pgdir.bin",) if m.directory else ()
        case = kb.BootCase(name="cache-%s-%s" % (m.name, load), image=os.path.join(images, KERNEL + ".img"),
                           machine=m.board, machine_opts=("dtb-randomness=off",) if m.board == "virt" else (),
                           cpu=m.cpu, memory=m.memory, ram_base=m.ram_base, load="fixture",
                           image_addr=image_addr, entry_cpsr=SVC_MASKED, r1=MACHINE_NUMBER,
                           r2="atags", kernel_args=args)
        result = kb.run_case(case)
        rep = kb.check_boot(result, size=size, bss=bss)
        if not int(rep["sctlr"], 16) & SCTLR_I:
            kb._fail(result, "SCTLR.I clear at the kernel; row %d's on method sets it" % m.row)
        if m.directory:
            moved_to = (kernel + size + MOVE_GAP) & ~0xFF
            check_directory(result, m, kernel, (image_addr, moved_to))
    return run


def hyp_boot_case(cpu, image_offset, images):
    def run():
        size, bss = kernel_size(images)
        ram = 0x40000000
        case = kb.BootCase(name="cache-hyp-%s-%x" % (cpu, image_offset), image=os.path.join(images, KERNEL + ".img"),
                           machine_opts=("dtb-randomness=off", "virtualization=on"), cpu=cpu, load="fixture",
                           image_addr=ram + image_offset, entry_cpsr=HYP_MASKED, r1=MACHINE_NUMBER, r2=0)
        result = kb.run_case(case)
        rep = kb.check_boot(result, size=size, bss=bss)
        if int(rep["hsctlr"], 16) != 0:
            kb._fail(result, "HSCTLR = %s at the kernel, expected 0" % rep["hsctlr"])
    return run


HYP_CALL_LINES = [
    "KIRVO-HYPCALL prepare mode=0000001a hvbar=ok hsctlr=00000000",
    "KIRVO-HYPCALL unknown r0=0badca11 kept=ok",
    "KIRVO-HYPCALL set-vectors r0=00000000 r1=ok landed=ok",
    "KIRVO-HYPCALL jump mode=0000001a",
]


def hyp_call_case(cpu, fixtures):
    def run():
        binary = os.path.join(fixtures, "cache-hyp-call.bin")
        addr = 0x41000000   # clear of the device tree QEMU puts at the start of RAM
        argv = [os.environ.get("KIRVO_QEMU", "qemu-system-arm"), "-M", "virt,virtualization=on", "-cpu", cpu,
                "-m", "128M", "-nodefaults", "-display", "none",
                "-device", "loader,file=%s,addr=%#x,force-raw=on" % (binary, addr),
                "-device", "loader,addr=%#x,cpu-num=0" % addr,
                "-semihosting-config", "enable=on,target=native"]
        try:
            p = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=30)
        except subprocess.TimeoutExpired as e:
            out = e.stdout or b""
            raise kb.BootFailure("hyp-call fixture hung:\n%s" % (
                out.decode("utf-8", "replace") if isinstance(out, bytes) else out))
        lines = [l for l in p.stdout.splitlines() if l.startswith("KIRVO-HYPCALL")]
        if lines != HYP_CALL_LINES or p.returncode != 0:
            raise kb.BootFailure("hyp-call fixture on %s: exit %d, output:\n%s\nexpected:\n%s" % (
                cpu, p.returncode, p.stdout, "\n".join(HYP_CALL_LINES)))
    return run


def cases(images, fixtures):
    table = {}
    for m in MACHINES:
        for load in LOADS:
            table["%s-%s" % (m.name, load)] = boot_case(m, load, images)
    for cpu in ("cortex-a15", "cortex-a7"):
        c = cpu.replace("cortex-", "")
        table["hyp-%s-stays" % c] = hyp_boot_case(cpu, 0x4000000, images)   # far above the kernel
        table["hyp-%s-moved" % c] = hyp_boot_case(cpu, 0x10000, images)     # over the kernel: moves
        table["hyp-call-%s" % c] = hyp_call_case(cpu, fixtures)
    return table


def main(argv):
    ap = argparse.ArgumentParser()
    ap.add_argument("--list", action="store_true")
    ap.add_argument("--run")
    ap.add_argument("--images")
    ap.add_argument("--kimage")
    ap.add_argument("--fixtures")
    ap.add_argument("--work")
    a = ap.parse_args(argv)
    table = cases(a.images, a.fixtures)
    if a.list:
        print(";".join(table))
        return 0
    test = table.get(a.run)
    if test is None:
        print("unknown case %r" % a.run, file=sys.stderr)
        return 2
    kb.configure(kimage=a.kimage, fixture=os.path.join(a.fixtures, "entry-fixture.bin"), work=a.work)
    try:
        test()
    except kb.BootFailure as e:
        print(e, file=sys.stderr)
        return 1
    print("%s: ok" % a.run)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
