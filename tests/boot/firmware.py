"""The real firmware the boot tests run on virt, and what they type to it
and read from it: U-Boot and edk2's files, the FAT volume, the console
texts that mark their stages.

Firmware files (Debian's u-boot-qemu and qemu-efi-arm) can be overridden
with KIRVO_UBOOT, KIRVO_EDK2_CODE and KIRVO_EDK2_VARS.
"""
import os

import kirvo_boot as kb

RAM = 0x40000000
UBOOT = "/usr/lib/u-boot/qemu_arm/u-boot.bin"
EDK2_CODE = "/usr/share/AAVMF/AAVMF32_CODE.fd"
EDK2_VARS = "/usr/share/AAVMF/AAVMF32_VARS.fd"

# QEMU will not load over its tree in the first MiB, so images are placed
# at STAGE and U-Boot copies them where the case wants them.
STAGE = RAM + 0x3000000
UBOOT_BANNER = "U-Boot 20"
# U-Boot resets after an exception in the image; stop there, not at the timeout.
UBOOT_RESET = "resetting ..."
# Typed after bootz: a prompt then means bootz declined the image. The
# quotes keep the typed line from matching what echo prints.
UBOOT_RETURNED = "KIRVO-UBOOT-BOOTZ-RETURNED"
UBOOT_ECHO_RETURNED = 'echo KIRVO-UBOOT-BOOTZ-RE""TURNED'
# Shown by U-Boot once it runs the command after bootefi; the quotes keep
# the typed line from matching.
UBOOT_ALIVE = "KIRVO-UBOOT-ALIVE"
UBOOT_ECHO_ALIVE = 'echo KIRVO-UBOOT-AL""IVE'

EDK2_BANNER = "UEFI firmware"
FIRMWARE_UP = "seconds to skip"   # the shell's startup.nsh countdown: start-up is over
# The UEFI shell says "Command Error Status: ..." when it cannot load an
# image, and names a file it cannot find as no command.
SHELL_REFUSED = "Command Error Status"
SHELL_NOT_FOUND = "is not recognized as an internal or external command"
SHELL_PROMPT = "FS0:\\> "

# The work directory's esp/ as a read-only FAT volume on a virtio disk.
ESP_DRIVE = ("-drive", "if=none,format=raw,readonly=on,file=fat:esp,id=esp", "-device", "virtio-blk-device,drive=esp")


def firmware_file(env, default):
    path = os.environ.get(env, default)
    if not os.path.exists(path):
        raise kb.BootFailure("harness: firmware %s not found (install it or set %s)" % (path, env))
    return path


def edk2_pflash(variables=None):
    """edk2's code and its variables as the two pflash drives: a private
    copy of the shipped variables (snapshot: writes never reach the
    file), or the writable file `variables`."""
    vars_drive = "if=pflash,format=raw,file=" + variables.replace(",", ",,") if variables else \
        "if=pflash,format=raw,snapshot=on,file=" + firmware_file("KIRVO_EDK2_VARS", EDK2_VARS)
    return ("-drive", "if=pflash,format=raw,readonly=on,file=" + firmware_file("KIRVO_EDK2_CODE", EDK2_CODE),
            "-drive", vars_drive)


def uboot_commands(commands):
    """The console pairs that stop U-Boot's autoboot (any key) and type
    each command at its prompt."""
    return (("Hit any key to stop autoboot", " "),) + tuple(("=> ", c + "\r") for c in commands)


def startup_script(*lines):
    """A startup.nsh for edk2's shell."""
    return "".join(l + "\r\n" for l in lines).encode()
