#!/usr/bin/env python3
"""Boot tests of what the kernel gets from the boot volume on the UEFI
road: a device tree named by "dtb=" on edk2's FAT volume, an initrd that
the firmware serves through Load File 2 (edk2's -initrd), and the image
signed for Secure Boot. The test kernel dumps its tree and the initrd that
/chosen bounds; trees are read with libfdt. Each case is one ctest test
(registered by CMakeLists.txt from --list).

  volume_tests.py --list
  volume_tests.py --run NAME --images DIR --kimage K --fixtures DIR [--work DIR]
"""
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import direct_road_tests as road  # noqa: E402
import firmware_tests as ft  # noqa: E402
import kirvo_boot as kb  # noqa: E402

KERNEL = "kernel-small"
BOARD_DTB = "volume-board.dtb"
MARKER = "kirvo,volume-marker"
UEFI_ARGS = ("dtb=tree.dtb", "uefi=uefi")
INITRD_WINDOW, INITRD_FRAME_ALIGN = 0x20000000, 0x400000
BOOTING = "EFI stub: Booting Kirvo Kernel..."
FROM_FILE = "EFI stub: Using DTB from command line"
FROM_FIRMWARE = "EFI stub: Using DTB from configuration table"
LOADED_INITRD = "EFI stub: Loaded initrd from KIRVO_EFI_INITRD_MEDIA_GUID device path"
# Typed after a command that must come back; the quotes keep the typed
# line from matching.
SHELL_DONE = "KIRVO-SHELL-DONE"
SHELL_ECHO_DONE = 'echo KIRVO-SHELL status=%lasterror% KIRVO-SHELL-DO""NE'


def clean(text):
    return re.sub(r"\x1b\[[0-9;=?]*[A-Za-z]", "", text).replace("\r", "")


def lines_in_order(result, out, *texts):
    at = 0
    for t in texts:
        found = out.find(t, at)
        if found < 0:
            kb._fail(result, "missing, or out of order: %r" % t)
        at = found + len(t)


def kernel_tree(result):
    """The kernel's tree and /chosen, checked as the road sets it."""
    h = kb.read_uefi_handoff(result)
    return h.tree, h.chosen


def root_properties(fdt):
    return kb.tree_properties(fdt, "/")


def checked_boot(ctx, result):
    if result.report is not None and "r2" in result.report:
        result.handed_r2 = int(result.report["r2"], 16)
    size, bss = ctx.kernel_size(KERNEL)
    rep = kb.check_boot(result, size=size, bss=bss, addr=int(result.report["addr"], 16))
    if rep.get("atr2") is None or int(rep["atr2"], 16) != kb.FDT_MAGIC_LE_WORD:
        kb._fail(result, "r2 does not point to a device tree")
    return rep


def shell_case(ctx, name, command, image=None, files=(), stop=False, vars_file=None):
    """edk2's shell on virt with the work directory's esp/ as fs0:, where
    `command` is typed; with `stop`, the shell must come back, and its
    %lasterror% is echoed."""
    image = image or ctx.image(KERNEL)
    console = [(ft.FIRMWARE_UP, " "), ("Shell> ", "fs0:\r"), (ft.SHELL_PROMPT, command + "\r")]
    if stop:
        console.append((ft.SHELL_PROMPT, SHELL_ECHO_DONE + "\r"))
    pflash = ft.edk2_pflash()
    if vars_file:
        pflash = pflash[:2] + ("-drive", "if=pflash,format=raw,snapshot=on,file=" + vars_file)
    case = kb.BootCase(name=name, image=image, load="firmware", cpu="cortex-a15", memory="1G",
                       r1=0xFFFFFFFF, qemu_args=pflash + ft.ESP_DRIVE, console=tuple(console),
                       files=(("esp/kirvo.efi", image),) + tuple(files), kernel_args=UEFI_ARGS,
                       stop_on=(SHELL_DONE,) if stop else (), timeout=120)
    result = kb.run_firmware_case(case, ft.FIRMWARE_UP)
    out = clean(result.output)
    if not result.console_done:
        kb._fail(result, "the shell never asked for all the commands")
    run = out[out.find(command):]
    if ft.SHELL_REFUSED in run or ft.SHELL_NOT_FOUND in run:
        kb._fail(result, "the firmware did not start the image")
    return result, run


def board_files(ctx):
    return (("esp/boot/board.dtb", os.path.join(ctx.images, BOARD_DTB)),)


def dtb_from_volume(ctx, name, option):
    """The kernel's tree is built from the volume's file: its marker, and
    /chosen as the road sets it."""
    command = "kirvo.efi " + option
    result, run = shell_case(ctx, name, command, files=board_files(ctx))
    lines_in_order(result, run, BOOTING, FROM_FILE)
    if FROM_FIRMWARE in run:
        kb._fail(result, "the firmware's tree was used as well")
    checked_boot(ctx, result)
    fdt, chosen = kernel_tree(result)
    if root_properties(fdt).get(MARKER) != b"board.dtb from the boot volume\0":
        kb._fail(result, "the kernel's tree lacks the file's marker")
    if chosen.get("bootargs") != command.encode() + b"\0":
        kb._fail(result, "bootargs %r, expected the shell's command line" % chosen.get("bootargs"))


def dtb_missing(ctx, name):
    """A dtb= naming a missing file stops the boot with its messages, and
    the shell regains control with the loader's status."""
    result, run = shell_case(ctx, name, "kirvo.efi dtb=\\boot\\missing.dtb", files=board_files(ctx), stop=True)
    lines_in_order(result, run, BOOTING, "EFI stub: ERROR: Failed to open file: boot\\missing.dtb",
                   "EFI stub: ERROR: Failed to load device tree!", "KIRVO-SHELL status=")
    if result.report is not None:
        kb._fail(result, "the kernel was entered")
    m = re.search(r"^KIRVO-SHELL status=(0x[0-9A-Fa-f]+)", run, re.M)
    if not m or int(m.group(1), 16) != 0x8000000E:
        kb._fail(result, "the shell's status after the refusal is %s, expected EFI_NOT_FOUND"
                 % (m.group(1) if m else "missing"))


def edk2_kernel_case(ctx, name, append, initrd=None, image=None):
    """edk2 starts the image given to QEMU's -kernel, with -append as its
    load options and -initrd (bytes) served through Load File 2."""
    image = image or ctx.image(KERNEL)
    args = ft.edk2_pflash() + ("-kernel", image, "-append", append)
    files = ()
    if initrd is not None:
        args += ("-initrd", "initrd.img")
        files = (("initrd.img", initrd),)
    case = kb.BootCase(name=name, image=image, load="firmware", cpu="cortex-a15", memory="1G",
                       r1=0xFFFFFFFF, qemu_args=args, files=files, kernel_args=UEFI_ARGS, timeout=120)
    result = kb.run_firmware_case(case, "UEFI firmware")
    return result, clean(result.output)


def initrd_bytes():
    # Not a multiple of a page, and no two pages alike.
    return bytes((i * 7 + (i >> 12)) & 0xFF for i in range(0x23456))


def initrd_through_load_file2(ctx, name, append, want_initrd):
    result, out = edk2_kernel_case(ctx, name, append, initrd=initrd_bytes())
    rep = checked_boot(ctx, result)
    fdt, chosen = kernel_tree(result)
    dumped = kb.dump_lines(result.output).get("uefi-initrd.bin")
    if not want_initrd:
        if "kirvo,initrd-start" in chosen or dumped or LOADED_INITRD in out:
            kb._fail(result, "noinitrd, yet an initrd was loaded")
        return
    if LOADED_INITRD not in out:
        kb._fail(result, "the stub did not report loading the initrd")
    start, end = kb.be(chosen.get("kirvo,initrd-start", b"")), kb.be(chosen.get("kirvo,initrd-end", b""))
    if end - start != len(initrd_bytes()):
        kb._fail(result, "/chosen bounds %#x-%#x, not the file's %#x bytes" % (start, end, len(initrd_bytes())))
    ceiling = (int(rep["addr"], 16) & ~(INITRD_FRAME_ALIGN - 1)) + INITRD_WINDOW
    if end > ceiling + 1 or start & 0xFFF:
        kb._fail(result, "the initrd at %#x-%#x is not page-aligned below the ceiling %#x" % (start, end, ceiling))
    if not dumped or not dumped[2]:
        kb._fail(result, "the kernel did not dump the initrd")
    copy = open(os.path.join(result.workdir, "uefi-initrd.bin"), "rb").read()
    if copy != initrd_bytes():
        kb._fail(result, "the initrd's copy differs from the file")


def cases():
    """name -> test(ctx)"""
    return {
        "edk2-dtb-backslashes": lambda ctx: dtb_from_volume(ctx, "edk2-dtb-backslashes", "dtb=\\boot\\board.dtb"),
        "edk2-dtb-slashes": lambda ctx: dtb_from_volume(ctx, "edk2-dtb-slashes", "dtb=/boot/board.dtb"),
        "edk2-dtb-missing": lambda ctx: dtb_missing(ctx, "edk2-dtb-missing"),
        "edk2-initrd": lambda ctx: initrd_through_load_file2(ctx, "edk2-initrd", "console=ttyAMA0", True),
        "edk2-noinitrd": lambda ctx: initrd_through_load_file2(ctx, "edk2-noinitrd", "noinitrd", False),
    }


if __name__ == "__main__":
    sys.exit(kb.run_case_table(cases(), sys.argv[1:], make_context=lambda a: road.context(a.images)))
