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
import dataclasses
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import direct_road_tests as road  # noqa: E402
import firmware_tests as ft  # noqa: E402
import kirvo_boot as kb  # noqa: E402

KERNEL = "kernel-small"
KERNEL_BASE_ALIGN = 0x200000
KERNEL_BASE_SLACK = 0x3000          # the kept region starts this far past the base
KERNEL_RESERVE_SIZE = 0x2000000
RUNTIME_VIRTUAL_BASE = 0x20000000   # no RNG device here: the base is not randomised
RUNTIME_REGION_ALIGN, RUNTIME_LARGE_REGION_ALIGN = 0x10000, 0x200000
UEFI_ARGS = ("dtb=tree.dtb", "uefi=uefi")
HSCTLR_M, HSCTLR_C, HSCTLR_TE = 0x1, 0x4, 0x40000000
PSR_MODE_AND_MASKS = 0x1DF      # A, I, F and the mode

BOOTING = "EFI stub: Booting Kirvo Kernel..."
EXITING = "EFI stub: Exiting boot services..."
EDK2_BANNER = "UEFI firmware"
UBOOT_BANNER = "U-Boot 20"
# Shown by U-Boot once it runs the command after bootefi; the quotes keep
# the typed line from matching.
UBOOT_ALIVE = "KIRVO-UBOOT-ALIVE"
UBOOT_ECHO_ALIVE = 'echo KIRVO-UBOOT-AL""IVE'


@dataclasses.dataclass
class expect:
    """What the kernel must have been handed."""
    bootargs: str = None      # None: no "bootargs" in /chosen
    hyp: bool = False         # the firmware started the image in HYP mode
    mmu_at_entry: bool = True
    vamap: bool = True        # SetVirtualAddressMap was called


def strip_colours(text):
    return re.sub(r"\x1b\[[0-9;=?]*[A-Za-z]", "", text).replace("\r", "")


def round_up(x, align):
    return ((x - 1) | (align - 1)) + 1 if x else 0


def expected_runtime_layout(memory_map, base=RUNTIME_VIRTUAL_BASE):
    """VirtualStart of each runtime descriptor, laid out in map order from
    the base: 2 MiB alignment for a 2 MiB-aligned region of 2 MiB or more,
    64 KiB otherwise, keeping the offset into its 64 KiB."""
    out = []
    for d in memory_map:
        if not d.runtime:
            continue
        offset = d.phys % RUNTIME_REGION_ALIGN
        span = d.pages * kb.EFI_PAGE + offset
        large = d.phys % RUNTIME_LARGE_REGION_ALIGN == 0 and span >= RUNTIME_LARGE_REGION_ALIGN
        base = round_up(base, RUNTIME_LARGE_REGION_ALIGN if large else RUNTIME_REGION_ALIGN)
        out.append(base + offset)
        base += span
    return out


def in_virtual_range(h, ptr):
    return any(d.runtime and d.virt != d.phys and d.virt <= ptr < d.virt + d.pages * kb.EFI_PAGE
               for d in h.memory_map)


def check_uefi_boot(ctx, result, want):
    """The whole hand-over of a UEFI boot, against the dumps."""
    out = strip_colours(result.output)
    rep = result.report
    if rep is None:
        kb._fail(result, "the kernel never reported")
    h = kb.read_uefi_handoff(result)
    addr, r2 = int(rep["addr"], 16), int(rep["r2"], 16)

    # Entered at image_addr: a 2 MiB-aligned base + 0x8000 inside the
    # 32 MiB the stub kept, which the final map shows as loader data.
    base = addr - kb.KERNEL_TEXT_OFFSET
    region = h.descriptor_of(addr)
    if base % KERNEL_BASE_ALIGN or region is None or region.type != kb.EFI_LOADER_DATA or \
            region.phys != base + KERNEL_BASE_SLACK or region.pages * kb.EFI_PAGE != KERNEL_RESERVE_SIZE:
        kb._fail(result, "kernel at %#x: not a 2 MiB base + 0x8000 in a kept 32 MiB loader-data region (%s)" % (
            addr, region))
    # r2: the stub's new tree, in pages of its own, not the firmware's tree.
    firmware_tree = h.table(kb.EFI_DTB_TABLE_GUID)
    if firmware_tree is not None and firmware_tree[2] == r2:
        kb._fail(result, "r2 is the firmware's own tree")
    tree_region = h.descriptor_of(r2)
    if tree_region is None or tree_region.type != kb.EFI_LOADER_DATA:
        kb._fail(result, "the tree at r2 (%#x) is not in loader data (%s)" % (r2, tree_region))
    result.handed_r2 = r2
    size, bss = ctx.kernel_size(KERNEL)
    # Entered in HYP with the firmware's HYP translation on, the hand-over
    # clears HSCTLR's M, C and TE and keeps the firmware's other bits (its
    # I bit: the instruction cache may stay on).
    kb.check_boot(result, hyp=want.hyp, hsctlr_zero=HSCTLR_M | HSCTLR_C | HSCTLR_TE if want.mmu_at_entry else ~0,
                  size=size, bss=bss, addr=addr, r1=0xFFFFFFFF, atr2=kb.FDT_MAGIC_LE_WORD)

    bootargs = h.chosen.get("bootargs")
    if want.bootargs is None and bootargs is not None:
        kb._fail(result, "/chosen has bootargs %r, expected none" % bootargs)
    if want.bootargs is not None and bootargs != want.bootargs.encode() + b"\0":
        kb._fail(result, "/chosen bootargs %r, expected %r" % (bootargs, want.bootargs))

    # The map the properties describe: whole descriptors, version 1, and
    # the map's own buffer among them.
    if h.map_size == 0 or h.map_size % h.desc_size or h.desc_version != 1 or \
            len(h.memory_map) != h.map_size // h.desc_size:
        kb._fail(result, "map properties: size %#x, descriptor size %#x, version %d, %d descriptors dumped" % (
            h.map_size, h.desc_size, h.desc_version, len(h.memory_map)))
    holder = h.descriptor_of(h.map_addr)
    if holder is None or holder.type != kb.EFI_LOADER_DATA:
        kb._fail(result, "the final map at %#x is not in loader data" % h.map_addr)
    systab_region = h.descriptor_of(h.system_table)
    if systab_region is None or not systab_region.runtime:
        kb._fail(result, "the system table at %#x is not in runtime memory" % h.system_table)

    # The runtime layout, and whether the firmware applied it.
    runtime = [d for d in h.memory_map if d.runtime]
    if not runtime:
        kb._fail(result, "no runtime descriptors in the final map")
    got = [d.virt for d in runtime]
    if want.vamap:
        if got != expected_runtime_layout(h.memory_map):
            kb._fail(result, "runtime VirtualStart %s, expected the layout %s" % (
                [hex(v) for v in got], [hex(v) for v in expected_runtime_layout(h.memory_map)]))
        # Both firmwares convert their own system-table pointers when the
        # map is set: physical pointers here mean it never was.
        if not all(in_virtual_range(h, p) for p in (h.systab[13], h.systab[16])):
            kb._fail(result, "the system table's runtime-services and table pointers (%#x, %#x) are not "
                     "virtual: SetVirtualAddressMap was not applied" % (h.systab[13], h.systab[16]))
    else:
        if got != [d.phys for d in runtime]:
            kb._fail(result, "efi=novamap, but runtime descriptors are not flat: %s" % [hex(v) for v in got])
        if in_virtual_range(h, h.systab[13]) or h.descriptor_of(h.systab[13]) is None:
            kb._fail(result, "efi=novamap, but the runtime-services pointer %#x is not physical" % h.systab[13])

    # The processor-state table, found through the system table.
    cpu = h.table(kb.CPU_STATE_TABLE_GUID)
    if cpu is None or cpu[3] is None or len(cpu[3]) < kb.CPU_STATE_RECORD.size:
        kb._fail(result, "no processor-state table among the configuration tables")
    cpsr_in, control_in, cpsr_out, control_out = kb.CPU_STATE_RECORD.unpack_from(cpu[3])
    mode = kb.MODE_HYP if want.hyp else kb.MODE_SVC
    if cpsr_in & kb.MODE_MASK != mode or cpsr_out & kb.MODE_MASK != mode:
        kb._fail(result, "processor-state table modes %#x and %#x, expected %#x" % (
            cpsr_in & kb.MODE_MASK, cpsr_out & kb.MODE_MASK, mode))
    if bool(control_in & kb.SCTLR_M) != want.mmu_at_entry or control_out != control_in:
        kb._fail(result, "processor-state table control words %#x and %#x: MMU expected %s at entry, and the "
                 "exit leaves the control register alone" % (control_in, control_out,
                                                             "on" if want.mmu_at_entry else "off"))
    # The after-exit pair is read just before the hand-over, which keeps
    # the firmware's mode and masks outside HYP: the kernel's own.
    if not want.hyp and cpsr_out & PSR_MODE_AND_MASKS != int(rep["cpsr"], 16) & PSR_MODE_AND_MASKS:
        kb._fail(result, "after-exit status %#x, but the kernel runs with %s" % (cpsr_out, rep["cpsr"]))

    # The console: the firmware's messages, then ours, then the kernel.
    kernel_at = out.find("KIRVO-KERNEL r0=")
    positions = [out.find(t) for t in (BOOTING, EXITING)]
    if min(positions) < 0 or not positions[0] < positions[1] < kernel_at:
        kb._fail(result, "no %r then %r before the kernel" % (BOOTING, EXITING))
    return h


def edk2_kernel_case(name, image, cpu, append, variables=None):
    """The boot in which edk2 starts `image` from QEMU's -kernel, with
    `append` (if not None) as its load options; `variables`: a writable
    variable store (ft.edk2_pflash)."""
    qemu_args = ft.edk2_pflash(variables) + ("-kernel", image) + (("-append", append) if append is not None else ())
    return kb.BootCase(name=name, image=image, load="firmware", cpu=cpu, r1=0xFFFFFFFF, kernel_args=UEFI_ARGS,
                       qemu_args=qemu_args, timeout=90)


def edk2_kernel(ctx, name, cpu, append, want):
    """edk2 starts the image given to QEMU's -kernel, with -append as its
    load options."""
    result = kb.run_firmware_case(edk2_kernel_case(name, ctx.image(KERNEL), cpu, append), "EFI stub: ")
    if EDK2_BANNER not in result.output:
        kb._fail(result, "no edk2 banner")
    check_uefi_boot(ctx, result, want)


def startup_script(*lines):
    return "".join(l + "\r\n" for l in lines).encode()


def edk2_fat(ctx, name, cpu, removable, args):
    """edk2 starts the image from a FAT volume on a virtio disk: as the
    removable-media boot file EFI/BOOT/BOOTARM.EFI, which its boot manager
    starts without load options, or from its shell's startup.nsh with
    load options (the shell's whole command line, the image's name first)."""
    image = ctx.image(KERNEL)
    if removable:
        files = (("esp/EFI/BOOT/BOOTARM.EFI", image),)
    else:
        files = (("esp/kirvo.efi", image), ("esp/startup.nsh", startup_script("fs0:", "kirvo.efi " + args)))
    case = kb.BootCase(name=name, image=image, load="firmware", cpu=cpu, r1=0xFFFFFFFF, kernel_args=UEFI_ARGS,
                       files=files, qemu_args=ft.edk2_pflash() + ft.ESP_DRIVE, timeout=90)
    result = kb.run_firmware_case(case, "EFI stub: ")
    check_uefi_boot(ctx, result, expect(bootargs=None if removable else "kirvo.efi " + args))


def uboot_commands(commands):
    return (("Hit any key to stop autoboot", " "),) + tuple(("=> ", c + "\r") for c in commands)


def uboot_bootefi(ctx, name, cpu, hyp, args):
    """U-Boot loads the image from a FAT volume on a virtio disk and
    starts it with bootefi, its tree given and "bootargs" as the load
    options."""
    result = run_uboot_bootefi(uboot_bootefi_case(name, ctx.image(KERNEL), cpu, hyp, args))
    check_uefi_boot(ctx, result, expect(bootargs=args, hyp=hyp))


def uboot_bootefi_case(name, image, cpu, hyp, args, path="kirvo.efi"):
    """The boot in which U-Boot loads `image` as `path` from a FAT volume
    on a virtio disk and starts it with bootefi, its own tree given and
    `args` (if not None) in "bootargs" as the load options."""
    commands = (['setenv bootargs "%s"' % args] if args is not None else []) + [
        "virtio scan", "load virtio 0 ${kernel_addr_r} " + path, "bootefi ${kernel_addr_r} ${fdtcontroladdr}",
        UBOOT_ECHO_ALIVE]
    opts = ("dtb-randomness=off",) + (("virtualization=on",) if hyp else ())
    return kb.BootCase(name=name, image=image, load="firmware", cpu=cpu, r1=0xFFFFFFFF, machine_opts=opts,
                       kernel_args=UEFI_ARGS, files=(("esp/" + path, image),),
                       qemu_args=("-bios", ft.firmware_file("KIRVO_UBOOT", ft.UBOOT)) + ft.ESP_DRIVE,
                       console=uboot_commands(commands), stop_on=(ft.UBOOT_RESET, UBOOT_ALIVE), timeout=90)


def run_uboot_bootefi(case):
    result = kb.run_case(case)
    if result.stopped_on == UBOOT_ALIVE:
        kb._fail(result, "bootefi returned to the prompt")
    if UBOOT_BANNER not in result.output:
        kb._fail(result, "no U-Boot banner")
    return result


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
    out = strip_colours(result.output)
    if result.report is not None:
        kb._fail(result, "the kernel was entered; expected the road to fail")
    at = out.find(message)
    if at < 0 or EXITING in out:
        kb._fail(result, "no %r before any exit from boot services" % message)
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
        kb._fail(result, "edk2 did not go on to its next boot option after the image returned")


def edk2_missing_tree_case(ctx, name, **fields):
    image = ctx.image(KERNEL)
    return kb.BootCase(name=name, image=image, load="firmware", r1=0xFFFFFFFF, kernel_args=UEFI_ARGS,
                       qemu_args=ft.edk2_pflash() + ("-kernel", image, "-append", MISSING_TREE), **fields)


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
    kb._fail(result, "the harness passed a boot that was to hang after the image returned")


def uboot_road_fails(ctx, name):
    """The stub fails under U-Boot's bootefi and returns: U-Boot's prompt
    comes back and runs the next command."""
    image = ctx.image(KERNEL)
    commands = ["virtio scan", "load virtio 0 ${kernel_addr_r} kirvo.efi",
                "bootefi ${kernel_addr_r} ${fdtcontroladdr}", UBOOT_ECHO_ALIVE]
    case = kb.BootCase(name=name, image=image, load="firmware", memory=SMALL_MEMORY, r1=0xFFFFFFFF,
                       kernel_args=UEFI_ARGS, files=(("esp/kirvo.efi", image),),
                       qemu_args=("-bios", ft.firmware_file("KIRVO_UBOOT", ft.UBOOT)) + ft.ESP_DRIVE,
                       console=uboot_commands(commands), stop_on=(ft.UBOOT_RESET, UBOOT_ALIVE), timeout=90)
    result = kb.run_case(case)
    out, _ = check_road_failed(result, PLACEMENT_FAILED)
    if result.stopped_on != UBOOT_ALIVE:
        kb._fail(result, "U-Boot's prompt did not come back after the image returned")
    m = re.search(r"Application failed, r = (\d+)", out)
    if m is None or int(m.group(1)) == 0:
        kb._fail(result, "U-Boot did not see the stub's error status")


APPEND = "console=ttyAMA0 kirvo uefi road"


def cases():
    """name -> test(ctx)"""
    table = {}
    for cpu in road.CPUS:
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
    sys.exit(kb.run_case_table(cases(), sys.argv[1:], make_context=lambda a: road.context(a.images)))
