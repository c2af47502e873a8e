#!/usr/bin/env python3
"""Boot tests of the UEFI road: real firmware starts the image as an EFI
application, the stub leaves boot services and hands over to the boot
wrapper, and the test kernel dumps what it was handed (its tree at r2, the
memory map, the system table and the configuration tables that /chosen
names). Each case is one ctest test (registered by CMakeLists.txt from
--list).

  uefi_road_tests.py --list
  uefi_road_tests.py --run NAME --images DIR --kimage K --fixtures DIR [--work DIR]
"""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import firmware as fw  # noqa: E402
import kirvo_boot as kb  # noqa: E402
from boot_context import CPUS, context  # noqa: E402
from uefi_boot import (EXITING, KERNEL, UEFI_ARGS, check_uefi_boot, edk2_kernel_case, expect,  # noqa: E402
                       run_uboot_bootefi, uboot_bootefi_case)


def edk2_kernel(ctx, name, cpu, append, want):
    """edk2 starts the image given to QEMU's -kernel, with -append as its
    load options."""
    result = kb.run_firmware_case(edk2_kernel_case(name, ctx.image(KERNEL), cpu, append), "EFI stub: ")
    if fw.EDK2_BANNER not in result.output:
        kb.fail(result, "no edk2 banner")
    check_uefi_boot(ctx, result, want)


def edk2_fat(ctx, name, cpu, removable, args):
    """edk2 starts the image from a FAT volume on a virtio disk: as the
    removable-media boot file EFI/BOOT/BOOTARM.EFI, which its boot manager
    starts without load options, or from its shell's startup.nsh with
    load options (the shell's whole command line, the image's name first)."""
    image = ctx.image(KERNEL)
    if removable:
        files = (("esp/EFI/BOOT/BOOTARM.EFI", image),)
    else:
        files = (("esp/kirvo.efi", image), ("esp/startup.nsh", fw.startup_script("fs0:", "kirvo.efi " + args)))
    case = kb.BootCase(name=name, image=image, load="firmware", cpu=cpu, r1=0xFFFFFFFF, kernel_args=UEFI_ARGS,
                       files=files, qemu_args=fw.edk2_pflash() + fw.ESP_DRIVE, timeout=90)
    result = kb.run_firmware_case(case, "EFI stub: ")
    check_uefi_boot(ctx, result, expect(bootargs=None if removable else "kirvo.efi " + args))


def uboot_bootefi(ctx, name, cpu, hyp, args):
    """U-Boot loads the image from a FAT volume on a virtio disk and
    starts it with bootefi, its tree given and "bootargs" as the load
    options."""
    result = run_uboot_bootefi(uboot_bootefi_case(name, ctx.image(KERNEL), cpu, hyp, args))
    check_uefi_boot(ctx, result, expect(bootargs=args, hyp=hyp))


# A failing road: the kernel region (34 MiB before trimming) does not fit
# in a machine this small, so the stub returns to the firmware, which must
# still work. (edk2 itself needs 128 MiB, where the region always fits.)
SMALL_MEMORY = "48M"
PLACEMENT_FAILED = "EFI stub: ERROR: Failed to relocate kernel"


# Another failing road: a "dtb=" file that is not there (Secure Boot is off
# in the shipped variables, so the stub looks for it). Under edk2's shell
# volume_tests.py's edk2-dtb-missing shows the shell working after it.
MISSING_TREE = "dtb=missing.dtb"
TREE_FILE_FAILED = "EFI stub: ERROR: Failed to load device tree!"
EDK2_NEXT_OPTION = 'BdsDxe: loading Boot0002 "EFI Internal Shell"'


def check_road_failed(result, message):
    out = kb.strip_colours(result.output)
    if result.report is not None:
        kb.fail(result, "the kernel was entered; expected the road to fail")
    at = out.find(message)
    if at < 0 or EXITING in out:
        kb.fail(result, "no %r before any exit from boot services" % message)
    return out, at


def edk2_kernel_road_fails(ctx, name):
    """The stub fails when edk2 starts it through -kernel and returns:
    edk2's boot manager goes on to its next option. (Its shell then stops
    in a data abort while it maps the volumes; a grub-mkimage control
    application that returns does the same, so that is edk2's.)"""
    case = edk2_missing_tree_case(ctx, name, stop_on=(EDK2_NEXT_OPTION,), timeout=90)
    result = kb.run_firmware_case(case, "EFI stub: ", TREE_FILE_FAILED)
    out, at = check_road_failed(result, TREE_FILE_FAILED)
    if out.find(EDK2_NEXT_OPTION, at) < 0:
        kb.fail(result, "edk2 did not go on to its next boot option after the image returned")


def edk2_missing_tree_case(ctx, name, **fields):
    image = ctx.image(KERNEL)
    return kb.BootCase(name=name, image=image, load="firmware", r1=0xFFFFFFFF, kernel_args=UEFI_ARGS,
                       qemu_args=fw.edk2_pflash() + ("-kernel", image, "-append", MISSING_TREE), **fields)


def edk2_hang_after_return(ctx, name):
    """The harness's verdict on a firmware that hangs after our image
    returned: left to go on after edk2-kernel-road-fails' stop, edk2's shell
    stops in a data abort (its own, as after any -kernel image that
    returns). Without the one retry that the road tests allow such a hang,
    the boot must fail and say that it hung after the image returned, with
    the processor's registers."""
    case = edk2_missing_tree_case(ctx, name, timeout=45)
    try:
        result = kb.run_firmware_case(case, "EFI stub: ", TREE_FILE_FAILED, retry_after_return=False)
    except kb.BootFailure as e:
        verdict = str(e).splitlines()[0]
        if kb.HUNG_AFTER_RETURN not in verdict or "pc unknown" in verdict or "psr unknown" in verdict:
            raise kb.BootFailure("the harness's verdict does not say the boot hung %s, with pc and psr:\n%s" % (
                kb.HUNG_AFTER_RETURN, e))
        print("the harness's verdict: %s" % verdict)
        return
    kb.fail(result, "the harness passed a boot that was to hang after the image returned")


def uboot_road_fails(ctx, name):
    """The stub fails under U-Boot's bootefi and returns: U-Boot's prompt
    comes back and runs the next command."""
    image = ctx.image(KERNEL)
    commands = ["virtio scan", "load virtio 0 ${kernel_addr_r} kirvo.efi",
                "bootefi ${kernel_addr_r} ${fdtcontroladdr}", fw.UBOOT_ECHO_ALIVE]
    case = kb.BootCase(name=name, image=image, load="firmware", memory=SMALL_MEMORY, r1=0xFFFFFFFF,
                       kernel_args=UEFI_ARGS, files=(("esp/kirvo.efi", image),),
                       qemu_args=("-bios", fw.firmware_file("KIRVO_UBOOT", fw.UBOOT)) + fw.ESP_DRIVE,
                       console=fw.uboot_commands(commands), stop_on=(fw.UBOOT_RESET, fw.UBOOT_ALIVE), timeout=90)
    result = kb.run_case(case)
    out, _ = check_road_failed(result, PLACEMENT_FAILED)
    if result.stopped_on != fw.UBOOT_ALIVE:
        kb.fail(result, "U-Boot's prompt did not come back after the image returned")
    m = re.search(r"Application failed, r = (\d+)", out)
    if m is None or int(m.group(1)) == 0:
        kb.fail(result, "U-Boot did not see the stub's error status")


APPEND = "console=ttyAMA0 kirvo uefi road"


def cases():
    """name -> test(ctx)"""
    table = {}
    for cpu in CPUS:
        c = cpu.replace("cortex-", "")
        table["edk2-kernel-" + c] = lambda ctx, n="edk2-kernel-" + c, cpu=cpu: edk2_kernel(
            ctx, n, cpu, APPEND, expect(bootargs=APPEND))
        table["edk2-shell-fat-" + c] = lambda ctx, n="edk2-shell-fat-" + c, cpu=cpu: edk2_fat(
            ctx, n, cpu, False, APPEND)
        table["uboot-bootefi-" + c] = lambda ctx, n="uboot-bootefi-" + c, cpu=cpu: uboot_bootefi(
            ctx, n, cpu, False, APPEND)
    novamap = "efi=novamap " + APPEND
    table["edk2-kernel-novamap"] = lambda ctx: edk2_kernel(
        ctx, "edk2-kernel-novamap", "cortex-a15", novamap, expect(bootargs=novamap, vamap=False))
    table["edk2-removable"] = lambda ctx: edk2_fat(ctx, "edk2-removable", "cortex-a15", True, None)
    table["uboot-bootefi-hyp"] = lambda ctx: uboot_bootefi(ctx, "uboot-bootefi-hyp", "cortex-a15", True, APPEND)
    table["uboot-road-fails"] = lambda ctx: uboot_road_fails(ctx, "uboot-road-fails")
    table["edk2-kernel-road-fails"] = lambda ctx: edk2_kernel_road_fails(ctx, "edk2-kernel-road-fails")
    table["edk2-hang-after-return"] = lambda ctx: edk2_hang_after_return(ctx, "edk2-hang-after-return")
    return table


if __name__ == "__main__":
    sys.exit(kb.run_case_table(cases(), sys.argv[1:], make_context=lambda a: context(a.images)))
