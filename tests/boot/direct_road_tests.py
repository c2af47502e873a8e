#!/usr/bin/env python3
"""Boot tests of the direct road: the image entered at its first byte by
QEMU's own loader or by the entry fixture, on virt with cortex-a15 and
cortex-a7. Each case is one ctest test (registered by CMakeLists.txt from
--list).

  direct_road_tests.py --list
  direct_road_tests.py --run NAME --images DIR --kimage K --fixtures DIR [--work DIR]
"""
import dataclasses
import hashlib
import os
import re
import struct
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import boot_images  # noqa: E402
import kirvo_boot as kb  # noqa: E402
from boot_context import CPUS, context, move_probe, moved  # noqa: E402

RAM = 0x40000000
KERNEL = RAM + kb.KERNEL_TEXT_OFFSET
FAR_ABOVE = RAM + 0x4000000      # same 128 MiB window, far past any small kernel
SVC_MASKED, SYS_OPEN, USR_OPEN, HYP_MASKED = kb.SVC_MASKED, kb.SYS_OPEN, kb.USR_OPEN, kb.HYP_MASKED
FIQ_MASKED = 0x1D1
FDT_MAGIC = 0xD00DFEED


def free_ram_fill(ctx, kernel, image_addr, kernel_at=None):
    """The fixture's pattern fill for an image (kernel_at: the kernel
    address when the image moves, else None)."""
    return boot_images.free_ram(ctx.image(kernel), ctx.layout["overlap_check"], image_addr, kernel_at)


def boot(ctx, name, kernel, expect_move, **fields):
    case = kb.BootCase(name=name, image=ctx.image(kernel), **fields)
    image_addr = case.image_addr if case.load == "fixture" else case.ram_base + kb.QEMU_KERNEL_LOAD_OFFSET
    arg, want = move_probe(ctx, kernel, image_addr, case.ram_base)
    case.kernel_args = tuple(case.kernel_args) + (arg,)
    if case.load == "fixture":
        case.fill = free_ram_fill(ctx, kernel, image_addr, kb.kernel_address(case.ram_base) if expect_move else None)
    result = kb.run_case(case)
    size, bss = ctx.kernel_size(kernel)
    kb.check_boot(result, size=size, bss=bss)
    if moved(result, want) != expect_move:
        kb.fail(result, "the image %s, expected it %s" % (
            "moved" if not expect_move else "did not move", "to move" if expect_move else "to stay"))


# The memory-start check on a real boot: the tree's only memory region
# starts above the 128 MiB guess and off a 2 MiB boundary, so the kernel
# goes to the region base rounded up to 2 MiB, + 0x8000; that lies beyond
# the image's work arena, so the image stays where it is.
MEMORY_TREE_FILE = "boot-memory-above-guess.dtb"   # built into the images directory
MEMORY_TREE = RAM + 0x4000000
MEMORY_KERNEL = 0x48200000 + kb.KERNEL_TEXT_OFFSET


def memory_above_guess(ctx, name):
    image_addr = RAM + kb.QEMU_KERNEL_LOAD_OFFSET
    arg, want = move_probe(ctx, "kernel-small", image_addr, RAM, kernel_at=MEMORY_KERNEL)
    case = kb.BootCase(name=name, image=ctx.image("kernel-small"), memory="512M", kernel_args=(arg,),
                       loads=((os.path.join(ctx.images, MEMORY_TREE_FILE), MEMORY_TREE),),
                       fill=free_ram_fill(ctx, "kernel-small", image_addr),
                       **fixture("cortex-a15", image_addr, SVC_MASKED, r2=MEMORY_TREE))
    result = kb.run_case(case)
    size, bss = ctx.kernel_size("kernel-small")
    kb.check_boot(result, size=size, bss=bss, addr=MEMORY_KERNEL, atr2=kb.FDT_MAGIC_LE_WORD)
    if moved(result, want):
        kb.fail(result, "the image moved, though the kernel lies beyond its work arena")


def loader_tree(ctx, name):
    """The tree QEMU's loader hands over at r2, dumped by the kernel and
    read back with libfdt: the appended command line and the machine's
    memory are in it."""
    args = "kirvo direct road tree"
    case = kb.BootCase(name=name, image=ctx.image("kernel-small"), kernel_args=("dtb=tree.dtb",),
                       qemu_args=("-append", args))
    result = kb.run_case(case)
    size, bss = ctx.kernel_size("kernel-small")
    kb.check_boot(result, size=size, bss=bss)
    fdt = kb.read_tree(os.path.join(result.workdir, "tree.dtb"))
    chosen = kb.tree_properties(fdt, "/chosen")
    if chosen.get("bootargs") != args.encode() + b"\0":
        kb.fail(result, "/chosen bootargs is %r, not the appended %r" % (chosen.get("bootargs"), args))
    memory = kb.tree_properties(fdt, "/memory@%x" % RAM)
    if struct.unpack(">2Q", memory.get("reg", b"")[:16]) != (RAM, kb.ram_size(case)):
        kb.fail(result, "the tree's memory is %r, not the machine's" % memory.get("reg"))


# uefi-dump: a UEFI hand-off as the EFI stub leaves one, laid out in RAM
# by the test, at the addresses tests/dts/uefi_handoff.dts names. The
# system table lies in a runtime region mapped at 0x20000000 and points to
# its tables by virtual addresses, as after SetVirtualAddressMap.
UEFI_TREE_FILE = "uefi-handoff.dtb"
UEFI_TREE, UEFI_MAP, UEFI_SYSTAB = RAM + 0x6000000, RAM + 0x6010000, RAM + 0x6020000
UEFI_VIRT = 0x20000000
UEFI_TABLES = RAM + 0x6021000          # a loader-data page of tables
UEFI_CPU_STATE = UEFI_TABLES + 0xFF0   # at the page's end: the dump must stop there
UEFI_OUTSIDE = RAM + 0x7000000         # in no region of the map
WB = 0xF
UEFI_DESCRIPTORS = (
    kb.memory_descriptor(kb.EFI_CONVENTIONAL, RAM, 0, 0x6000, WB),
    kb.memory_descriptor(kb.EFI_LOADER_DATA, UEFI_TREE, 0, 0x20, WB),
    kb.memory_descriptor(kb.EFI_RUNTIME_SERVICES_DATA, UEFI_SYSTAB, UEFI_VIRT, 1, WB | kb.EFI_MEMORY_RUNTIME),
    kb.memory_descriptor(kb.EFI_LOADER_DATA, UEFI_TABLES, 0, 1, WB),
)
UEFI_DESC_SIZE = 0x30
OTHER_GUID = "0a1b2c3d-4e5f-4061-8273-8495a6b7c8d9"


def uefi_layout(tree):
    """(blob at UEFI_MAP, the tables as (guid, pointer, physical, bytes))."""
    blob = bytearray(UEFI_TABLES + 0x1000 - UEFI_MAP)

    def put(addr, data):
        blob[addr - UEFI_MAP:addr - UEFI_MAP + len(data)] = data

    for i, d in enumerate(UEFI_DESCRIPTORS):
        put(UEFI_MAP + i * UEFI_DESC_SIZE, kb.MEMORY_DESCRIPTOR.pack(d.type, 0, d.phys, d.virt, d.pages, d.attr))
    cpu = kb.CPU_STATE_RECORD.pack(0x600001D3, 0x00C5187D, 0x600001D3, 0x00C5187D)
    other = bytes(range(256))
    tables = [(kb.CPU_STATE_TABLE_GUID, UEFI_CPU_STATE, UEFI_CPU_STATE, cpu),
              (kb.EFI_DTB_TABLE_GUID, UEFI_TABLES, UEFI_TABLES, tree),
              (OTHER_GUID, UEFI_VIRT + 0x300, UEFI_SYSTAB + 0x300, other),
              (OTHER_GUID, UEFI_OUTSIDE, None, None)]
    for _, _, phys, data in tables:
        if phys is not None:
            put(phys, data)
    put(UEFI_SYSTAB + 0x100, kb.RUNTIME_SERVICES_HEADER.pack(kb.EFI_RUNTIME_SERVICES_SIGNATURE, 0x20046, 0x58, 0, 0)
        + b"\xAA" * 0x100)   # past its header size: not to be dumped
    for i, (guid, ptr, _, _) in enumerate(tables):
        put(UEFI_SYSTAB + 0x200 + i * kb.CONFIG_ENTRY.size, kb.CONFIG_ENTRY.pack(kb.guid_bytes(guid), ptr))
    put(UEFI_SYSTAB, kb.SYSTEM_TABLE.pack(kb.EFI_SYSTEM_TABLE_SIGNATURE, 0x20046, kb.SYSTEM_TABLE.size, 0, 0,
                                          *[0] * 8, UEFI_VIRT + 0x100, 0, len(tables), UEFI_VIRT + 0x200))
    return bytes(blob), tables


def uefi_dump(ctx, name):
    """The test kernel's uefi= dumps, which the UEFI road's tests read:
    /chosen found in the tree at r2, the map, the system table and its
    tables, pointers of the virtual layout followed back to memory, and no
    byte read past the map's regions."""
    tree_path = os.path.join(ctx.images, UEFI_TREE_FILE)
    tree = open(tree_path, "rb").read()
    blob, tables = uefi_layout(tree)
    case = kb.BootCase(name=name, image=ctx.image("kernel-small"), kernel_args=("dtb=tree.dtb", "uefi=uefi"),
                       loads=((tree_path, UEFI_TREE), (blob, UEFI_MAP)),
                       **fixture("cortex-a15", FAR_ABOVE, SVC_MASKED, r2=UEFI_TREE))
    result = kb.run_case(case)
    size, bss = ctx.kernel_size("kernel-small")
    kb.check_boot(result, size=size, bss=bss, atr2=kb.FDT_MAGIC_LE_WORD)
    h = kb.read_uefi_handoff(result)
    if (h.system_table, h.map_addr, h.map_size, h.desc_size, h.desc_version) != \
            (UEFI_SYSTAB, UEFI_MAP, len(UEFI_DESCRIPTORS) * UEFI_DESC_SIZE, UEFI_DESC_SIZE, 1):
        kb.fail(result, "the /chosen values read back are not the tree's")
    if h.memory_map != list(UEFI_DESCRIPTORS):
        kb.fail(result, "the memory map read back differs: %s" % h.memory_map)
    if h.systab[16] != UEFI_VIRT + 0x200 or len(h.runtime) != 0x58 or \
            kb.RUNTIME_SERVICES_HEADER.unpack_from(h.runtime)[0] != kb.EFI_RUNTIME_SERVICES_SIGNATURE:
        kb.fail(result, "the runtime-services table was not found through its virtual address, or not cut "
                 "at its header size (%d bytes)" % len(h.runtime))
    if h.tables != tables:
        kb.fail(result, "tables read back differ:\n%s\nexpected\n%s" % (
            [(g, p, a, d and len(d)) for g, p, a, d in h.tables], [(g, p, a, d and len(d)) for g, p, a, d in tables]))
    if not re.search(r"^KIRVO-KERNEL uefi table index=00000003 addr=%08x outside the map" % UEFI_OUTSIDE,
                     result.output, re.M):
        kb.fail(result, "the table outside the map was not reported")


# Loaded at 0, its link address, the image leaves pointer_table as built; the
# tree's memory from 2 MiB puts the kernel past the work arena: no move.
ZERO_TREE_FILE = "boot-memory-image-at-zero.dtb"
ZERO_TREE = 0x4000000
ZERO_KERNEL = 0x200000 + kb.KERNEL_TEXT_OFFSET


def image_at_zero(ctx, name):
    arg, want = move_probe(ctx, "kernel-small", 0, 0, kernel_at=ZERO_KERNEL)
    case = kb.BootCase(name=name, image=ctx.image("kernel-small"), machine="versatilepb", machine_opts=(),
                       cpu="arm926", ram_base=0, load="fixture", image_addr=0, entry_cpsr=SVC_MASKED,
                       r1=kb.MACHINE_NUMBER, r2=ZERO_TREE, kernel_args=(arg,),
                       loads=((os.path.join(ctx.images, ZERO_TREE_FILE), ZERO_TREE),),
                       fill=free_ram_fill(ctx, "kernel-small", 0))
    result = kb.run_case(case)
    size, bss = ctx.kernel_size("kernel-small")
    kb.check_boot(result, size=size, bss=bss, addr=ZERO_KERNEL, atr2=kb.FDT_MAGIC_LE_WORD)
    if moved(result, want):
        kb.fail(result, "the image moved, though the kernel lies beyond its work arena")


def tree_in_the_way(ctx, name):
    """QEMU's loader on 64 MiB puts its tree at RAM + 32 MiB, where a 20 MiB
    kernel's image would put its copy: the copy goes past the tree's end,
    and the kernel gets the tree QEMU made, byte for byte."""
    base = kb.BootCase(name=name, image=ctx.image("kernel-big"), memory="64M", timeout=120)
    tree_at = kb.qemu_kernel_dtb_address(base)
    dumped = os.path.join(kb._workdir(dataclasses.replace(base, name=name + "-dumpdtb")), "qemu.dtb")
    kb.run_case(dataclasses.replace(base, name=name + "-dumpdtb", inspect=False, timeout=30,
                                    machine_opts=base.machine_opts + ("dumpdtb=" + dumped,)))
    if not os.path.exists(dumped):
        raise kb.BootFailure("harness: QEMU dumped no tree")
    tree = open(dumped, "rb").read()
    magic, tree_size = struct.unpack_from(">2I", tree)
    size, bss = ctx.kernel_size("kernel-big")
    if magic != FDT_MAGIC or kb.move_destination(KERNEL, size) >= tree_at:
        raise kb.BootFailure("harness: the tree is not in the way of the copy; the case proves nothing")
    dest = (tree_at + tree_size + 0xFF) & ~0xFF
    arg, want = move_probe(ctx, "kernel-big", RAM + kb.QEMU_KERNEL_LOAD_OFFSET, RAM, dest=dest)
    result = kb.run_case(dataclasses.replace(base, kernel_args=(arg, "dtb=tree.bin")))
    kb.check_boot(result, size=size, bss=bss)
    if not moved(result, want):
        kb.fail(result, "no copy of the image past the tree's end at %#x" % dest)
    got = os.path.join(result.workdir, "tree.bin")
    if not os.path.exists(got) or open(got, "rb").read() != tree:
        kb.fail(result, "the tree at r2 is not the one QEMU dumped")


# A tree handed over by the fixture just at, or 8 bytes into, the far end
# of the copy's extent (its work arena's end): only a tree that meets the
# extent moves the copy.
TREE_EDGE_IMAGE = KERNEL + 0x1000
TREE_EDGE_FILE = "efi-entry-tree.dtb"   # its memory holds the guess


def tree_at_copy_end(ctx, name, overlap):
    # A 20 MiB kernel puts the copy's end past the first MiB, where QEMU
    # keeps its own tree and loads nothing else.
    size, bss = ctx.kernel_size("kernel-big")
    image = ctx.image("kernel-big")
    source_off = ((TREE_EDGE_IMAGE + ctx.layout["overlap_check"]) & ~31) - TREE_EDGE_IMAGE
    arena_end_off = os.path.getsize(image) + ctx.layout["_arena_top"] - ctx.layout["_data_end"]
    default = kb.move_destination(KERNEL, size)
    tree_path = os.path.join(ctx.images, TREE_EDGE_FILE)
    tree_at = default + arena_end_off - source_off - overlap
    dest = (tree_at + os.path.getsize(tree_path) + 0xFF) & ~0xFF if overlap else default
    arg, want = move_probe(ctx, "kernel-big", TREE_EDGE_IMAGE, RAM, dest=dest)
    fill_start, fill_end = free_ram_fill(ctx, "kernel-big", TREE_EDGE_IMAGE, KERNEL)
    case = kb.BootCase(name=name, image=image, kernel_args=(arg, "dtb=tree.bin"), loads=((tree_path, tree_at),),
                       fill=(fill_start, min(fill_end, tree_at & ~3)), timeout=120,
                       **fixture("cortex-a15", TREE_EDGE_IMAGE, SVC_MASKED, r2=tree_at))
    result = kb.run_case(case)
    kb.check_boot(result, size=size, bss=bss, atr2=kb.FDT_MAGIC_LE_WORD)
    if not moved(result, want):
        kb.fail(result, "no copy of the image at %#x" % dest)
    got = os.path.join(result.workdir, "tree.bin")
    if not os.path.exists(got) or open(got, "rb").read() != open(tree_path, "rb").read():
        kb.fail(result, "the tree at r2 is not the one handed over")


# The tree rule on headers the fixture places in the copy's way, at a
# 256-byte boundary just inside its far end (the copy of kernel-big's
# image, as in tree_at_copy_end): a totalsize below the 40-byte header,
# one that wraps the address space, or one that would put the copy's end
# past 4 GiB is no tree, and the copy stays just past the kernel.
# name -> (totalsize for a header at `at`, whether the copy goes past it)
TREE_RULE_ROWS = {
    "tree-size-zero": (lambda at: 0, False),            # else the copy lands on the header
    "tree-size-below-header": (lambda at: 39, False),
    "tree-size-header": (lambda at: 40, True),          # a header's size is a tree
    "tree-size-wraps": (lambda at: 0xFFFFFFFF, False),
    "tree-copy-end-wraps": (lambda at: 0xFFFFFF00 - at, False),   # the tree ends below 4 GiB, its copy would not
}


def tree_rule(ctx, name, totalsize, moves):
    size, bss = ctx.kernel_size("kernel-big")
    image = ctx.image("kernel-big")
    source_off = ((TREE_EDGE_IMAGE + ctx.layout["overlap_check"]) & ~31) - TREE_EDGE_IMAGE
    span = os.path.getsize(image) + ctx.layout["_arena_top"] - ctx.layout["_data_end"] - source_off
    default = kb.move_destination(KERNEL, size)
    at = ((default + span) & ~0xFF) - 0x100
    header = struct.pack(">2I", FDT_MAGIC, totalsize(at)) + bytes(32)
    dest = at + 0x100 if moves else default
    arg, want = move_probe(ctx, "kernel-big", TREE_EDGE_IMAGE, RAM, dest=dest)
    fill_start, _ = free_ram_fill(ctx, "kernel-big", TREE_EDGE_IMAGE, KERNEL)
    case = kb.BootCase(name=name, image=image, kernel_args=(arg,), loads=((header, at),),
                       fill=(fill_start, at), timeout=120, **fixture("cortex-a15", TREE_EDGE_IMAGE, SVC_MASKED, r2=at))
    result = kb.run_case(case)
    kb.check_boot(result, size=size, bss=bss)
    if not moved(result, want):
        kb.fail(result, "no copy of the image at %#x (header at %#x, totalsize %#x)" % (dest, at, totalsize(at)))


def tree_below_kernel(ctx, name):
    """A tree below the kernel, clear of its page directory, ends below the
    copy's destination: it must not pull the copy down onto the image that
    is running. The tree's memory puts the kernel at 0x48208000."""
    image_addr = MEMORY_KERNEL + 0x1000
    tree_path = os.path.join(ctx.images, MEMORY_TREE_FILE)
    tree_at = MEMORY_KERNEL - kb.KERNEL_TEXT_OFFSET
    if tree_at + os.path.getsize(tree_path) > MEMORY_KERNEL - 0x4000:
        raise kb.BootFailure("harness: the tree reaches the page directory")
    arg, want = move_probe(ctx, "kernel-small", image_addr, RAM, kernel_at=MEMORY_KERNEL)
    case = kb.BootCase(name=name, image=ctx.image("kernel-small"), memory="512M", kernel_args=(arg, "dtb=tree.bin"),
                       loads=((tree_path, tree_at),),
                       fill=free_ram_fill(ctx, "kernel-small", image_addr, MEMORY_KERNEL),
                       **fixture("cortex-a15", image_addr, SVC_MASKED, r2=tree_at))
    result = kb.run_case(case)
    size, bss = ctx.kernel_size("kernel-small")
    kb.check_boot(result, size=size, bss=bss, addr=MEMORY_KERNEL, atr2=kb.FDT_MAGIC_LE_WORD)
    if not moved(result, want):
        kb.fail(result, "no copy of the image just past the kernel")
    got = os.path.join(result.workdir, "tree.bin")
    if not os.path.exists(got) or open(got, "rb").read() != open(tree_path, "rb").read():
        kb.fail(result, "the tree at r2 is not the one handed over")


MIB = 1 << 20
INITRD_BYTES = 4 * MIB


def initrd_smallest_ram(ctx, name):
    """QEMU's loader with -initrd puts the initrd at RAM + RAM/2 and its
    tree right behind it. The copy of a 16 MiB kernel's image keeps clear
    of the initrd on the smallest RAM whose half holds the copy's extent
    (kernel end + 0x900 + the image's span, as the README says): there the
    initrd reads back byte-equal after the boot. With 1 MiB less the copy
    overwrites the initrd's first bytes, and none past the extent."""
    image = ctx.image("kernel-16m")
    size, bss = ctx.kernel_size("kernel-16m")
    image_addr = RAM + kb.QEMU_KERNEL_LOAD_OFFSET
    source_off = ((image_addr + ctx.layout["overlap_check"]) & ~31) - image_addr
    span = os.path.getsize(image) + ctx.layout["_arena_top"] - ctx.layout["_data_end"] - source_off
    smallest = -(-2 * (KERNEL + size + kb.MOVE_GAP + span - RAM) // MIB)
    copy_end = kb.move_destination(KERNEL, size) + span
    initrd = hashlib.shake_256(b"kirvo test initrd").digest(INITRD_BYTES)
    for mib, clear in ((smallest, True), (smallest - 1, False)):
        at = RAM + mib * MIB // 2
        case = kb.BootCase(name="%s-%dM" % (name, mib), image=image, memory="%dM" % mib, timeout=120,
                           kernel_r2=(at + INITRD_BYTES + 0xFFF) & ~0xFFF, files=(("initrd.bin", initrd),),
                           qemu_args=("-initrd", "initrd.bin"),
                           kernel_args=("dtb=tree.dtb", "dump=%#x:%#x:initrd-after.bin" % (at, INITRD_BYTES)))
        result = kb.run_case(case)
        kb.check_boot(result, size=size, bss=bss, atr2=kb.FDT_MAGIC_LE_WORD)
        after = open(os.path.join(result.workdir, "initrd-after.bin"), "rb").read()
        # The initrd's last page lies past any copy: it shows where QEMU put it.
        if after[-0x1000:] != initrd[-0x1000:]:
            raise kb.BootFailure("harness: QEMU put the initrd elsewhere than RAM + RAM/2")
        if clear and after != initrd:
            kb.fail(result, "the initrd changed on %d MiB, the smallest RAM that holds the copy below it" % mib)
        if not clear and (after[:256] == initrd[:256] or after[copy_end - at:] != initrd[copy_end - at:]):
            kb.fail(result, "on %d MiB the copy did not overwrite just the initrd's first %#x bytes: %d MiB is "
                     "not the smallest RAM" % (mib, copy_end - at, smallest))


def halt(ctx, name, corruption):
    _, message = boot_images.CORRUPTIONS[corruption]
    case = kb.BootCase(name=name, image=os.path.join(ctx.images, "corrupt-%s.img" % corruption), inspect=False)
    kb.check_halt(kb.run_case(case), message)


def rig_catches_damage(ctx):
    """The test kernel's own checksum sees a changed byte: otherwise every
    boot test would be blind to a bad unpack."""
    case = kb.BootCase(name="rig-catches-damage", image=os.path.join(ctx.images, "kernel-small-damaged.bin"),
                       inspect=False)
    result = kb.run_case(case)
    rep = result.report
    if rep is None or rep.get("checksum") != "BAD" or result.end_status != 2:
        kb.fail(result, "the damaged kernel was not reported as checksum=BAD with status 2")


# mov r0, #0x17; svc 0x123456 (enter SVC, asked from SVC mode); then, if
# QEMU came back, SYS_EXIT with "application exit": status 0.
PRIVILEGED_MONITOR_CALL = struct.pack("<7I", 0xE3A00017, 0xEF123456, 0xE3A00018, 0xE59F1004, 0xEF123456,
                                      0xEAFFFFFE, 0x20026)


def rig_privileged_monitor_call(ctx):
    """QEMU itself stops on the enter-SVC call from a privileged mode: the
    boot tests' claim that the image makes the call only from user mode
    rests on this (the fixture's monitor sees user-mode calls only)."""
    with tempfile.TemporaryDirectory() as d:
        code = os.path.join(d, "call.bin")
        with open(code, "wb") as f:
            f.write(PRIVILEGED_MONITOR_CALL)
        case = kb.BootCase(name="rig-privileged-monitor-call", image=code, load="raw", image_addr=RAM + 0x100000,
                           inspect=False, timeout=30)
        result = kb.run_case(case)
    if result.timed_out or result.exit_code == 0:
        kb.fail(result, "QEMU served the enter-SVC call from SVC mode: the user-mode-only check is blind")


def fixture(cpu, image_addr, cpsr, r2=0, r1=kb.MACHINE_NUMBER, hyp=False):
    opts = ("dtb-randomness=off",) + (("virtualization=on",) if hyp else ())
    return dict(cpu=cpu, load="fixture", image_addr=image_addr, entry_cpsr=cpsr, r1=r1, r2=r2, machine_opts=opts)


def cases():
    """name -> test(ctx)"""
    table = {}

    def add(name, kernel, expect_move, **fields):
        table[name] = lambda ctx: boot(ctx, name, kernel, expect_move, **fields)

    for cpu in CPUS:
        c = cpu.replace("cortex-", "")
        # QEMU's loader enters the image at RAM + 0x10000: the kernel at
        # RAM + 0x8000 overlaps it, so it must move.
        add("qemu-loader-" + c, "kernel-small", True, cpu=cpu)
        # Entry modes; the image far above the kernel's end stays put.
        add("svc-entry-" + c, "kernel-small", False, **fixture(cpu, FAR_ABOVE, SVC_MASKED, r2=0))
        add("sys-entry-atags-" + c, "kernel-small", False, **fixture(cpu, FAR_ABOVE, SYS_OPEN, r2="atags"))
        add("usr-entry-" + c, "kernel-small", False, **fixture(cpu, FAR_ABOVE, USR_OPEN, r2="qemu-dtb"))
        # A kernel smaller than the road up to fix_pointers_and_clear_bss,
        # unpacked over the header of an image at the kernel address.
        add("tiny-over-header-" + c, "kernel-tiny", False, **fixture(cpu, KERNEL, SVC_MASKED, r2="atags"))
        # FIQ mode banks r8, where the road keeps the boot data later on.
        add("fiq-entry-" + c, "kernel-small", False, **fixture(cpu, FAR_ABOVE, FIQ_MASKED, r2="qemu-dtb"))
        # Entered in HYP mode: the kernel is entered in HYP mode too.
        add("hyp-entry-" + c, "kernel-small", False, **fixture(cpu, FAR_ABOVE, HYP_MASKED, hyp=True))
    # The kernel ends exactly at fix_pointers_and_clear_bss: still no move.
    table["small-ends-at-fixup"] = lambda ctx: boot(
        ctx, "small-ends-at-fixup", "kernel-small", False,
        **fixture("cortex-a15", KERNEL + ctx.kernel_size("kernel-small")[0]
                  - ctx.layout["fix_pointers_and_clear_bss"], SVC_MASKED))
    # One word further and the kernel would overwrite the fix-up: moved.
    table["small-past-fixup"] = lambda ctx: boot(
        ctx, "small-past-fixup", "kernel-small", True,
        **fixture("cortex-a15", KERNEL + ctx.kernel_size("kernel-small")[0]
                  - ctx.layout["fix_pointers_and_clear_bss"] - 4, SVC_MASKED))
    # Copy and source overlap: the move must run from the top down.
    add("overlapping-move", "kernel-small", True, **fixture("cortex-a15", KERNEL + 0x1000, SVC_MASKED))
    # The image below the kernel address, which lands inside it.
    add("image-below-kernel", "kernel-small", True, **fixture("cortex-a15", RAM, SVC_MASKED))
    # A kernel of a real kernel's size class through QEMU's loader.
    add("qemu-loader-big", "kernel-big", True, cpu="cortex-a15", timeout=120)
    table["tree-in-the-way"] = lambda ctx: tree_in_the_way(ctx, "tree-in-the-way")
    table["tree-at-copy-end"] = lambda ctx: tree_at_copy_end(ctx, "tree-at-copy-end", 0)
    table["tree-across-copy-end"] = lambda ctx: tree_at_copy_end(ctx, "tree-across-copy-end", 8)
    for n, (totalsize, moves) in TREE_RULE_ROWS.items():
        table[n] = lambda ctx, n=n, t=totalsize, m=moves: tree_rule(ctx, n, t, m)
    table["tree-below-kernel"] = lambda ctx: tree_below_kernel(ctx, "tree-below-kernel")
    table["initrd-smallest-ram"] = lambda ctx: initrd_smallest_ram(ctx, "initrd-smallest-ram")
    # HYP entry with a move: the HYP vectors must follow the copy.
    add("hyp-entry-moved", "kernel-small", True, **fixture("cortex-a15", KERNEL + 0x1000, HYP_MASKED, hyp=True))
    # QEMU's loader with virtualization=on enters the image in HYP mode.
    add("qemu-loader-hyp", "kernel-small", True, cpu="cortex-a15",
        machine_opts=("dtb-randomness=off", "virtualization=on"))
    # ARMv5 without VBAR, RAM at 0 (versatilepb): the fixture's low vectors
    # play the monitor; QEMU's loader passes its machine number and tags.
    arm926 = dict(machine="versatilepb", machine_opts=(), cpu="arm926", ram_base=0)
    add("usr-entry-arm926", "kernel-small", True,
        **dict(arm926, load="fixture", image_addr=kb.KERNEL_TEXT_OFFSET, entry_cpsr=USR_OPEN, r2="atags"))
    add("qemu-loader-arm926", "kernel-small", True, **dict(arm926, kernel_r1=0x183, kernel_r2=0x100))
    table["memory-above-guess"] = lambda ctx: memory_above_guess(ctx, "memory-above-guess")
    table["rig-loader-tree"] = lambda ctx: loader_tree(ctx, "rig-loader-tree")
    table["rig-uefi-dump"] = lambda ctx: uefi_dump(ctx, "rig-uefi-dump")
    table["image-at-zero"] = lambda ctx: image_at_zero(ctx, "image-at-zero")
    table["rig-catches-damage"] = rig_catches_damage
    table["rig-privileged-monitor-call"] = rig_privileged_monitor_call
    for corruption in boot_images.CORRUPTIONS:
        table["halt-" + corruption] = lambda ctx, n="halt-" + corruption, k=corruption: halt(ctx, n, k)
    return table


if __name__ == "__main__":
    sys.exit(kb.run_case_table(cases(), sys.argv[1:], make_context=lambda a: context(a.images)))
