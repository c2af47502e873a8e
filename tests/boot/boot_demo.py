#!/usr/bin/env python3
"""Boots an image under qemu-system-arm -M virt and prints what the test
kernel was handed: by QEMU's own loader (the direct road), or as an EFI
application by edk2 (QEMU's -kernel, --uefi) or by U-Boot's UEFI (bootefi
of EFI/BOOT/BOOTARM.EFI from a FAT directory on virtio, --uefi-uboot).

  boot_demo.py IMAGE [--cpu CPU] [--kimage K] [--work DIR]
               [--uefi | --uefi-uboot] [--append TEXT]

DIR (default: the image's directory) holds the boots' work directories
and edk2's writable variable store.
"""
import argparse
import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import boot_images  # noqa: E402
import firmware as fw  # noqa: E402
import kirvo_boot as kb  # noqa: E402
import uefi_boot as uefi  # noqa: E402

MODES = {0x10: "USR", 0x11: "FIQ", 0x12: "IRQ", 0x13: "SVC", 0x17: "ABT", 0x1A: "HYP", 0x1B: "UND", 0x1F: "SYS"}
MEMORY_TYPES = {2: "loader data", 5: "runtime code", 6: "runtime data", 11: "MMIO", 12: "MMIO port space"}
TABLES = {
    kb.CPU_STATE_TABLE_GUID: "processor state (the stub's)",
    "888eb0c6-8ede-4ff5-a8f0-9aee5cb977c2": "memory reservations (the stub's)",
    "e03fc20a-85dc-406e-b90e-4ab502371d95": "screen information (the stub's)",
    "1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b": "random seed (the stub's)",
    "b7799cb0-eca2-4943-9667-1fae07b747fa": "TPM event log (the stub's)",
    kb.EFI_DTB_TABLE_GUID: "device tree (the firmware's)",
    "eb66918a-7eef-402a-842e-931d21c38ae9": "runtime properties",
    "8868e871-e4f1-11d3-bc22-0080c73c8881": "ACPI 2.0",
    "eb9d2d31-2d88-11d3-9a16-0090273fc14d": "SMBIOS",
    "f2fd1544-9794-4a2c-992e-e5bbcf20e394": "SMBIOS 3",
    "dcfa911d-26eb-469f-a220-38b7dc461220": "memory attributes",
    "7739f24c-93d7-11d4-9a3a-0090273fc14d": "HOB list (edk2's)",
    "05ad34ba-6f02-4214-952e-4da0398e2bb9": "DXE services (edk2's)",
    "49152e77-1ada-4764-b7a2-7afefed95e8b": "debug image information (edk2's)",
    "4c19049f-4137-4dd3-9c10-8b97a83ffdfa": "memory type information (edk2's)",
}
# Inside U-Boot's double quotes these would end the quoting or expand.
UBOOT_SHELL_SPECIAL = set('"$\\') | {chr(c) for c in range(32)} | {"\x7f"}


def entry_state(rep):
    cpsr, sctlr = int(rep["cpsr"], 16), int(rep["sctlr"], 16)
    return "mode %s, IRQ %s, FIQ %s; MMU %s, data cache %s" % (
        MODES.get(cpsr & 0x1F, hex(cpsr & 0x1F)), "masked" if cpsr & 0x80 else "open",
        "masked" if cpsr & 0x40 else "open", "on" if sctlr & 1 else "off", "on" if sctlr & 4 else "off")


def direct_demo(a):
    case = kb.BootCase(name="demo", image=a.image, cpu=a.cpu, inspect=bool(a.kimage))
    print("$ " + " ".join(kb.build_command(case, kb._workdir(case))[0]))
    result = kb.run_case(case)
    print(result.output, end="" if result.output.endswith("\n") else "\n")
    rep = kb.check_boot(result)
    print("\nThe kernel was entered at %s (RAM start + 0x8000) and was handed:" % rep["addr"])
    print("  r0 = %s" % rep["r0"])
    print("  r1 = %s (machine number; QEMU passes 0xffffffff with a device tree)" % rep["r1"])
    print("  r2 = %s (the device tree QEMU built: its first word is the tree magic)" % rep["r2"])
    print("  " + entry_state(rep))
    print("  its image: %s bytes unpacked, checksum %s; booted in %.1f s" % (
        int(rep["size"], 16), rep["checksum"], result.elapsed))


class one_image:
    """The road tests' context for the one image the demo boots."""
    def __init__(self, image):
        self.path = image

    def kernel_size(self, _kernel):
        return boot_images.kernel_size(self.path)


def uefi_demo(a, work):
    if a.uefi == "edk2":
        # A writable variable store of the demo's own, kept between runs
        # like a machine's flash.
        variables = os.path.join(work, "AAVMF32_VARS.fd")
        if not os.path.exists(variables):
            shutil.copyfile(fw.firmware_file("KIRVO_EDK2_VARS", fw.EDK2_VARS), variables)
        case = uefi.edk2_kernel_case("demo-uefi", a.image, a.cpu, a.append, variables)
        run = lambda c: kb.run_firmware_case(c, "EFI stub: ")  # noqa: E731
    else:
        case = uefi.uboot_bootefi_case("demo-uefi-uboot", a.image, a.cpu, False, a.append,
                                       path="EFI/BOOT/BOOTARM.EFI")
        run = uefi.run_uboot_bootefi
    workdir = kb._workdir(case)
    print("$ (cd %s &&\n   %s)" % (workdir, " ".join(kb.build_command(case, workdir)[0])))
    result = run(case)
    out = kb.strip_colours(result.output)
    print(out, end="" if out.endswith("\n") else "\n")
    h = uefi.check_uefi_boot(one_image(a.image), result, uefi.expect(bootargs=a.append))
    rep = result.report

    print("\nThe stub said %r and %r, then the kernel was entered at %s" % (uefi.BOOTING, uefi.EXITING, rep["addr"]))
    print("(a 2 MiB-aligned base + 0x8000 in the 32 MiB the stub kept) and was handed:")
    print("  r0 = %s, r1 = %s, r2 = %s (the stub's device tree)" % (rep["r0"], rep["r1"], rep["r2"]))
    print("  " + entry_state(rep))
    bootargs = h.chosen.get("bootargs")
    print("  /chosen bootargs: %s" % (repr(bootargs.rstrip(b"\0").decode()) if bootargs is not None else "(none)"))
    print("  /chosen kirvo,uefi-system-table = %#x" % h.system_table)
    print("  /chosen kirvo,uefi-mmap-start = %#x, -size = %#x, -desc-size = %#x, -desc-ver = %d" % (
        h.map_addr, h.map_size, h.desc_size, h.desc_version))
    runtime = [d for d in h.memory_map if d.runtime]
    print("  memory map: %d descriptors, %d of them runtime, mapped for the kernel:" % (
        len(h.memory_map), len(runtime)))
    for d in runtime:
        print("    %-13s %#010x-%#010x -> %#010x" % (MEMORY_TYPES.get(d.type, "type %d" % d.type), d.phys,
                                                   d.end - 1, d.virt))
    print("  configuration tables (%d):" % len(h.tables))
    for guid, ptr, _, _ in h.tables:
        print("    %s at %#010x  %s" % (guid, ptr, TABLES.get(guid, "the firmware's own")))
    print("  booted in %.1f s" % result.elapsed)


def main(argv):
    ap = argparse.ArgumentParser()
    ap.add_argument("image")
    ap.add_argument("--cpu", default="cortex-a15")
    ap.add_argument("--kimage")
    ap.add_argument("--work", help="where the boots' files go (default: the image's directory)")
    road = ap.add_mutually_exclusive_group()
    road.add_argument("--uefi", action="store_const", const="edk2", help="edk2 starts the image (QEMU's -kernel)")
    road.add_argument("--uefi-uboot", dest="uefi", action="store_const", const="uboot",
                      help="U-Boot's bootefi starts EFI/BOOT/BOOTARM.EFI from a FAT directory on virtio")
    ap.add_argument("--append", help="the command line (the load options) on the UEFI road")
    a = ap.parse_args(argv)
    if a.append is not None and not a.uefi:
        ap.error("--append needs --uefi or --uefi-uboot")
    if a.uefi == "uboot" and a.append is not None and UBOOT_SHELL_SPECIAL & set(a.append):
        ap.error("--append: U-Boot's shell would change a text with quotes, $, backslashes or control characters")
    a.image = os.path.abspath(a.image)    # QEMU runs in the case's work directory
    work = os.path.abspath(a.work or os.path.dirname(a.image))
    os.makedirs(work, exist_ok=True)
    kb.configure(kimage=a.kimage, work=os.path.join(work, "boot-work"))
    try:
        uefi_demo(a, work) if a.uefi else direct_demo(a)
    except kb.BootFailure as e:
        print(e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
