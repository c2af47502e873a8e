#!/usr/bin/env python3
"""Boot tests of the direct road: the image entered at its first byte by
QEMU's own loader or by the entry fixture, on virt with cortex-a15 and
cortex-a7. Each case is one ctest test (registered by CMakeLists.txt from
--list).

  direct_road_tests.py --list
  direct_road_tests.py --run NAME --images DIR --kimage K --fixtures DIR [--work DIR]
"""
import os
import struct
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import boot_images  # noqa: E402
import kirvo_boot as kb  # noqa: E402

RAM = 0x40000000
KERNEL = RAM + kb.KERNEL_TEXT_OFFSET
FAR_ABOVE = RAM + 0x4000000      # same 128 MiB window, far past any small kernel
CPUS = ("cortex-a15", "cortex-a7")
SVC_MASKED, SYS_OPEN, USR_OPEN, HYP_MASKED = kb.SVC_MASKED, kb.SYS_OPEN, kb.USR_OPEN, kb.HYP_MASKED


class context:
    def __init__(self, images):
        self.images = images
        self.layout = boot_images.read_layout(os.path.join(images, "layout.txt"))

    def image(self, kernel):
        return os.path.join(self.images, kernel + ".img")

    def kernel_size(self, kernel):
        return boot_images.kernel_size(self.image(kernel))


def move_probe(ctx, kernel, image_addr, ram_base, kernel_at=None):
    """A kernel-args dump of a window where the moved copy of the image
    would lie, past the kernel's bss, and the bytes a copy puts there
    (kernel_at: the kernel address, when not memory start + 0x8000)."""
    size, bss = ctx.kernel_size(kernel)
    dest = kb.move_destination(kernel_at or kb.kernel_address(ram_base), size)
    source_off = ((image_addr + ctx.layout["overlap_check"]) & ~31) - image_addr
    image = open(ctx.image(kernel), "rb").read()
    # A window of the copy past the kernel's bss, where the image has
    # something other than zeros (zeros would prove nothing).
    window = bss + 0x400
    while not any(image[source_off + window:source_off + window + 256]):
        window += 256
    want = image[source_off + window:source_off + window + 256]
    if len(want) < 256:
        raise kb.BootFailure("harness: no probe window for %s" % kernel)
    return "dump=%#x:0x100:probe.bin" % (dest + window), want


def moved(result, want):
    path = os.path.join(result.workdir, "probe.bin")
    if not os.path.exists(path):
        # Without the dump, "not moved" would be a guess.
        kb._fail(result, "the kernel served no probe dump: move or stay unknown")
    return open(path, "rb").read() == want


def boot(ctx, name, kernel, expect_move, **fields):
    case = kb.BootCase(name=name, image=ctx.image(kernel), **fields)
    image_addr = case.image_addr if case.load == "fixture" else case.ram_base + kb.QEMU_KERNEL_LOAD_OFFSET
    arg, want = move_probe(ctx, kernel, image_addr, case.ram_base)
    case.kernel_args = tuple(case.kernel_args) + (arg,)
    result = kb.run_case(case)
    size, bss = ctx.kernel_size(kernel)
    kb.check_boot(result, size=size, bss=bss)
    if moved(result, want) != expect_move:
        kb._fail(result, "the image %s, expected it %s" % (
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
                       **fixture("cortex-a15", image_addr, SVC_MASKED, r2=MEMORY_TREE))
    result = kb.run_case(case)
    size, bss = ctx.kernel_size("kernel-small")
    kb.check_boot(result, size=size, bss=bss, addr=MEMORY_KERNEL, atr2=kb.FDT_MAGIC_LE_WORD)
    if moved(result, want):
        kb._fail(result, "the image moved, though the kernel lies beyond its work arena")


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
        kb._fail(result, "the damaged kernel was not reported as checksum=BAD with status 2")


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
        kb._fail(result, "QEMU served the enter-SVC call from SVC mode: the user-mode-only check is blind")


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
    table["rig-catches-damage"] = rig_catches_damage
    table["rig-privileged-monitor-call"] = rig_privileged_monitor_call
    for corruption in boot_images.CORRUPTIONS:
        table["halt-" + corruption] = lambda ctx, n="halt-" + corruption, k=corruption: halt(ctx, n, k)
    return table


if __name__ == "__main__":
    sys.exit(kb.run_case_table(cases(), sys.argv[1:], make_context=lambda a: context(a.images)))
