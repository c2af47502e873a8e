#!/usr/bin/env python3
"""Boot tests of what the kernel gets from the machine's devices on the
UEFI road: the screen-information table for a frame buffer (QEMU's ramfb)
and none for a Blt-only display (virtio-gpu), the mode list and its key
wait, the random-seed table from a virtio RNG, and the TPM event log from
swtpm as a TPM 2.0 device, and the PCI bus-master shutdown seen in QEMU's
trace of configuration writes. The firmware is edk2 or U-Boot's UEFI; the test
kernel dumps its tree, the memory map and the configuration tables, which
are read here with struct, and the TPM log is read by tpm2-tools'
tpm2_eventlog. Each case is one ctest test (registered by CMakeLists.txt
from --list).

  devices_tests.py --list
  devices_tests.py --run NAME --images DIR --kimage K --fixtures DIR [--work DIR]
"""
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import boot_context  # noqa: E402
import firmware as fw  # noqa: E402
import kirvo_boot as kb  # noqa: E402
import uefi_boot as uefi  # noqa: E402

KERNEL = uefi.KERNEL
SCREEN_INFO_TABLE_GUID = "e03fc20a-85dc-406e-b90e-4ab502371d95"
RANDOM_SEED_TABLE_GUID = "1ce1e5bc-7ceb-42f2-81e5-8aadf180f57b"
TPM_EVENT_LOG_TABLE_GUID = "b7799cb0-eca2-4943-9667-1fae07b747fa"
TCG2_FINAL_EVENTS_TABLE_GUID = "1e2ed096-30e2-4254-bd89-863bbef82325"

# The screen-information record, packed little-endian: display kind at
# 0x0F; width, height, depth, base (low), size at 0x12; stride and the
# colour fields at 0x24; page count at 0x32; caps and base (high) at 0x36.
SCREEN_AT_0F = struct.Struct("<B2xHHHII")
SCREEN_AT_24 = struct.Struct("<H8B")
SCREEN_AT_32 = struct.Struct("<H2xII")
DISPLAY_KIND_FIRMWARE_FB = 0x70
EFI_RESERVED, EFI_ACPI_RECLAIM = 0, 9

# The key wait ends well before its 10 s when a key comes: the rest of the
# road takes far less than this under TCG.
KEY_WAIT_LIMIT = 5.0
# Without a key: the firmware's 10 s timer, with room for a loaded machine.
KEY_TIMEOUT_LOW, KEY_TIMEOUT_HIGH = 9.5, 40.0
LIST_PROMPT = "Press any key to continue (or wait 10 seconds)"
MODE_LINE = re.compile(r"^Mode +(\d+) ([* ])([- ]): Resolution (\d+)x(\d+)-(\w*)$", re.M)

RNG_DEVICE = ("-device", "virtio-rng-device")
RAMFB = ("-device", "ramfb")
VIRTIO_GPU = ("-device", "virtio-gpu-device")
APPEND = "console=ttyAMA0"


# ----- running the firmware

class timed_output:
    """Times at which output arrived, so a case can say how long the
    firmware took between two texts. Wraps os.read for the one boot."""

    def __init__(self):
        self.chunks = []

    def __enter__(self):
        self.real = os.read

        def read(fd, n):
            data = self.real(fd, n)
            self.chunks.append((time.monotonic(), data))
            return data
        os.read = read
        return self

    def __exit__(self, *exc):
        os.read = self.real

    def time_of(self, text):
        seen = b""
        for when, data in self.chunks:
            seen += data
            if text.encode() in seen:
                return when
        return None


def run_edk2(ctx, name, qemu_args=(), append=APPEND, console=()):
    image = ctx.image(KERNEL)
    case = kb.BootCase(name=name, image=image, load="firmware", cpu="cortex-a15", r1=0xFFFFFFFF,
                       kernel_args=uefi.UEFI_ARGS, console=console,
                       qemu_args=fw.edk2_pflash() + ("-kernel", image, "-append", append) + tuple(qemu_args),
                       timeout=120)
    result = kb.run_firmware_case(case, "EFI stub: ")
    if fw.EDK2_BANNER not in result.output:
        kb.fail(result, "no edk2 banner")
    return result


def run_uboot(ctx, name, qemu_args=(), args=APPEND):
    image = ctx.image(KERNEL)
    commands = ['setenv bootargs "%s"' % args, "virtio scan",
                "load virtio 0 ${kernel_addr_r} kirvo.efi", "bootefi ${kernel_addr_r} ${fdtcontroladdr}",
                fw.UBOOT_ECHO_ALIVE]
    case = kb.BootCase(name=name, image=image, load="firmware", cpu="cortex-a15", r1=0xFFFFFFFF,
                       kernel_args=uefi.UEFI_ARGS, files=(("esp/kirvo.efi", image),),
                       qemu_args=("-bios", fw.firmware_file("KIRVO_UBOOT", fw.UBOOT)) + fw.ESP_DRIVE +
                       tuple(qemu_args),
                       console=fw.uboot_commands(commands), stop_on=(fw.UBOOT_RESET, fw.UBOOT_ALIVE),
                       timeout=120)
    return uefi.run_uboot_bootefi(case)


def handed_over(ctx, result, bootargs=APPEND):
    """The whole UEFI hand-over, checked as the road's own tests do."""
    return uefi.check_uefi_boot(ctx, result, uefi.expect(bootargs=bootargs))


def table_bytes(result, h, guid, what):
    t = h.table(guid)
    if t is None:
        kb.fail(result, "no %s table among the configuration tables" % what)
    if t[3] is None:
        kb.fail(result, "the %s table at %#x lies outside the memory map" % (what, t[1]))
    return t[3]


def no_table(result, h, guid, what):
    if h.table(guid) is not None:
        kb.fail(result, "a %s table was installed" % what)


# ----- graphics

def screen_info(result, h):
    raw = table_bytes(result, h, SCREEN_INFO_TABLE_GUID, "screen-information")
    if len(raw) < 64:
        kb.fail(result, "screen-information table of %d bytes" % len(raw))
    kind, width, height, depth, base_low, size = SCREEN_AT_0F.unpack_from(raw, 0x0F)
    stride, *colour = SCREEN_AT_24.unpack_from(raw, 0x24)
    pages, caps, base_high = SCREEN_AT_32.unpack_from(raw, 0x32)
    return dict(kind=kind, width=width, height=height, depth=depth, base=base_high << 32 | base_low,
                size=size, stride=stride, colour=tuple(colour), pages=pages, caps=caps, raw=raw[:64])


def firmware_modes(result, out):
    """The mode list the stub printed from the firmware's QueryMode."""
    modes = {int(m.group(1)): dict(current=m.group(2) == "*", usable=m.group(3) == " ",
                                   width=int(m.group(4)), height=int(m.group(5)), label=m.group(6))
             for m in MODE_LINE.finditer(out)}
    if not modes:
        kb.fail(result, "no mode list printed")
    current = [n for n, m in modes.items() if m["current"]]
    if len(current) != 1:
        kb.fail(result, "the mode list marks %d current modes" % len(current))
    return modes[current[0]]


BGR_COLOUR = (8, 16, 8, 8, 8, 0, 8, 24)   # width/shift: red, green, blue, reserved
RGB_COLOUR = (8, 0, 8, 8, 8, 16, 8, 24)


def check_screen(result, h, width, height, label):
    """The screen-information table for a mode of ramfb (8 bits a colour,
    `label` "bgr" or "rgb"), against the frame buffer edk2 keeps for it."""
    s = screen_info(result, h)
    colour = {"bgr": BGR_COLOUR, "rgb": RGB_COLOUR}.get(label)
    if colour is None:
        kb.fail(result, "the current mode is %r, not an 8-bit-per-colour one" % label)
    if (s["kind"], s["width"], s["height"], s["depth"]) != (DISPLAY_KIND_FIRMWARE_FB, width, height, 32):
        kb.fail(result, "screen information %s for a %dx%d mode" % (s, width, height))
    if s["stride"] < width * 4 or s["stride"] % 4 or s["size"] != s["stride"] * s["height"]:
        kb.fail(result, "stride %d and size %#x for a %d-pixel line" % (s["stride"], s["size"], width))
    if s["colour"] != colour or s["pages"] != 1 or s["caps"] != 1:
        kb.fail(result, "colour layout %s, pages %d, caps %#x" % (s["colour"], s["pages"], s["caps"]))
    # The frame buffer is the reserved region edk2's ramfb driver took for
    # it (sized for its largest mode), from its start.
    region = h.descriptor_of(s["base"])
    if region is None or region.type != EFI_RESERVED or region.phys != s["base"] or \
            s["base"] + s["size"] > region.end:
        kb.fail(result, "frame buffer %#x+%#x is not the start of a reserved region (%s)" % (
            s["base"], s["size"], region))
    # Runtime-services data, so that it outlives the exit.
    holder = h.descriptor_of(h.table(SCREEN_INFO_TABLE_GUID)[2])
    if holder is None or holder.type != kb.EFI_RUNTIME_SERVICES_DATA:
        kb.fail(result, "the screen-information table is not in runtime-services data (%s)" % holder)
    return s, region


def ramfb_mode_list(ctx, name):
    """edk2 with ramfb and "video=efifb:list": the stub lists the modes,
    goes on as soon as a key arrives, and the table describes the current
    mode's frame buffer as the firmware reports it: the listed resolution
    and format, 4 bytes a pixel, a base in memory the firmware keeps for it."""
    append = "video=efifb:list " + APPEND
    with timed_output() as timing:
        result = run_edk2(ctx, name, RAMFB, append, console=((LIST_PROMPT, " "),))
    h = handed_over(ctx, result, append)
    out = kb.strip_colours(result.output)
    prompt_at, exit_at = timing.time_of(LIST_PROMPT), timing.time_of(uefi.EXITING)
    if prompt_at is None or exit_at is None:
        kb.fail(result, "no key prompt, or no exit from boot services after it")
    if exit_at - prompt_at > KEY_WAIT_LIMIT:
        kb.fail(result, "the road went on %.1f s after the prompt: the key did not end the wait" % (
            exit_at - prompt_at))
    if "Unable to read key" in out:
        kb.fail(result, "the stub could not read the key")
    mode = firmware_modes(result, out)
    s, region = check_screen(result, h, mode["width"], mode["height"], mode["label"])
    no_table(result, h, RANDOM_SEED_TABLE_GUID, "random-seed")
    print("screen: %dx%d-%s, stride %d, frame buffer %#x+%#x in a type-%d region; the road went on %.2f s "
          "after the key prompt" % (s["width"], s["height"], mode["label"], s["stride"], s["base"], s["size"],
                                    region.type, exit_at - prompt_at))


def ramfb_list_timeout(ctx, name):
    """With no key, the mode list waits its 10 s of firmware timer and the
    road goes on without a message."""
    append = "video=efifb:list " + APPEND
    with timed_output() as timing:
        result = run_edk2(ctx, name, RAMFB, append)
    handed_over(ctx, result, append)
    prompt_at, exit_at = timing.time_of(LIST_PROMPT), timing.time_of(uefi.EXITING)
    if prompt_at is None or exit_at is None:
        kb.fail(result, "no key prompt, or no exit from boot services after it")
    waited = exit_at - prompt_at
    if not KEY_TIMEOUT_LOW <= waited <= KEY_TIMEOUT_HIGH:
        kb.fail(result, "the road went on %.1f s after the prompt, not after the 10 s wait" % waited)
    if "Unable to read key" in kb.strip_colours(result.output):
        kb.fail(result, "the stub could not wait for a key")
    print("the road went on %.1f s after the key prompt" % waited)


def ramfb_request(ctx, name, option, width, height):
    """edk2 with ramfb switches to the mode asked for (its modes: 640x480,
    800x600 current, 1024x768, all bgr), and the table describes it."""
    append = option + " " + APPEND
    result = run_edk2(ctx, name, RAMFB, append)
    h = handed_over(ctx, result, append)
    if "ERROR" in kb.strip_colours(result.output):
        kb.fail(result, "the stub reported an error")
    s, _ = check_screen(result, h, width, height, "bgr")
    print("screen: %dx%d, stride %d, frame buffer %#x+%#x" % (s["width"], s["height"], s["stride"],
                                                              s["base"], s["size"]))


def blt_only_display(ctx, name):
    """virtio-gpu offers only a Blt mode: no table, and the boot goes on."""
    result = run_edk2(ctx, name, VIRTIO_GPU)
    h = handed_over(ctx, result)
    no_table(result, h, SCREEN_INFO_TABLE_GUID, "screen-information")


# ----- random seed

def seed_of(ctx, result):
    h = handed_over(ctx, result)
    raw = table_bytes(result, h, RANDOM_SEED_TABLE_GUID, "random-seed")
    size = struct.unpack_from("<I", raw)[0]
    if size != 32 or len(raw) != 36:
        kb.fail(result, "seed table of size %d (%d bytes dumped), expected 32 fresh bytes" % (size, len(raw)))
    holder = h.descriptor_of(h.table(RANDOM_SEED_TABLE_GUID)[2])
    if holder is None or holder.type != EFI_ACPI_RECLAIM:
        kb.fail(result, "the seed table is not in ACPI-reclaim memory (%s)" % holder)
    # As built the runtime base is not drawn from the source.
    if [d.virt for d in h.memory_map if d.runtime] != uefi.expected_runtime_layout(h.memory_map):
        kb.fail(result, "the runtime layout does not start at the default base")
    return raw[4:]



def fresh_seeds(ctx, name, run):
    """Two boots with a virtio RNG: each hands the kernel 32 seed bytes,
    and they differ."""
    first = seed_of(ctx, run(ctx, name + "-1", RNG_DEVICE))
    second_result = run(ctx, name + "-2", RNG_DEVICE)
    second = seed_of(ctx, second_result)
    if first == second:
        kb.fail(second_result, "two boots got the same seed %s" % first.hex())
    if first == bytes(32) or second == bytes(32):
        kb.fail(second_result, "a seed of zeros")
    print("seeds: %s, %s" % (first.hex(), second.hex()))


def no_rng(ctx, name, run):
    """Without an RNG device there is no seed table."""
    result = run(ctx, name)
    h = handed_over(ctx, result)
    no_table(result, h, RANDOM_SEED_TABLE_GUID, "random-seed")


# ----- TPM event log

class swtpm:
    """A TPM 2.0 emulator in a temporary directory, for one boot; a
    service that cannot start fails the case with its reason."""

    def __init__(self, name):
        self.name = name

    def __enter__(self):
        exe = shutil.which("swtpm")
        if exe is None:
            raise kb.BootFailure("%s: swtpm is not installed (scripts/setup installs it)" % self.name)
        self.dir = tempfile.mkdtemp(prefix="kirvo-swtpm-")
        self.sock = os.path.join(self.dir, "swtpm.sock")
        self.log = open(os.path.join(self.dir, "swtpm.log"), "w+")
        self.proc = subprocess.Popen([exe, "socket", "--tpm2", "--tpmstate", "dir=" + self.dir,
                                      "--ctrl", "type=unixio,path=" + self.sock],
                                     stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 10
        while not os.path.exists(self.sock):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.log.seek(0)
                reason = self.log.read().strip() or "no control socket after 10 s"
                self.__exit__()
                raise kb.BootFailure("%s: swtpm did not start: %s" % (self.name, reason))
            time.sleep(0.05)
        return self

    def qemu_args(self):
        return ("-chardev", "socket,id=tpmchar,path=" + self.sock, "-tpmdev", "emulator,id=tpm0,chardev=tpmchar",
                "-device", "tpm-tis-device,tpmdev=tpm0")

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)


SPEC_ID_SIGNATURE = b"Spec ID Event03\0"


def digest_sizes(result, log):
    """{algorithm: digest size} from the log's "Spec ID Event03" header event."""
    if len(log) < 60 or log[32:48] != SPEC_ID_SIGNATURE:
        kb.fail(result, "the log does not open with a TCG 2.0 Spec ID Event03 event")
    count = struct.unpack_from("<I", log, 56)[0]
    return dict(struct.unpack_from("<HH", log, 60 + 4 * i) for i in range(count))


def event2_sizes(result, data, count, sizes):
    """Byte size of each of `count` TCG 2.0 events back to back in data."""
    out, at = [], 0
    for _ in range(count):
        if at + 12 > len(data):
            kb.fail(result, "final events run past the table's dump")
        digests = struct.unpack_from("<I", data, at + 8)[0]
        p = at + 12
        for _ in range(digests):
            alg = struct.unpack_from("<H", data, p)[0]
            if alg not in sizes:
                kb.fail(result, "final event with algorithm %#x the log does not name" % alg)
            p += 2 + sizes[alg]
        p += 4 + struct.unpack_from("<I", data, p)[0]
        out.append(p - at)
        at = p
    return out


def tpm_log(ctx, name, run):
    """With swtpm as a TPM 2.0 device: the event-log table holds a TCG 2.0
    log that tpm2_eventlog reads, and its final-events size is the size of
    events the firmware's final-events table begins with."""
    reader = shutil.which("tpm2_eventlog")
    if reader is None:
        raise kb.BootFailure("%s: tpm2_eventlog is not installed (scripts/setup installs tpm2-tools)" % name)
    with swtpm(name) as tpm:
        result = run(ctx, name, tpm.qemu_args())
    h = handed_over(ctx, result)
    raw = table_bytes(result, h, TPM_EVENT_LOG_TABLE_GUID, "TPM event-log")
    size, final_size, version = struct.unpack_from("<IIB", raw)
    if version != 2 or len(raw) != 12 + size or size == 0:
        kb.fail(result, "TPM log table: version %d, size %d, %d bytes dumped" % (version, size, len(raw)))
    if raw[9 + size:] != bytes(3):
        kb.fail(result, "the three bytes after the log are not 0")
    log = raw[9:9 + size]
    path = os.path.join(result.workdir, "tpm-event-log.bin")
    open(path, "wb").write(log)
    parsed = subprocess.run([reader, path], capture_output=True, text=True)
    if parsed.returncode != 0 or "Spec ID Event03" not in parsed.stdout:
        kb.fail(result, "tpm2_eventlog exit %d on the kernel's log:\n%s%s" % (
            parsed.returncode, parsed.stdout[-2000:], parsed.stderr))
    events = len(re.findall(r"^- EventNum:", parsed.stdout, re.M))
    sizes = digest_sizes(result, log)

    final = h.table(TCG2_FINAL_EVENTS_TABLE_GUID)
    if final is None:
        if final_size != 0:
            kb.fail(result, "final-events size %d without a final-events table" % final_size)
        held = []
    else:
        if final[3] is None or len(final[3]) < 16:
            kb.fail(result, "the final-events table was not dumped")
        count = struct.unpack_from("<Q", final[3], 8)[0]
        held = event2_sizes(result, final[3][16:], count, sizes)
        prefixes = [sum(held[:k]) for k in range(len(held) + 1)]
        if final_size not in prefixes:
            kb.fail(result, "final-events size %d is not the size of the table's first events %s" % (
                final_size, prefixes))
    print("TPM log: %d bytes, %d events (tpm2_eventlog), banks %s; final-events size %d, the table holds %d "
          "event(s) now" % (size, events, {hex(a): s for a, s in sizes.items()}, final_size, len(held)))


# ----- PCI bus-master shutdown

# The boot disk behind a PCI-to-PCI bridge. QEMU's trace of configuration
# writes goes to its stderr, which the harness reads with the console: one
# stream, so each write's place against the stub's messages is exact.
PCI_DISK, PCI_BRIDGE = "virtio-blk-pci", "pci-bridge"
PCI_BEHIND_BRIDGE = ("-drive", "if=none,format=raw,readonly=on,file=fat:esp,id=esp",
                     "-device", PCI_BRIDGE + ",id=bridge,chassis_nr=1",
                     "-device", PCI_DISK + ",drive=esp,bus=bridge,addr=1.0",
                     "-trace", "pci_cfg_write")
PCI_CFG_WRITE = re.compile(r"^pci_cfg_write (\S+) ([0-9a-f]+:[0-9a-f]+\.[0-7]) @0x([0-9a-f]+) <- 0x([0-9a-f]+)$",
                           re.M)
PCI_COMMAND, PCI_BUS_MASTER = 0x4, 0x4


def command_writes(text):
    """(device, location, value) of each Command register write in `text`."""
    return [(m.group(1), m.group(2), int(m.group(4), 16)) for m in PCI_CFG_WRITE.finditer(text)
            if int(m.group(3), 16) == PCI_COMMAND]


def pci_bus_master_off(ctx, name):
    """edk2's shell starts the image from the disk behind the bridge with
    "efi=disable_early_pci_dma": after "Exiting boot services" the disk's
    driver is disconnected (its Command register loses bus mastering), then
    the bridge's bus-master bit alone is cleared, and nothing turns either
    on again before the kernel runs, which is handed over as on any road."""
    image = ctx.image(KERNEL)
    command = "kirvo.efi efi=disable_early_pci_dma " + APPEND
    case = kb.BootCase(name=name, image=image, load="firmware", cpu="cortex-a15", r1=0xFFFFFFFF,
                       kernel_args=uefi.UEFI_ARGS, qemu_args=fw.edk2_pflash() + PCI_BEHIND_BRIDGE,
                       files=(("esp/kirvo.efi", image), ("esp/startup.nsh", fw.startup_script("fs0:", command))),
                       timeout=120)
    result = kb.run_firmware_case(case, "EFI stub: ")
    uefi.check_uefi_boot(ctx, result, uefi.expect(bootargs=command))
    out = kb.strip_colours(result.output)
    exit_at = out.find(uefi.EXITING)
    before, after = out[:exit_at], out[exit_at:out.find(kb.UNPACK_TEXT)]
    last = {}   # the Command register as last written before the exit
    for device, _, value in command_writes(before):
        last[device] = value
    if last.get(PCI_DISK, 0) & PCI_BUS_MASTER == 0 or last.get(PCI_BRIDGE, 0) & PCI_BUS_MASTER == 0:
        kb.fail(result, "the firmware never let the disk and the bridge master the bus: nothing to shut off")
    writes = command_writes(after)
    bridge_off = [i for i, (device, _, value) in enumerate(writes)
                  if device == PCI_BRIDGE and not value & PCI_BUS_MASTER]
    disk_off = [i for i, (device, _, value) in enumerate(writes)
                if device == PCI_DISK and not value & PCI_BUS_MASTER]
    shown = ", ".join("%s %s <- %#x" % w for w in writes) or "none"
    if not disk_off or not bridge_off or disk_off[0] > bridge_off[0]:
        kb.fail(result, "Command writes after the exit message: %s; expected the disk's bus mastering off, "
                 "then the bridge's" % shown)
    bridge_before = [v for d, _, v in writes[:bridge_off[0]] if d == PCI_BRIDGE]
    was = bridge_before[-1] if bridge_before else last[PCI_BRIDGE]
    if writes[bridge_off[0]][2] != was & ~PCI_BUS_MASTER:
        kb.fail(result, "the bridge's Command register went from %#x to %#x: only bus mastering may change" % (
            was, writes[bridge_off[0]][2]))
    if any(device == PCI_DISK for device, _, _ in writes[bridge_off[0]:]) or \
            any(value & PCI_BUS_MASTER for _, _, value in writes[bridge_off[0]:]):
        kb.fail(result, "Command writes after the exit message: %s; expected nothing after the bridge's "
                 "shutdown" % shown)
    print("Command writes after the exit message: %s" % shown)


def cases():
    """name -> test(ctx)"""
    return {
        "edk2-ramfb-mode-list": lambda ctx: ramfb_mode_list(ctx, "edk2-ramfb-mode-list"),
        "edk2-ramfb-list-timeout": lambda ctx: ramfb_list_timeout(ctx, "edk2-ramfb-list-timeout"),
        "edk2-ramfb-auto": lambda ctx: ramfb_request(ctx, "edk2-ramfb-auto", "video=efifb:auto", 1024, 768),
        "edk2-ramfb-resolution": lambda ctx: ramfb_request(ctx, "edk2-ramfb-resolution", "video=efifb:640x480-bgr",
                                                           640, 480),
        "edk2-blt-only": lambda ctx: blt_only_display(ctx, "edk2-blt-only"),
        "edk2-rng-seed": lambda ctx: fresh_seeds(ctx, "edk2-rng-seed", run_edk2),
        "uboot-rng-seed": lambda ctx: fresh_seeds(ctx, "uboot-rng-seed", run_uboot),
        "edk2-no-rng": lambda ctx: no_rng(ctx, "edk2-no-rng", run_edk2),
        "uboot-no-rng": lambda ctx: no_rng(ctx, "uboot-no-rng", run_uboot),
        "edk2-tpm-log": lambda ctx: tpm_log(ctx, "edk2-tpm-log", run_edk2),
        "uboot-tpm-log": lambda ctx: tpm_log(ctx, "uboot-tpm-log", run_uboot),
        "edk2-pci-bus-master-off": lambda ctx: pci_bus_master_off(ctx, "edk2-pci-bus-master-off"),
    }


if __name__ == "__main__":
    sys.exit(kb.run_case_table(cases(), sys.argv[1:], make_context=lambda a: boot_context.context(a.images)))
