#!/usr/bin/env python3
"""Boot tests of the hand-over entry from the EFI stub, enter_boot_wrapper:
the efi-entry fixture (tests/fixtures/efi_entry_fixture.S) plays the stub's
last act on virt with cortex-a15 and cortex-a7. It puts the processor into
a state firmware may leave after the exit from boot services, fills the
page directory's place below the kernel address with a pattern and calls
the entry with r0 = kernel address, r1 = tree, r2 = tree size. Each case is
one ctest test (registered by CMakeLists.txt from --list).

  efi_entry_tests.py --list
  efi_entry_tests.py --run NAME --images DIR --kimage K --fixtures DIR [--work DIR]
"""
import dataclasses
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import boot_images  # noqa: E402
import kirvo_boot as kb  # noqa: E402

RAM, RAM_BYTES = 0x40000000, 128 << 20
# QEMU keeps the first MiB of RAM for its own tree; the rest is ours:
TREE = RAM + 0x100040
KERNEL = RAM + 0x200000 + kb.KERNEL_TEXT_OFFSET   # a 2 MiB-aligned base + the text offset
IMAGE = RAM + 0x47F000                            # where firmware loaded the image: 4 KiB aligned
FIXTURE = RAM + RAM_BYTES - 0x100000              # 1 MiB aligned, as the fixture needs
TREE_FILE = "efi-entry-tree.dtb"                  # built into the images directory
KERNEL_IMAGE = "kernel-small"
CPUS = ("cortex-a15", "cortex-a7")

# The fixture's parameter block, loaded PARAM_OFFSET past it.
FIXTURE_MAGIC = 0x4645524B
PARAM_OFFSET = 0x8000
PARAMS = struct.Struct("<7I")   # magic, entry, r0, r1, r2, cpsr, control bits
PAGE_DIR_BYTES = 0x4000
PAGE_DIR_FILL = 0xA5A5A5A5      # the word at A holds A ^ this

SCTLR_M, SCTLR_C, SCTLR_I = 0x1, 0x4, 0x1000
HSCTLR_TE = 0x40000000
PSR_MASKS_AND_STATE = 0x1FF     # A, I, F, T and the mode
SECTION_TYPE_MASK, SECTION_TYPE = 0x3, 0x2


@dataclasses.dataclass
class entry_case:
    """A state the firmware hands over in and what the kernel must see."""
    cpsr: int            # mode and masks at the call
    control: int         # bits the fixture sets in SCTLR (HSCTLR in HYP)
    hyp: bool            # kernel entered in HYP mode
    builds_directory: bool


# a: HYP with the firmware's HYP translation on (TE set too: the entry must
#    clear it, else the final HVC would be taken in Thumb state);
# b: HYP with it off (HSCTLR.I set beforehand: the stub clears HSCTLR);
# c: SVC, translation off or on; the masks differ from the direct road's
#    and must reach the kernel unchanged.
CASES = {
    "hyp-mmu-on": entry_case(kb.HYP_MASKED, SCTLR_M | SCTLR_C | SCTLR_I | HSCTLR_TE, True, False),
    "hyp-mmu-off": entry_case(kb.HYP_MASKED, SCTLR_I, True, True),
    "svc-mmu-off": entry_case(kb.MODE_SVC | kb.PSR_I, 0, False, True),
    "svc-mmu-on": entry_case(kb.MODE_SVC | kb.PSR_A | kb.PSR_F, SCTLR_M | SCTLR_C | SCTLR_I, False, False),
}


def page_directory_fill():
    base = (KERNEL - PAGE_DIR_BYTES) & ~(PAGE_DIR_BYTES - 1)
    return b"".join(struct.pack("<I", (base + i) ^ PAGE_DIR_FILL) for i in range(0, PAGE_DIR_BYTES, 4))


def looks_built(directory):
    """The road's identity map: the kernel's own MiB maps to itself."""
    entry, = struct.unpack_from("<I", directory, (KERNEL >> 20) * 4)
    return entry & SECTION_TYPE_MASK == SECTION_TYPE and entry >> 20 == KERNEL >> 20


def run(ctx, name, cpu, c):
    image = os.path.join(ctx.images, KERNEL_IMAGE + ".img")
    tree = os.path.join(ctx.images, TREE_FILE)
    size, bss = boot_images.kernel_size(image)
    if KERNEL + size + bss > IMAGE or TREE + os.path.getsize(tree) > KERNEL - PAGE_DIR_BYTES:
        raise kb.BootFailure("harness: the kernel region, tree and image overlap")
    entry = IMAGE + ctx.layout["enter_boot_wrapper"]
    # The firmware does not zero what lies past the file: a pattern there.
    fill_start, fill_end = boot_images.free_ram(image, ctx.layout["overlap_check"], IMAGE)
    fill = struct.pack("<I", kb.FILL_PATTERN) * ((fill_end - fill_start) // 4)
    params = PARAMS.pack(FIXTURE_MAGIC, entry, KERNEL, TREE, os.path.getsize(tree), c.cpsr, c.control)
    opts = ("dtb-randomness=off",) + (("virtualization=on",) if c.hyp else ())
    case = kb.BootCase(name=name, image=os.path.join(ctx.fixtures, "efi-entry-fixture.bin"), load="raw",
                       image_addr=FIXTURE, loads=((params, FIXTURE + PARAM_OFFSET), (image, IMAGE),
                                                  (fill, fill_start), (tree, TREE)),
                       cpu=cpu, machine_opts=opts, memory="%dM" % (RAM_BYTES >> 20), inspect=False,
                       kernel_args=("pgdir=pgdir.bin", "dtb=tree.bin"), timeout=30)
    result = kb.run_case(case)
    if result.timed_out:
        kb.fail(result, "no exit within %g s (hang?)" % case.timeout)
    if result.halted:
        kb.fail(result, "the boot wrapper halted")

    # The fixture reached the state asked for, else the case proves nothing.
    calls = result.fixture_lines("call")
    if len(calls) != 1:
        kb.fail(result, "the fixture never called the entry")
    call = calls[0]
    got_cpsr, control = int(call["cpsr"], 16), int(call["control"], 16)
    if got_cpsr & PSR_MASKS_AND_STATE != c.cpsr or control & c.control != c.control:
        kb.fail(result, "the fixture called with cpsr=%08x control=%08x, not the case's state" % (got_cpsr, control))

    rep = result.report
    if rep is None:
        kb.fail(result, "the kernel never reported")
    if result.end_status != 0 or result.exit_code != 0:
        kb.fail(result, "the kernel ended with status %s" % result.end_status)
    text_at = result.output.find(kb.UNPACK_TEXT)
    if text_at < 0 or text_at > result.output.find("KIRVO-KERNEL r0="):
        kb.fail(result, "no %r before the kernel's report" % kb.UNPACK_TEXT)
    want = {"r0": 0, "r1": 0xFFFFFFFF, "r2": TREE, "addr": KERNEL, "size": size, "bss": bss}
    for k, v in want.items():
        if rep.get(k) is None or int(rep[k], 16) != v:
            kb.fail(result, "report field %s = %s, expected %08x" % (k, rep.get(k), v))
    if rep.get("checksum") != "ok":
        kb.fail(result, "the kernel's checksum is %s" % rep.get("checksum"))

    cpsr, sctlr = int(rep["cpsr"], 16), int(rep["sctlr"], 16)
    if sctlr & (SCTLR_M | SCTLR_C):
        kb.fail(result, "MMU or data cache left on (sctlr=%08x)" % sctlr)
    if c.hyp:
        if cpsr & kb.MODE_MASK != kb.MODE_HYP or "hsctlr" not in rep:
            kb.fail(result, "kernel entered in mode %#x, not HYP" % (cpsr & kb.MODE_MASK))
        # HYP MMU on: only M and C turned off (TE by the entry); off: the stub's 0.
        hsctlr = int(rep["hsctlr"], 16)
        want_hsctlr = control & ~(SCTLR_M | SCTLR_C | HSCTLR_TE) if c.control & SCTLR_M else 0
        if hsctlr != want_hsctlr:
            kb.fail(result, "hsctlr=%08x at the kernel, expected %08x" % (hsctlr, want_hsctlr))
    else:
        if cpsr & PSR_MASKS_AND_STATE != c.cpsr:
            kb.fail(result, "kernel entered with cpsr=%08x, not the firmware's mode and masks %03x" % (cpsr, c.cpsr))
        # The instruction cache as it was: set by the fixture or by the road's on method.
        if not sctlr & SCTLR_I:
            kb.fail(result, "SCTLR.I clear at the kernel (sctlr=%08x): caches never on, or I cleared" % sctlr)

    directory = open(os.path.join(result.workdir, "pgdir.bin"), "rb").read()
    if c.builds_directory and not looks_built(directory):
        kb.fail(result, "the road's page directory was not built below the kernel")
    if not c.builds_directory and directory != page_directory_fill():
        kb.fail(result, "the 16 KiB below the kernel changed, though the firmware's translation was on")
    if open(os.path.join(result.workdir, "tree.bin"), "rb").read() != open(tree, "rb").read():
        kb.fail(result, "the tree at r2 is not the one handed over")


class context:
    def __init__(self, args):
        self.images, self.fixtures = args.images, args.fixtures
        self.layout = boot_images.read_layout(os.path.join(args.images, "layout.txt"))


def cases():
    """name -> test(ctx)"""
    table = {}
    for name, c in CASES.items():
        for cpu in CPUS:
            n = "efi-%s-%s" % (name, cpu.replace("cortex-", ""))
            table[n] = lambda ctx, n=n, cpu=cpu, c=c: run(ctx, n, cpu, c)
    return table


if __name__ == "__main__":
    sys.exit(kb.run_case_table(cases(), sys.argv[1:], make_context=context))
