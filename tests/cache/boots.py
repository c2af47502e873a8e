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
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "boot"))
import boot_images  # noqa: E402
import kirvo_boot as kb  # noqa: E402
from families import LOADS, MACHINES, kernel_image  # noqa: E402

SCTLR_I = 0x1000
SECTION = 1 << 20
UNCACHED = 0xC12


def kernel_size(images):
    return boot_images.kernel_size(kernel_image(images))


def pattern_fill(images, image_addr, kernel):
    """The free RAM the image and its copy use, for the fixture's pattern."""
    layout = boot_images.read_layout(os.path.join(images, "layout.txt"))
    return boot_images.free_ram(kernel_image(images), layout["overlap_check"], image_addr, kernel)


def check_directory(result, m, kernel, running):
    """The dumped page directory: window cacheable, everything else uncached
    except the sections of the code that built it."""
    path = os.path.join(result.workdir, "pgdir.bin")
    if not os.path.exists(path):
        kb.fail(result, "no page directory dump")
    entries = struct.unpack("<4096I", open(path, "rb").read())
    lo = ((kernel - 0x4000) & ~0x3FFF) & ~0x3FFFF
    window = range(lo >> 20, min(4096, (lo >> 20) + 256))
    code = set()
    for addr in running:
        code |= {addr >> 20, min(4095, (addr >> 20) + 1)}
    for i, e in enumerate(entries):
        want = (i << 20) | (m.directory if i in window or i in code else UNCACHED)
        if e != want:
            kb.fail(result, "page directory entry %#x = %#010x, expected %#010x" % (i, e, want))


def boot_case(m, load):
    def run(ctx):
        size, bss = kernel_size(ctx.images)
        image_addr = m.ram_base + LOADS[load]
        kernel = kb.kernel_address(m.ram_base)
        args = ("pgdir=pgdir.bin",) if m.directory else ()
        case = m.case("cache-%s-%s" % (m.name, load), ctx.images, image_addr, entry_cpsr=kb.SVC_MASKED,
                      r1=kb.MACHINE_NUMBER, r2="atags", kernel_args=args,
                      fill=pattern_fill(ctx.images, image_addr, kernel))
        result = kb.run_case(case)
        rep = kb.check_boot(result, size=size, bss=bss)
        if not int(rep["sctlr"], 16) & SCTLR_I:
            kb.fail(result, "SCTLR.I clear at the kernel; row %d's on method sets it" % m.row)
        if m.directory:
            moved_to = kb.move_destination(kernel, size)
            check_directory(result, m, kernel, (image_addr, moved_to))
    return run


def hyp_boot_case(cpu, image_offset):
    def run(ctx):
        size, bss = kernel_size(ctx.images)
        ram = 0x40000000
        case = kb.BootCase(name="cache-hyp-%s-%x" % (cpu, image_offset), image=kernel_image(ctx.images),
                           machine_opts=("dtb-randomness=off", "virtualization=on"), cpu=cpu, load="fixture",
                           image_addr=ram + image_offset, entry_cpsr=kb.HYP_MASKED, r1=kb.MACHINE_NUMBER, r2=0,
                           fill=pattern_fill(ctx.images, ram + image_offset, kb.kernel_address(ram)))
        result = kb.run_case(case)
        rep = kb.check_boot(result, size=size, bss=bss)
        if int(rep["hsctlr"], 16) != 0:
            kb.fail(result, "HSCTLR = %s at the kernel, expected 0" % rep["hsctlr"])
    return run


HYP_CALL_LINES = [
    "KIRVO-HYPCALL prepare mode=0000001a hvbar=ok hsctlr=00000000",
    "KIRVO-HYPCALL unknown r0=0badca11 kept=ok",
    "KIRVO-HYPCALL set-vectors r0=00000000 r1=ok landed=ok",
    "KIRVO-HYPCALL jump mode=0000001a",
]


def hyp_call_case(cpu):
    def run(ctx):
        # Entered in HYP at its first byte, clear of the device tree QEMU
        # puts at the start of RAM.
        case = kb.BootCase(name="cache-hyp-call-%s" % cpu, image=os.path.join(ctx.fixtures, "cache-hyp-call.bin"),
                           machine_opts=("virtualization=on",), cpu=cpu, load="raw", image_addr=0x41000000,
                           inspect=False, timeout=30)
        result = kb.run_case(case)
        if result.timed_out:
            kb.fail(result, "the hyp-call fixture hung")
        lines = [l for l in result.output.splitlines() if l.startswith("KIRVO-HYPCALL")]
        if lines != HYP_CALL_LINES or result.exit_code != 0:
            kb.fail(result, "hyp-call fixture on %s: expected exit 0 and\n%s" % (cpu, "\n".join(HYP_CALL_LINES)))
    return run


def cases():
    table = {}
    for m in MACHINES:
        for load in LOADS:
            table["%s-%s" % (m.name, load)] = boot_case(m, load)
    for cpu in ("cortex-a15", "cortex-a7"):
        c = cpu.replace("cortex-", "")
        table["hyp-%s-stays" % c] = hyp_boot_case(cpu, 0x4000000)   # far above the kernel
        table["hyp-%s-moved" % c] = hyp_boot_case(cpu, 0x10000)     # over the kernel: moves
        table["hyp-call-%s" % c] = hyp_call_case(cpu)
    return table


if __name__ == "__main__":
    sys.exit(kb.run_case_table(cases(), sys.argv[1:]))
