#!/usr/bin/env python3
"""Boot tests through real firmware on virt: U-Boot's bootz and the edk2
UEFI shell, both driven over the serial console. Each case is one ctest
test (registered by CMakeLists.txt from --list).

  firmware_tests.py --list
  firmware_tests.py --run NAME --images DIR --kimage K --fixtures DIR [--work DIR]

The firmware files, and how to override them, are firmware.py's.
"""
import dataclasses
import os
import re
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import boot_context  # noqa: E402
import firmware as fw  # noqa: E402
import kirvo_boot as kb  # noqa: E402

RAM = 0x40000000
@dataclasses.dataclass
class uboot_case:
    cpu: str
    kernel: str
    image_addr: int       # where bootz finds the image
    expect_move: bool
    machid: int = None    # set in U-Boot's environment: bootz hands it over in r1
    hyp: bool = False     # virtualization=on: U-Boot runs, and starts the image, in HYP mode


UBOOT_CASES = {
    # Far above the kernel's end: runs where U-Boot put it.
    "uboot-high-a15": uboot_case("cortex-a15", "kernel-small", RAM + 0x2000000, False),
    "uboot-high-a7": uboot_case("cortex-a7", "kernel-small", RAM + 0x2000000, False),
    # Inside the kernel's place: must move first.
    "uboot-low-a15": uboot_case("cortex-a15", "kernel-small", RAM + 0x10000, True, machid=kb.MACHINE_NUMBER),
    "uboot-low-a7": uboot_case("cortex-a7", "kernel-small", RAM + 0x10000, True, machid=kb.MACHINE_NUMBER),
    # A kernel of a real kernel's size at U-Boot's kernel_addr_r.
    "uboot-big": uboot_case("cortex-a15", "kernel-big", RAM + 0x400000, True),
    # Entered in HYP mode and moved: the HYP vectors follow the copy.
    "uboot-hyp-moved": uboot_case("cortex-a15", "kernel-small", RAM + 0x10000, True, hyp=True),
}


def uboot_boot(ctx, name, c):
    image = ctx.image(c.kernel)
    size = os.path.getsize(image)
    commands = []
    if c.machid is not None:
        commands.append("setenv machid %#x" % c.machid)
    if c.image_addr != fw.STAGE:
        commands.append("cp.b %#x %#x %#x" % (fw.STAGE, c.image_addr, size))
    commands += ["bootz %#x - ${fdtcontroladdr}" % c.image_addr, fw.UBOOT_ECHO_RETURNED]
    probe, want = boot_context.move_probe(ctx, c.kernel, c.image_addr, RAM)
    opts = ("dtb-randomness=off",) + (("virtualization=on",) if c.hyp else ())
    case = kb.BootCase(name=name, image=image, load="firmware", cpu=c.cpu, machine_opts=opts,
                       r1=0 if c.machid is None else c.machid, loads=((image, fw.STAGE),),
                       qemu_args=("-bios", fw.firmware_file("KIRVO_UBOOT", fw.UBOOT)),
                       console=fw.uboot_commands(commands),
                       stop_on=(fw.UBOOT_RESET, fw.UBOOT_RETURNED), kernel_args=(probe,),
                       timeout=120 if size > 1 << 20 else 60)
    result = kb.run_case(case)
    if result.stopped_on == fw.UBOOT_RETURNED:
        kb.fail(result, "bootz returned to the prompt")

    # bootz read the header: start word 0 (runs where placed), end = file length.
    m = re.search(r"Kernel image @ (0x[0-9a-f]+) \[ (0x[0-9a-f]+) - (0x[0-9a-f]+) \]", result.output)
    if not m or [int(g, 16) for g in m.groups()] != [c.image_addr, 0, size]:
        kb.fail(result, "bootz did not take the image at %#x as [0 - %#x]" % (c.image_addr, size))
    # The tree U-Boot hands over, in place or relocated.
    m = re.search(r"(?:Using Device Tree in place at|Loading Device Tree to) ([0-9a-f]+)", result.output)
    if not m:
        kb.fail(result, "U-Boot named no device tree")
    result.handed_r2 = int(m.group(1), 16)

    size_unpacked, bss = ctx.kernel_size(c.kernel)
    rep = kb.check_boot(result, hyp=c.hyp, size=size_unpacked, bss=bss)
    if rep.get("atr2") is None or int(rep["atr2"], 16) != kb.FDT_MAGIC_LE_WORD:
        kb.fail(result, "r2 does not point to a device tree (word there: %s)" % rep.get("atr2"))
    if boot_context.moved(result, want) != c.expect_move:
        kb.fail(result, "the image %s, expected it %s" % (
            "moved" if not c.expect_move else "did not move", "to move" if c.expect_move else "to stay"))


# The UEFI shell is silent when an application returns an error status,
# which %lasterror% then holds as it is (0x80000003 for EFI_UNSUPPORTED);
# when the image cannot be loaded it says "Command Error Status: ..." and
# %lasterror% holds the shell's own code (0x3 for unsupported).
EFI_UNSUPPORTED = 0x80000003
PE_SIGNATURE_AT = 0x3C
PE_MACHINE_X64 = 0x8664


def foreign_machine(image):
    """The image with its PE machine field set to x64: firmware must refuse
    it, which shows that the shell's report tells a refusal from a run."""
    data = bytearray(open(image, "rb").read())
    pe, = struct.unpack_from("<I", data, PE_SIGNATURE_AT)
    if data[pe:pe + 4] != b"PE\0\0":
        raise kb.BootFailure("harness: no PE signature in %s" % image)
    struct.pack_into("<H", data, pe + 4, PE_MACHINE_X64)
    return bytes(data)


def between(output, start, end):
    """The output from the first `start` to the next `end`."""
    at = output.find(start)
    if at < 0:
        return ""
    stop = output.find(end, at)
    return output[at:] if stop < 0 else output[at:stop]


def shell_line(output, tag):
    m = re.search(r"^KIRVO-SHELL %s status=(0x[0-9A-Fa-f]+)" % tag, output, re.M)
    return int(m.group(1), 16) if m else None


def edk2_shell(ctx, name, cpu):
    image = ctx.image("kernel-small")
    console = (
        (fw.FIRMWARE_UP, " "),        # any key: on to the prompt at once (colours split the line)
        ("Shell> ", "fs0:\r"),
        (fw.SHELL_PROMPT, "foreign.efi\r"),
        (fw.SHELL_PROMPT, "echo KIRVO-SHELL control status=%lasterror%\r"),
        (fw.SHELL_PROMPT, "kirvo.efi\r"),   # the UEFI road: it does not come back
    )
    qemu_args = fw.edk2_pflash() + fw.ESP_DRIVE
    case = kb.BootCase(name=name, image=image, load="firmware", cpu=cpu, r1=0xFFFFFFFF,
                       qemu_args=qemu_args, console=console,
                       files=(("esp/kirvo.efi", image), ("esp/foreign.efi", foreign_machine(image))), timeout=90)
    result = kb.run_firmware_case(case, fw.FIRMWARE_UP)
    out = kb.strip_colours(result.output)
    if result.timed_out:
        kb.fail(result, "the shell did not finish within %g s" % case.timeout)
    if not result.console_done:
        kb.fail(result, "the shell never asked for all the commands")
    control = shell_line(out, "control")
    if control in (None, EFI_UNSUPPORTED) or fw.SHELL_REFUSED not in between(out, "foreign.efi", "KIRVO-SHELL control"):
        kb.fail(result, "the shell did not report the foreign image's refusal the way this test relies on")
    run = out[out.find("kirvo.efi"):]
    if fw.SHELL_REFUSED in run or fw.SHELL_NOT_FOUND in run:
        kb.fail(result, "the firmware did not load the image")
    if "EFI stub: Booting Kirvo Kernel..." not in run:
        kb.fail(result, "the EFI stub did not start its road")
    # The stub's own tree is handed over; its address is the stub's choice.
    if result.report is not None and "r2" in result.report:
        result.handed_r2 = int(result.report["r2"], 16)
    size_unpacked, bss = ctx.kernel_size("kernel-small")
    rep = kb.check_boot(result, size=size_unpacked, bss=bss)
    if rep.get("atr2") is None or int(rep["atr2"], 16) != kb.FDT_MAGIC_LE_WORD:
        kb.fail(result, "r2 does not point to a device tree (word there: %s)" % rep.get("atr2"))


def cases():
    """name -> test(ctx)"""
    table = {}
    for name, c in UBOOT_CASES.items():
        table[name] = lambda ctx, n=name, c=c: uboot_boot(ctx, n, c)
    for cpu in boot_context.CPUS:
        n = "edk2-shell-" + cpu.replace("cortex-", "")
        table[n] = lambda ctx, n=n, cpu=cpu: edk2_shell(ctx, n, cpu)
    return table


if __name__ == "__main__":
    sys.exit(kb.run_case_table(cases(), sys.argv[1:], make_context=lambda a: boot_context.context(a.images)))
