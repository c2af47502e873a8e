"""UEFI boots of the image and the check of what the kernel was handed:
the boots that edk2 and U-Boot make of it (`edk2_kernel_case`,
`uboot_bootefi_case`), with the test kernel's UEFI dumps asked for, and
`check_uefi_boot`, which holds the dumps against what the road must leave:
the kernel's place, the stub's tree, the final memory map and its runtime
layout, the system table and the processor-state table, the stub's
messages in order."""
import dataclasses

import firmware as fw
import kirvo_boot as kb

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


@dataclasses.dataclass
class expect:
    """What the kernel must have been handed."""
    bootargs: str = None      # None: no "bootargs" in /chosen
    hyp: bool = False         # the firmware started the image in HYP mode
    mmu_at_entry: bool = True
    vamap: bool = True        # SetVirtualAddressMap was called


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
    out = kb.strip_colours(result.output)
    rep = result.report
    if rep is None:
        kb.fail(result, "the kernel never reported")
    h = kb.read_uefi_handoff(result)
    addr, r2 = int(rep["addr"], 16), int(rep["r2"], 16)

    # Entered at image_addr: a 2 MiB-aligned base + 0x8000 inside the
    # 32 MiB the stub kept, which the final map shows as loader data.
    base = addr - kb.KERNEL_TEXT_OFFSET
    region = h.descriptor_of(addr)
    if base % KERNEL_BASE_ALIGN or region is None or region.type != kb.EFI_LOADER_DATA or \
            region.phys != base + KERNEL_BASE_SLACK or region.pages * kb.EFI_PAGE != KERNEL_RESERVE_SIZE:
        kb.fail(result, "kernel at %#x: not a 2 MiB base + 0x8000 in a kept 32 MiB loader-data region (%s)" % (
            addr, region))
    # r2: the stub's new tree, in pages of its own, not the firmware's tree.
    firmware_tree = h.table(kb.EFI_DTB_TABLE_GUID)
    if firmware_tree is not None and firmware_tree[2] == r2:
        kb.fail(result, "r2 is the firmware's own tree")
    tree_region = h.descriptor_of(r2)
    if tree_region is None or tree_region.type != kb.EFI_LOADER_DATA:
        kb.fail(result, "the tree at r2 (%#x) is not in loader data (%s)" % (r2, tree_region))
    result.handed_r2 = r2
    size, bss = ctx.kernel_size(KERNEL)
    # Entered in HYP with the firmware's HYP translation on, the hand-over
    # clears HSCTLR's M, C and TE and keeps the firmware's other bits (its
    # I bit: the instruction cache may stay on).
    kb.check_boot(result, hyp=want.hyp, hsctlr_zero=HSCTLR_M | HSCTLR_C | HSCTLR_TE if want.mmu_at_entry else ~0,
                  size=size, bss=bss, addr=addr, r1=0xFFFFFFFF, atr2=kb.FDT_MAGIC_LE_WORD)

    bootargs = h.chosen.get("bootargs")
    if want.bootargs is None and bootargs is not None:
        kb.fail(result, "/chosen has bootargs %r, expected none" % bootargs)
    if want.bootargs is not None and bootargs != want.bootargs.encode() + b"\0":
        kb.fail(result, "/chosen bootargs %r, expected %r" % (bootargs, want.bootargs))

    # The map the properties describe: whole descriptors, version 1, and
    # the map's own buffer among them.
    if h.map_size == 0 or h.map_size % h.desc_size or h.desc_version != 1 or \
            len(h.memory_map) != h.map_size // h.desc_size:
        kb.fail(result, "map properties: size %#x, descriptor size %#x, version %d, %d descriptors dumped" % (
            h.map_size, h.desc_size, h.desc_version, len(h.memory_map)))
    holder = h.descriptor_of(h.map_addr)
    if holder is None or holder.type != kb.EFI_LOADER_DATA:
        kb.fail(result, "the final map at %#x is not in loader data" % h.map_addr)
    systab_region = h.descriptor_of(h.system_table)
    if systab_region is None or not systab_region.runtime:
        kb.fail(result, "the system table at %#x is not in runtime memory" % h.system_table)

    # The runtime layout, and whether the firmware applied it.
    runtime = [d for d in h.memory_map if d.runtime]
    if not runtime:
        kb.fail(result, "no runtime descriptors in the final map")
    got = [d.virt for d in runtime]
    if want.vamap:
        if got != expected_runtime_layout(h.memory_map):
            kb.fail(result, "runtime VirtualStart %s, expected the layout %s" % (
                [hex(v) for v in got], [hex(v) for v in expected_runtime_layout(h.memory_map)]))
        # Both firmwares convert their own system-table pointers when the
        # map is set: physical pointers here mean it never was.
        if not all(in_virtual_range(h, p) for p in (h.systab[13], h.systab[16])):
            kb.fail(result, "the system table's runtime-services and table pointers (%#x, %#x) are not "
                     "virtual: SetVirtualAddressMap was not applied" % (h.systab[13], h.systab[16]))
    else:
        if got != [d.phys for d in runtime]:
            kb.fail(result, "efi=novamap, but runtime descriptors are not flat: %s" % [hex(v) for v in got])
        if in_virtual_range(h, h.systab[13]) or h.descriptor_of(h.systab[13]) is None:
            kb.fail(result, "efi=novamap, but the runtime-services pointer %#x is not physical" % h.systab[13])

    # The processor-state table, found through the system table.
    cpu = h.table(kb.CPU_STATE_TABLE_GUID)
    if cpu is None or cpu[3] is None or len(cpu[3]) < kb.CPU_STATE_RECORD.size:
        kb.fail(result, "no processor-state table among the configuration tables")
    cpsr_in, control_in, cpsr_out, control_out = kb.CPU_STATE_RECORD.unpack_from(cpu[3])
    mode = kb.MODE_HYP if want.hyp else kb.MODE_SVC
    if cpsr_in & kb.MODE_MASK != mode or cpsr_out & kb.MODE_MASK != mode:
        kb.fail(result, "processor-state table modes %#x and %#x, expected %#x" % (
            cpsr_in & kb.MODE_MASK, cpsr_out & kb.MODE_MASK, mode))
    if bool(control_in & kb.SCTLR_M) != want.mmu_at_entry or control_out != control_in:
        kb.fail(result, "processor-state table control words %#x and %#x: MMU expected %s at entry, and the "
                 "exit leaves the control register alone" % (control_in, control_out,
                                                             "on" if want.mmu_at_entry else "off"))
    # The after-exit pair is read just before the hand-over, which keeps
    # the firmware's mode and masks outside HYP: the kernel's own.
    if not want.hyp and cpsr_out & PSR_MODE_AND_MASKS != int(rep["cpsr"], 16) & PSR_MODE_AND_MASKS:
        kb.fail(result, "after-exit status %#x, but the kernel runs with %s" % (cpsr_out, rep["cpsr"]))

    # The console: the firmware's messages, then ours, then the kernel.
    kernel_at = out.find("KIRVO-KERNEL r0=")
    positions = [out.find(t) for t in (BOOTING, EXITING)]
    if min(positions) < 0 or not positions[0] < positions[1] < kernel_at:
        kb.fail(result, "no %r then %r before the kernel" % (BOOTING, EXITING))
    return h


def edk2_kernel_case(name, image, cpu="cortex-a15", append=None, variables=None, initrd=None, **fields):
    """The boot in which edk2 starts `image` from QEMU's -kernel, with
    `append` (if not None) as its load options and `initrd` (bytes, if not
    None) as QEMU's -initrd, which edk2 serves through Load File 2;
    `variables`: a writable variable store (firmware.edk2_pflash);
    `fields`: more BootCase fields (memory, timeout...)."""
    qemu_args = fw.edk2_pflash(variables) + ("-kernel", image) + (("-append", append) if append is not None else ())
    files = ()
    if initrd is not None:
        qemu_args += ("-initrd", "initrd.img")
        files = (("initrd.img", initrd),)
    fields.setdefault("timeout", 90)
    return kb.BootCase(name=name, image=image, load="firmware", cpu=cpu, r1=0xFFFFFFFF, kernel_args=UEFI_ARGS,
                       qemu_args=qemu_args, files=files, **fields)


def uboot_bootefi_case(name, image, cpu, hyp, args, path="kirvo.efi"):
    """The boot in which U-Boot loads `image` as `path` from a FAT volume
    on a virtio disk and starts it with bootefi, its own tree given and
    `args` (if not None) in "bootargs" as the load options."""
    commands = (['setenv bootargs "%s"' % args] if args is not None else []) + [
        "virtio scan", "load virtio 0 ${kernel_addr_r} " + path, "bootefi ${kernel_addr_r} ${fdtcontroladdr}",
        fw.UBOOT_ECHO_ALIVE]
    opts = ("dtb-randomness=off",) + (("virtualization=on",) if hyp else ())
    return kb.BootCase(name=name, image=image, load="firmware", cpu=cpu, r1=0xFFFFFFFF, machine_opts=opts,
                       kernel_args=UEFI_ARGS, files=(("esp/" + path, image),),
                       qemu_args=("-bios", fw.firmware_file("KIRVO_UBOOT", fw.UBOOT)) + fw.ESP_DRIVE,
                       console=fw.uboot_commands(commands), stop_on=(fw.UBOOT_RESET, fw.UBOOT_ALIVE), timeout=90)


def run_uboot_bootefi(case):
    """Runs a bootefi case: bootefi must not come back to the prompt."""
    result = kb.run_case(case)
    if result.stopped_on == fw.UBOOT_ALIVE:
        kb.fail(result, "bootefi returned to the prompt")
    if fw.UBOOT_BANNER not in result.output:
        kb.fail(result, "no U-Boot banner")
    return result
