#!/usr/bin/env python3
"""Boot tests of what the kernel gets from the boot volume on the UEFI
road: a device tree named by "dtb=" on edk2's FAT volume, an initrd that
the firmware serves through Load File 2 (edk2's -initrd, and U-Boot's
boot manager from its boot option), and the image
signed for Secure Boot. The test kernel dumps its tree and the initrd that
/chosen bounds; trees are read with libfdt. Each case is one ctest test
(registered by CMakeLists.txt from --list).

  volume_tests.py --list
  volume_tests.py --run NAME --images DIR --kimage K --fixtures DIR [--work DIR]
"""
import os
import re
import shutil
import struct
import subprocess
import sys
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import boot_context  # noqa: E402
import firmware as fw  # noqa: E402
import kirvo_boot as kb  # noqa: E402
import uefi_boot as uefi  # noqa: E402

KERNEL = uefi.KERNEL
BOARD_DTB = "volume-board.dtb"
MARKER = "kirvo,volume-marker"
INITRD_WINDOW, INITRD_FRAME_ALIGN = 0x20000000, 0x400000
SECURE_BOOT_ON = "EFI stub: UEFI Secure Boot is enabled."
DTB_REFUSED = "EFI stub: ERROR: Ignoring DTB from command line."
FROM_FILE = "EFI stub: Using DTB from command line"
FROM_FIRMWARE = "EFI stub: Using DTB from configuration table"
LOADED_INITRD = "EFI stub: Loaded initrd from KIRVO_EFI_INITRD_MEDIA_GUID device path"
# Typed after a command that must come back; the quotes keep the typed
# line from matching.
SHELL_DONE = "KIRVO-SHELL-DONE"
SHELL_ECHO_DONE = 'echo KIRVO-SHELL status=%lasterror% KIRVO-SHELL-DO""NE'


def lines_in_order(result, out, *texts):
    at = 0
    for t in texts:
        found = out.find(t, at)
        if found < 0:
            kb.fail(result, "missing, or out of order: %r" % t)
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
        kb.fail(result, "r2 does not point to a device tree")
    return rep


def shell_case(ctx, name, command, image=None, files=(), stop=False, vars_file=None):
    """edk2's shell on virt with the work directory's esp/ as fs0:, where
    `command` is typed; with `stop`, the shell must come back, and its
    %lasterror% is echoed."""
    image = image or ctx.image(KERNEL)
    console = [(fw.FIRMWARE_UP, " "), ("Shell> ", "fs0:\r"), (fw.SHELL_PROMPT, command + "\r")]
    if stop:
        console.append((fw.SHELL_PROMPT, SHELL_ECHO_DONE + "\r"))
    pflash = fw.edk2_pflash()
    if vars_file:
        pflash = pflash[:2] + ("-drive", "if=pflash,format=raw,snapshot=on,file=" + vars_file)
    # A signed image is not what the packer's inspector allows.
    case = kb.BootCase(name=name, image=image, load="firmware", cpu="cortex-a15", memory="1G",
                       inspect=image == ctx.image(KERNEL),
                       r1=0xFFFFFFFF, qemu_args=pflash + fw.ESP_DRIVE, console=tuple(console),
                       files=(("esp/kirvo.efi", image),) + tuple(files), kernel_args=uefi.UEFI_ARGS,
                       stop_on=(SHELL_DONE,) if stop else (), timeout=120)
    result = kb.run_firmware_case(case, fw.FIRMWARE_UP)
    out = kb.strip_colours(result.output)
    if not result.console_done:
        kb.fail(result, "the shell never asked for all the commands")
    run = out[out.find(command):]
    if fw.SHELL_REFUSED in run or fw.SHELL_NOT_FOUND in run:
        kb.fail(result, "the firmware did not start the image")
    return result, run


def board_files(ctx):
    return (("esp/boot/board.dtb", os.path.join(ctx.images, BOARD_DTB)),)


def dtb_from_volume(ctx, name, option, image=None):
    """With edk2's variables as shipped (Secure Boot not enforced), the
    kernel's tree is built from the volume's file: its marker, and /chosen
    as the road sets it."""
    command = "kirvo.efi " + option
    result, run = shell_case(ctx, name, command, image=image, files=board_files(ctx))
    lines_in_order(result, run, uefi.BOOTING, FROM_FILE)
    if FROM_FIRMWARE in run or SECURE_BOOT_ON in run:
        kb.fail(result, "the firmware's tree was used, or Secure Boot said to be on")
    checked_boot(ctx, result)
    fdt, chosen = kernel_tree(result)
    if root_properties(fdt).get(MARKER) != b"board.dtb from the boot volume\0":
        kb.fail(result, "the kernel's tree lacks the file's marker")
    if chosen.get("bootargs") != command.encode() + b"\0":
        kb.fail(result, "bootargs %r, expected the shell's command line" % chosen.get("bootargs"))


def dtb_refused(ctx, name, option, files, messages, status):
    """A dtb= that cannot be used stops the boot with its messages, and the
    shell regains control: it runs a further command, which echoes the
    loader's status."""
    result, run = shell_case(ctx, name, "kirvo.efi " + option, files=files, stop=True)
    lines_in_order(result, run, uefi.BOOTING, *messages, "KIRVO-SHELL status=")
    if result.report is not None:
        kb.fail(result, "the kernel was entered")
    m = re.search(r"^KIRVO-SHELL status=(0x[0-9A-Fa-f]+)", run, re.M)
    if not m or int(m.group(1), 16) != status:
        kb.fail(result, "the shell's status after the refusal is %s, expected 0x%X"
                 % (m.group(1) if m else "missing", status))


def dtb_missing(ctx, name):
    """A missing file: EFI_NOT_FOUND."""
    dtb_refused(ctx, name, "dtb=\\boot\\missing.dtb", board_files(ctx),
                ("EFI stub: ERROR: Failed to open file: boot\\missing.dtb",
                 "EFI stub: ERROR: Failed to load device tree!"), 0x8000000E)


def dtb_directory(ctx, name):
    """A directory (one that holds a file, as a user names it by mistake)
    fails as a missing file; read as a file, edk2's records of odd lengths
    would be written at unaligned addresses."""
    dtb_refused(ctx, name, "dtb=\\boot", board_files(ctx),
                ("EFI stub: ERROR: Failed to open file: boot",
                 "EFI stub: ERROR: Failed to load device tree!"), 0x8000000E)


def misaligned_board_tree(ctx):
    """The board's tree with its reservation block one byte off an 8-byte
    boundary (the structure block moved back onto a 4-byte one): valid for
    libfdt's header check, which tests bounds only."""
    with open(os.path.join(ctx.images, BOARD_DTB), "rb") as f:
        blob = bytearray(f.read())

    def shift(field, by):
        at = struct.unpack_from(">I", blob, field)[0]
        blob[at:at] = bytes(by)
        for f in (8, 12, 16):
            value = struct.unpack_from(">I", blob, f)[0]
            if value >= at:
                struct.pack_into(">I", blob, f, value + by)
        struct.pack_into(">I", blob, 4, len(blob))

    shift(16, 1)
    shift(8, 3)
    return bytes(blob)


def dtb_misaligned(ctx, name):
    """A file whose header offsets are misaligned is refused as an invalid
    header before libfdt reads it (edk2 runs with alignment checking on)."""
    dtb_refused(ctx, name, "dtb=\\boot\\board.dtb",
                (("esp/boot/board.dtb", misaligned_board_tree(ctx)),),
                (FROM_FILE, "EFI stub: ERROR: Device Tree header not valid!",
                 "EFI stub: ERROR: Failed to update FDT and exit boot services"), 0x80000001)


def edk2_kernel_boot(ctx, name, append, initrd=None, image=None):
    """edk2 starts the image given to QEMU's -kernel, with -append as its
    load options and -initrd (bytes) served through Load File 2."""
    case = uefi.edk2_kernel_case(name, image or ctx.image(KERNEL), "cortex-a15", append, initrd=initrd,
                                 memory="1G", timeout=120)
    result = kb.run_firmware_case(case, fw.EDK2_BANNER)
    return result, kb.strip_colours(result.output)


def initrd_bytes():
    # Not a multiple of a page, and no two pages alike.
    return bytes((i * 7 + (i >> 12)) & 0xFF for i in range(0x23456))


def initrd_through_load_file2(ctx, name, append, want_initrd):
    result, out = edk2_kernel_boot(ctx, name, append, initrd=initrd_bytes())
    check_initrd(ctx, result, out, want_initrd)


def check_initrd(ctx, result, out, want_initrd):
    """The kernel's /chosen bounds a page-aligned copy of the file below the
    ceiling, or (not `want_initrd`) names no initrd at all."""
    rep = checked_boot(ctx, result)
    fdt, chosen = kernel_tree(result)
    dumped = kb.dump_lines(result.output).get("uefi-initrd.bin")
    if not want_initrd:
        if "kirvo,initrd-start" in chosen or dumped or LOADED_INITRD in out:
            kb.fail(result, "noinitrd, yet an initrd was loaded")
        return
    if LOADED_INITRD not in out:
        kb.fail(result, "the stub did not report loading the initrd")
    start, end = kb.be(chosen.get("kirvo,initrd-start", b"")), kb.be(chosen.get("kirvo,initrd-end", b""))
    if end - start != len(initrd_bytes()):
        kb.fail(result, "/chosen bounds %#x-%#x, not the file's %#x bytes" % (start, end, len(initrd_bytes())))
    ceiling = (int(rep["addr"], 16) & ~(INITRD_FRAME_ALIGN - 1)) + INITRD_WINDOW
    if end > ceiling + 1 or start & 0xFFF:
        kb.fail(result, "the initrd at %#x-%#x is not page-aligned below the ceiling %#x" % (start, end, ceiling))
    if not dumped or not dumped[2]:
        kb.fail(result, "the kernel did not dump the initrd")
    copy = open(os.path.join(result.workdir, "uefi-initrd.bin"), "rb").read()
    if copy != initrd_bytes():
        kb.fail(result, "the initrd's copy differs from the file")


# ----- U-Boot's boot manager
#
# U-Boot has no command here that makes a boot option, so the test writes
# Boot0001 itself: its file path list is the image's device path, an
# end-of-instance node, then the initrd's (the vendor media node, then the
# file's path). The variable is longer than U-Boot's command line, so it is
# loaded from the volume and set from memory.

UBOOT_ROOT = "e61d73b9-a384-4acc-aeab-82e828f3628b"    # U-Boot's root node
UBOOT_VIRTIO = "63293792-adf5-9325-b99f-4e0e455c1b1e"  # its virtio block devices
INITRD_MEDIA = "5568e427-68fc-4f3d-ac74-ca555231cc68"
# QEMU's FAT volume: one MBR partition (U-Boot's `part list virtio 0`).
FAT_PARTITION_START, FAT_PARTITION_SECTORS, FAT_DISK_SIGNATURE = 63, 1032129, 0xBE1AFDFA
LOAD_OPTION_ACTIVE = 1
UBOOT_OPTION_FAILED = "Loading Boot0001 'kirvo' failed"


def device_path_node(kind, subtype, data):
    return struct.pack("<BBH", kind, subtype, 4 + len(data)) + data


def uboot_fat_file_path(name):
    """The device path U-Boot gives `name` on partition 1 of virtio disk 0."""
    hardware_vendor = lambda g, data=b"": device_path_node(1, 4, uuid.UUID(g).bytes_le + data)
    hard_drive = device_path_node(4, 1, struct.pack("<IQQI12xBB", 1, FAT_PARTITION_START, FAT_PARTITION_SECTORS,
                                                    FAT_DISK_SIGNATURE, 1, 1))
    file_path = device_path_node(4, 4, (name + "\0").encode("utf-16-le"))
    return hardware_vendor(UBOOT_ROOT) + hardware_vendor(UBOOT_VIRTIO, b"\0") + hard_drive + file_path


def uboot_load_option(image, initrd, options):
    paths = (uboot_fat_file_path(image) + device_path_node(0x7F, 0x01, b"")
             + device_path_node(4, 3, uuid.UUID(INITRD_MEDIA).bytes_le) + uboot_fat_file_path(initrd)
             + device_path_node(0x7F, 0xFF, b""))
    return (struct.pack("<IH", LOAD_OPTION_ACTIVE, len(paths)) + "kirvo\0".encode("utf-16-le") + paths
            + (options + "\0").encode("utf-16-le"))


def uboot_initrd(ctx, name, append):
    """U-Boot's boot manager starts Boot0001, whose second path serves the
    initrd through Load File 2."""
    image = ctx.image(KERNEL)
    commands = ["virtio scan", "load virtio 0 ${kernel_addr_r} boot0001.opt",
                # -nv: U-Boot says it cannot keep the variable (no EFI system
                # partition), yet sets it for this boot.
                "setenv -e -nv -bs -rt -i ${kernel_addr_r}:${filesize} Boot0001",
                "setenv -e -nv -bs -rt BootOrder =H0100",
                "bootefi bootmgr ${fdtcontroladdr}", fw.UBOOT_ECHO_ALIVE]
    files = (("esp/kirvo.efi", image), ("esp/initrd.img", initrd_bytes()),
             ("esp/boot0001.opt", uboot_load_option("\\kirvo.efi", "\\initrd.img", append)))
    case = kb.BootCase(name=name, image=image, load="firmware", cpu="cortex-a15", r1=0xFFFFFFFF,
                       machine_opts=("dtb-randomness=off",), kernel_args=uefi.UEFI_ARGS, files=files,
                       qemu_args=("-bios", fw.firmware_file("KIRVO_UBOOT", fw.UBOOT)) + fw.ESP_DRIVE,
                       console=fw.uboot_commands(commands), stop_on=(fw.UBOOT_RESET, fw.UBOOT_ALIVE),
                       timeout=90)
    result = kb.run_case(case)
    out = kb.strip_colours(result.output)
    if UBOOT_OPTION_FAILED in out:
        kb.fail(result, "U-Boot did not start Boot0001: its device path is not the one U-Boot forms")
    if result.stopped_on == fw.UBOOT_ALIVE:
        kb.fail(result, "bootefi bootmgr returned to the prompt")
    if uefi.BOOTING not in out:
        kb.fail(result, "the stub did not run")
    check_initrd(ctx, result, out, True)
    if kernel_tree(result)[1].get("bootargs") != append.encode() + b"\0":
        kb.fail(result, "bootargs are not the boot option's data")


# ----- Secure Boot
#
# Keys are made by each run (openssl), never kept. The store: edk2 formats
# its shipped, empty variable flash on a first start; a platform key, a
# KEK and a db of our own are then written into it as authenticated
# variables, which puts the firmware in user mode with Secure Boot
# enforced from the next start on.

EFI_GLOBAL_VARIABLE = "8be4df61-93ca-11d2-aa0d-00e098032b8c"
IMAGE_SECURITY_DATABASE = "d719b2cb-3d3a-4596-a3bc-dad00e67656f"
EFI_CERT_X509 = "a5c059a1-94e4-4aa7-87b5-ab155c2bf072"
AUTHENTICATED_VARIABLE_STORE = "aaf32c78-947b-439a-a180-2e144ec37792"
SYSTEM_NV_DATA_FV = "fff12b8d-7696-4c8b-a985-2747075b4f50"
KEY_OWNER = "2c6b9f5e-4a1d-4e0b-9a3e-6b6972766f00"
NV_BS_RT_TIME_AUTHENTICATED = 0x27
VARIABLE_START_ID, VARIABLE_ADDED = 0x55AA, 0x3F
# StartId, State, Reserved, Attributes, MonotonicCount, TimeStamp,
# PubKeyIndex, NameSize, DataSize, VendorGuid.
AUTH_VARIABLE_HEADER = struct.Struct("<HBBIQ16sIII16s")
VARIABLE_STORE_HEADER_SIZE = 28
EFI_TIME = struct.Struct("<HBBBBBBIhBB")
EDK2_NO_BOOT = "Press any key to enter the Boot Manager Menu."


def guid(text):
    return uuid.UUID(text).bytes_le


def x509_signature_list(der):
    data = guid(KEY_OWNER) + der
    return guid(EFI_CERT_X509) + struct.pack("<III", 28 + len(data), 0, len(data)) + data


def add_authenticated_variables(store, variables):
    """The edk2 variable flash `store` with (name, vendor, data) records
    appended after its last variable."""
    d = bytearray(store)
    if d[16:32] != guid(SYSTEM_NV_DATA_FV) or d[40:44] != b"_FVH":
        raise kb.BootFailure("harness: the variable flash holds no variable volume")
    header, = struct.unpack_from("<H", d, 48)
    if d[header:header + 16] != guid(AUTHENTICATED_VARIABLE_STORE):
        raise kb.BootFailure("harness: the variable store is not an authenticated one")
    size, = struct.unpack_from("<I", d, header + 16)
    at = (header + VARIABLE_STORE_HEADER_SIZE + 3) & ~3
    while struct.unpack_from("<H", d, at)[0] == VARIABLE_START_ID:
        name_size, data_size = struct.unpack_from("<II", d, at + 36)
        at = (at + AUTH_VARIABLE_HEADER.size + name_size + data_size + 3) & ~3
    stamp = EFI_TIME.pack(2026, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0)
    for name, vendor, data in variables:
        n = (name + "\0").encode("utf-16-le")
        rec = AUTH_VARIABLE_HEADER.pack(VARIABLE_START_ID, VARIABLE_ADDED, 0, NV_BS_RT_TIME_AUTHENTICATED, 0,
                                        stamp, 0, len(n), len(data), guid(vendor)) + n + data
        if at + len(rec) > header + size or any(b != 0xFF for b in d[at:at + len(rec)]):
            raise kb.BootFailure("harness: no room in the variable store")
        d[at:at + len(rec)] = rec
        at = (at + len(rec) + 3) & ~3
    return bytes(d)


def run_tool(argv, what):
    p = subprocess.run(argv, capture_output=True, text=True)
    if p.returncode != 0:
        raise kb.BootFailure("%s failed (%s): %s%s" % (what, " ".join(argv), p.stdout, p.stderr))
    return p.stdout + p.stderr


def make_keys(directory):
    """Self-signed PK, KEK and db certificates with their keys, made now."""
    for n in ("PK", "KEK", "db"):
        run_tool(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                  "-subj", "/CN=kirvo test %s/" % n, "-keyout", os.path.join(directory, n + ".key"),
                  "-out", os.path.join(directory, n + ".crt")], "openssl")


def der(directory, n):
    return subprocess.run(["openssl", "x509", "-in", os.path.join(directory, n + ".crt"), "-outform", "DER"],
                          check=True, capture_output=True).stdout


def signed_image(ctx, directory):
    """The test image signed with the db key by sbsign; sbverify must accept
    it with the db certificate and refuse it with another."""
    image, signed = ctx.image(KERNEL), os.path.join(directory, "signed.efi")
    run_tool(["sbsign", "--key", os.path.join(directory, "db.key"), "--cert", os.path.join(directory, "db.crt"),
              "--output", signed, image], "sbsign")
    run_tool(["sbverify", "--cert", os.path.join(directory, "db.crt"), signed], "sbverify")
    if subprocess.run(["sbverify", "--cert", os.path.join(directory, "KEK.crt"), signed],
                      capture_output=True).returncode == 0:
        raise kb.BootFailure("sbverify accepts the image with a certificate that did not sign it")
    if subprocess.run(["sbverify", "--cert", os.path.join(directory, "db.crt"), image],
                      capture_output=True).returncode == 0:
        raise kb.BootFailure("sbverify accepts the unsigned image")
    return signed


def key_directory(name):
    d = kb._workdir(kb.BootCase(name=name + "-keys", image=""))
    make_keys(d)
    return d


def enforcing_store(name, keys):
    """edk2's shipped variable flash, formatted by a first start and given
    our PK, KEK and db."""
    store = os.path.join(keys, "vars.fd")
    shutil.copyfile(fw.firmware_file("KIRVO_EDK2_VARS", fw.EDK2_VARS), store)
    code = fw.firmware_file("KIRVO_EDK2_CODE", fw.EDK2_CODE)
    case = kb.BootCase(name=name + "-format", image=store, load="firmware", cpu="cortex-a15", inspect=False,
                       qemu_args=("-drive", "if=pflash,format=raw,readonly=on,file=" + code,
                                  "-drive", "if=pflash,format=raw,file=" + store),
                       console=((fw.FIRMWARE_UP, " "),), stop_on=("Shell> ",), timeout=120)
    result = kb.run_firmware_case(case, fw.FIRMWARE_UP)
    if result.stopped_on != "Shell> ":
        kb.fail(result, "edk2 did not reach its shell on the first start")
    enforcing = os.path.join(keys, "vars-secure-boot.fd")
    with open(enforcing, "wb") as f:
        f.write(add_authenticated_variables(open(store, "rb").read(), [
            ("PK", EFI_GLOBAL_VARIABLE, x509_signature_list(der(keys, "PK"))),
            ("KEK", EFI_GLOBAL_VARIABLE, x509_signature_list(der(keys, "KEK"))),
            ("db", IMAGE_SECURITY_DATABASE, x509_signature_list(der(keys, "db")))]))
    return enforcing


def secure_boot_enforced(ctx, name):
    """edk2 with our keys enforcing Secure Boot: the signed image boots,
    says so, refuses "dtb=" and takes the firmware's tree (the -kernel
    image's volume holds no such file, so a read would stop the road); the
    unsigned image is refused by the firmware, which goes on to its own
    boot options. Started by -kernel: enforcing edk2 refuses its own
    unsigned shell."""
    keys = key_directory(name)
    signed = signed_image(ctx, keys)
    store = enforcing_store(name, keys)
    pflash = ("-drive", "if=pflash,format=raw,readonly=on,file=" + fw.firmware_file("KIRVO_EDK2_CODE", fw.EDK2_CODE),
              "-drive", "if=pflash,format=raw,snapshot=on,file=" + store)
    append = "console=ttyAMA0 dtb=\\boot\\board.dtb"
    case = kb.BootCase(name=name, image=signed, load="firmware", cpu="cortex-a15", memory="1G", inspect=False,
                       r1=0xFFFFFFFF, qemu_args=pflash + ("-kernel", signed, "-append", append),
                       kernel_args=uefi.UEFI_ARGS, timeout=120)
    result = kb.run_firmware_case(case, "UEFI firmware")
    out = kb.strip_colours(result.output)
    lines_in_order(result, out, uefi.BOOTING, SECURE_BOOT_ON, DTB_REFUSED, FROM_FIRMWARE)
    checked_boot(ctx, result)
    fdt, _ = kernel_tree(result)
    if MARKER in root_properties(fdt):
        kb.fail(result, "the kernel's tree came from a file")

    unsigned = ctx.image(KERNEL)
    case = kb.BootCase(name=name + "-unsigned", image=unsigned, load="firmware", cpu="cortex-a15", memory="1G",
                       qemu_args=pflash + ("-kernel", unsigned, "-append", append),
                       stop_on=(EDK2_NO_BOOT,), timeout=120)
    result = kb.run_firmware_case(case, "UEFI firmware")
    out = kb.strip_colours(result.output)
    if "EFI stub" in out or result.report is not None:
        kb.fail(result, "the firmware started the unsigned image")
    # Without our keys edk2 starts this image from -kernel (edk2-initrd);
    # here it goes on to its boot options, where its own unsigned shell is
    # refused too.
    if result.stopped_on != EDK2_NO_BOOT:
        kb.fail(result, "the firmware did not refuse the unsigned image and go on to its boot options")


def signed_roads(ctx, name):
    """The signed image still boots by QEMU's loader and by U-Boot's bootz
    (the packer's inspector refuses it: it allows no certificate table, and
    the file no longer ends where the header says); the UEFI roads are the
    edk2 cases above."""
    signed = signed_image(ctx, key_directory(name))
    size, bss = ctx.kernel_size(KERNEL)
    case = kb.BootCase(name=name + "-qemu-loader", image=signed, inspect=False, kernel_args=("dtb=tree.dtb",))
    kb.check_boot(kb.run_case(case), size=size, bss=bss)

    # bootz takes the image as its header says: the certificate after it is
    # no part of what it loads.
    at = fw.STAGE
    console = fw.uboot_commands(["bootz %#x - ${fdtcontroladdr}" % at, fw.UBOOT_ECHO_RETURNED])
    case = kb.BootCase(name=name + "-uboot-bootz", image=signed, load="firmware", inspect=False, r1=0,
                       machine_opts=("dtb-randomness=off",), loads=((signed, at),),
                       qemu_args=("-bios", fw.firmware_file("KIRVO_UBOOT", fw.UBOOT)), console=console,
                       stop_on=(fw.UBOOT_RESET, fw.UBOOT_RETURNED), kernel_args=("dtb=tree.dtb",), timeout=60)
    result = kb.run_case(case)
    m = re.search(r"Kernel image @ (0x[0-9a-f]+) \[ (0x[0-9a-f]+) - (0x[0-9a-f]+) \]", result.output)
    if not m or [int(g, 16) for g in m.groups()] != [at, 0, os.path.getsize(ctx.image(KERNEL))]:
        kb.fail(result, "bootz did not take the signed image as the unsigned one's length")
    m = re.search(r"(?:Using Device Tree in place at|Loading Device Tree to) ([0-9a-f]+)", result.output)
    if not m:
        kb.fail(result, "U-Boot named no device tree")
    result.handed_r2 = int(m.group(1), 16)
    kb.check_boot(result, size=size, bss=bss)


def cases():
    """name -> test(ctx)"""
    return {
        "edk2-dtb-backslashes": lambda ctx: dtb_from_volume(ctx, "edk2-dtb-backslashes", "dtb=\\boot\\board.dtb"),
        "edk2-dtb-slashes": lambda ctx: dtb_from_volume(ctx, "edk2-dtb-slashes", "dtb=/boot/board.dtb"),
        "edk2-dtb-missing": lambda ctx: dtb_missing(ctx, "edk2-dtb-missing"),
        "edk2-dtb-directory": lambda ctx: dtb_directory(ctx, "edk2-dtb-directory"),
        "edk2-dtb-misaligned": lambda ctx: dtb_misaligned(ctx, "edk2-dtb-misaligned"),
        "edk2-initrd": lambda ctx: initrd_through_load_file2(ctx, "edk2-initrd", "console=ttyAMA0", True),
        "edk2-noinitrd": lambda ctx: initrd_through_load_file2(ctx, "edk2-noinitrd", "noinitrd", False),
        "uboot-initrd": lambda ctx: uboot_initrd(ctx, "uboot-initrd", "console=ttyAMA0 initrd from Boot0001"),
        "edk2-secure-boot": lambda ctx: secure_boot_enforced(ctx, "edk2-secure-boot"),
        # Not enforcing: the signed image runs from the shell and uses the file.
        "edk2-signed-dtb": lambda ctx: dtb_from_volume(
            ctx, "edk2-signed-dtb", "dtb=\\boot\\board.dtb",
            image=signed_image(ctx, key_directory("edk2-signed-dtb"))),
        "signed-roads": lambda ctx: signed_roads(ctx, "signed-roads"),
    }


if __name__ == "__main__":
    sys.exit(kb.run_case_table(cases(), sys.argv[1:], make_context=lambda a: boot_context.context(a.images)))
