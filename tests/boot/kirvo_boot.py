"""QEMU boot harness: one way to boot an image and judge what happened.

A test describes a boot with a `BootCase` record; `run_case` builds the
qemu-system-arm command line, runs it with a hang-detecting timeout, parses
the output and returns a `BootResult`; `check_boot` and `check_halt` judge
it and raise `BootFailure` with the whole output on any mismatch, as `fail`
does for a test's own checks. `strip_colours` gives a firmware's console
output without its colour sequences.

The test scripts share more than this module: boot_context.py (the images
and the move probe), firmware.py (U-Boot and edk2: files, drives, console
texts) and uefi_boot.py (UEFI boots and the check of their hand-over). A
test script is never imported by another.

BootCase fields (all but name and image have defaults):
  name          label used in messages and for the work directory
  image         the boot image (or, for calibration, a raw kernel)
  machine       QEMU machine ("virt"); machine_opts: extra "-M" options
                ("dtb-randomness=off" keeps the device tree reproducible,
                "virtualization=on" starts the CPU in HYP mode)
  cpu, memory   "-cpu" and "-m" ("cortex-a15", "128M")
  ram_base      physical start of RAM on the machine (0x40000000 on virt)
  load          "kernel": QEMU's own loader (-kernel IMAGE, entered at
                ram_base + 0x10000 in SVC mode with r1 = 0xFFFFFFFF and r2 =
                the device tree QEMU built); "fixture": the entry fixture
                (tests/fixtures/entry_fixture.S) enters the image
  image_addr    fixture: where the image is entered
  entry_cpsr    fixture: status word at entry (mode and masks), e.g. 0x1D3
                SVC, 0x1F SYS, 0x10 USR, 0x1DA HYP (needs virtualization=on)
  r1            fixture: machine number handed over; firmware: the r1
                the firmware is expected to hand over
  fill          fixture: (start, end) of RAM that the fixture fills with
                FILL_PATTERN after placing the image, or None: memory the
                boot loader leaves free is not zeroed, as QEMU's RAM is
  r2            fixture: an address, 0, "qemu-dtb" (the tree QEMU puts at
                ram_base when no -kernel is given) or "atags" (a small tag
                list that the harness places and compares after the boot)
  kernel_r1, kernel_r2
                load "kernel": the r1 and r2 QEMU's loader passes when not
                virt's (None: 0xFFFFFFFF and virt's device tree, which r2
                must then point to; e.g. versatilepb: 0x183 and 0x100)
  kernel_args   words for the test kernel's semihosting command line
                (dump=ADDR:LEN:FILE, pgdir=FILE, dtb=FILE); files land in
                the case's work directory (`BootResult.workdir`);
                "raw": `image` is a bare-metal binary (a fixture of its
                own) loaded at image_addr and entered there, in the mode
                the machine resets to; "firmware": the firmware given in
                qemu_args (-bios FILE or pflash drives) boots the machine,
                its serial console on the harness's stdin and stdout (see
                console); r2 is the firmware's choice, which the test
                learns from the console and sets in `BootResult.handed_r2`
  loads         "raw" and "fixture": more (file path or bytes, address)
                pairs for QEMU's generic loader, loaded beside `image` (bytes
                are written to the case's work directory first), e.g. a
                device tree that r2 points to; "firmware": the same, placed
                in RAM before the firmware starts
  inspect       the image must pass `kimage inspect` (False for images that
                are broken on purpose)
  timeout       seconds; a hang detector, not a performance target
  icount        run with -icount shift=ICOUNT_SHIFT,align=off,sleep=off
                (instruction counting: 2**ICOUNT_SHIFT ns per instruction)
  qemu_args     extra QEMU arguments
  files         (name, file path or bytes) pairs copied into the case's work
                directory before the boot (names may hold a subdirectory,
                e.g. "esp/boot.efi", for a "fat:esp" drive in qemu_args)
  console       (text, reply) pairs for the serial console (with -serial
                stdio): each reply is typed once its text has appeared
                after the previous one; `BootResult.console_done` says
                whether all were typed
  stop_on       texts on which the harness ends QEMU, like the halt (e.g.
                a firmware's reset banner after a crash)

Output the harness understands:
  KIRVO-KERNEL r0=.. r1=.. r2=.. cpsr=.. ...   the test kernel's report
  KIRVO-KERNEL end status=N                    its last line before exit
  KIRVO-FIXTURE ...                            the entry fixture's lines
  "Uncompressing Kirvo... done, booting the kernel."  (semihosting kit)
  "\\n\\n<message>\\n\\n -- System halted"       the boot wrapper's halt; it
                                               loops for ever, so the
                                               harness ends QEMU on it,
                                               after HALT_GRACE seconds
                                               that show nothing follows

Paths of the build come from the environment or from `configure()`:
KIRVO_QEMU (qemu-system-arm), KIRVO_KIMAGE, KIRVO_FIXTURE (entry-fixture.bin),
KIRVO_BOOT_WORK (work directory root). `run_case_table` is the command
line of a script of cases, the way CMake registers them.
"""
import argparse
import dataclasses
import os
import re
import selectors
import shutil
import signal
import socket
import struct
import subprocess
import sys
import time

KERNEL_TEXT_OFFSET = 0x8000
MEMORY_START_MASK = 0xF8000000
MOVE_GAP = 0x900              # the moved copy's distance past the kernel's end
QEMU_KERNEL_LOAD_OFFSET = 0x10000
MODE_MASK = 0x1F
ICOUNT_SHIFT = 0              # -icount: each instruction 2**ICOUNT_SHIFT ns of virtual time
MODE_USR, MODE_SVC, MODE_HYP = 0x10, 0x13, 0x1A
PSR_I, PSR_F, PSR_A = 0x80, 0x40, 0x100
# Status words the tests enter the image with, and the machine number they hand over.
SVC_MASKED, SYS_OPEN, USR_OPEN, HYP_MASKED = 0x1D3, 0x1F, 0x10, 0x1DA
MACHINE_NUMBER = 0x8E0
SCTLR_M, SCTLR_C = 0x1, 0x4
FDT_MAGIC_LE_WORD = 0xEDFE0DD0
# QEMU copies its device tree to the start of RAM when no -kernel is given
# and refuses to load files over it.
QEMU_DTB_ROM_SIZE = 0x100000

FIXTURE_MAGIC = 0x5846524B
FIXTURE_PARAMS = struct.Struct("<I8I")  # magic, image, r1, r2, cpsr, copy_from, copy_len, fill_start, fill_len
FILL_PATTERN = 0xA5A5A5A5     # the entry fixture's fill (BootCase.fill)
FIXTURE_PARAMS_OFFSET = 4

UNPACK_TEXT = "Uncompressing Kirvo... done, booting the kernel."
HALT_SENTINEL = " -- System halted"
# A halt stops for ever: after its text the harness watches this long that
# nothing follows (no second message, no kernel, no exit) before ending QEMU.
HALT_GRACE = 1.0

# QEMU's monitor for a firmware boot, in the case's work directory.
MONITOR_SOCKET = "monitor.sock"

ATAG_CORE, ATAG_MEM, ATAG_CMDLINE, ATAG_NONE = 0x54410001, 0x54410002, 0x54410009, 0


class BootFailure(AssertionError):
    pass


@dataclasses.dataclass
class BootCase:
    name: str
    image: str
    machine: str = "virt"
    machine_opts: tuple = ("dtb-randomness=off",)
    cpu: str = "cortex-a15"
    memory: str = "128M"
    ram_base: int = 0x40000000
    load: str = "kernel"
    image_addr: int = 0
    entry_cpsr: int = MODE_SVC | PSR_I | PSR_F
    r1: int = 0xFFFFFFFF
    r2: object = 0
    fill: tuple = None
    kernel_r1: object = None
    kernel_r2: object = None
    kernel_args: tuple = ()
    inspect: bool = True
    timeout: float = 60.0
    icount: bool = False
    qemu_args: tuple = ()
    loads: tuple = ()
    files: tuple = ()
    console: tuple = ()
    stop_on: tuple = ()


@dataclasses.dataclass
class BootResult:
    case: BootCase
    command: list
    output: str
    exit_code: int
    timed_out: bool
    halted: bool
    workdir: str
    handed_r2: int          # the r2 the kernel should see
    atags: bytes            # the tag list placed for r2="atags", else b""
    elapsed: float
    console_done: bool = True
    stopped_on: str = None  # the stop_on text that ended QEMU

    @property
    def report(self):
        """Fields of the first KIRVO-KERNEL report line, or None."""
        for line in self.output.splitlines():
            if line.startswith("KIRVO-KERNEL r0="):
                return parse_fields(line)
        return None

    @property
    def end_status(self):
        m = re.search(r"^KIRVO-KERNEL end status=([0-9a-f]+)", self.output, re.M)
        return int(m.group(1), 16) if m else None

    def fixture_lines(self, kind):
        return [parse_fields(l) for l in self.output.splitlines() if l.startswith("KIRVO-FIXTURE " + kind)]


_paths = {}


def configure(**paths):
    """Sets qemu=, kimage=, fixture=, work= (else taken from the environment)."""
    _paths.update({k: v for k, v in paths.items() if v})


def _path(key, env, default=None):
    value = _paths.get(key) or os.environ.get(env) or default
    if value is None:
        raise BootFailure("harness: %s is not configured (set %s)" % (key, env))
    return value


def parse_fields(line):
    fields = {}
    for word in line.split()[1:]:
        if "=" in word:
            k, v = word.split("=", 1)
            fields[k] = v
        else:
            fields.setdefault("_words", []).append(word)
    return fields


def kernel_address(ram_base):
    """Where the kernel must be entered: memory start + KERNEL_TEXT_OFFSET."""
    return (ram_base & MEMORY_START_MASK) + KERNEL_TEXT_OFFSET


def move_destination(kernel, kernel_size):
    """Where an image that moves out of the kernel's way puts the copy of
    itself from overlap_check on (rounded down to 32 bytes)."""
    return (kernel + kernel_size + MOVE_GAP) & ~0xFF


def ram_size(case):
    m = re.fullmatch(r"(\d+)([MG])", case.memory)
    if not m:
        raise BootFailure("harness: memory %r not understood" % case.memory)
    return int(m.group(1)) << (20 if m.group(2) == "M" else 30)


def qemu_kernel_dtb_address(case):
    """Where QEMU's own loader puts the device tree (observed on QEMU 7.2:
    after half of RAM, at most 128 MiB in, unless the kernel is larger)."""
    image_end = case.ram_base + QEMU_KERNEL_LOAD_OFFSET + os.path.getsize(case.image)
    dtb = case.ram_base + min(ram_size(case) // 2, 128 << 20)
    return max(dtb, (image_end + 0xFFF) & ~0xFFF)


def make_atags(ram_base, ram_bytes):
    words = [5, ATAG_CORE, 1, 4096, 0xFF,
             4, ATAG_MEM, ram_bytes, ram_base]
    cmdline = b"kirvo tag list\0\0"
    words += [2 + len(cmdline) // 4, ATAG_CMDLINE]
    tail = struct.pack("<2I", 0, ATAG_NONE)
    return struct.pack("<%dI" % len(words), *words) + cmdline + tail


def inspect_image(path):
    kimage = _path("kimage", "KIRVO_KIMAGE")
    p = subprocess.run([kimage, "inspect", path], capture_output=True, text=True)
    if p.returncode != 0:
        raise BootFailure("kimage inspect %s failed (%d):\n%s%s" % (path, p.returncode, p.stdout, p.stderr))
    return p.stdout


def _workdir(case):
    root = _path("work", "KIRVO_BOOT_WORK", os.path.join(os.getcwd(), "boot-work"))
    d = os.path.join(root, re.sub(r"[^A-Za-z0-9_.-]", "_", case.name))
    os.makedirs(d, exist_ok=True)
    for f in os.listdir(d):
        path = os.path.join(d, f)
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path)
        else:
            os.unlink(path)
    return d


def _place_files(case, workdir):
    for name, blob in case.files:
        path = os.path.join(workdir, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if isinstance(blob, (bytes, bytearray)):
            with open(path, "wb") as f:
                f.write(blob)
        else:
            shutil.copyfile(blob, path)


def _loader_args(case, workdir):
    argv = []
    for i, (blob, addr) in enumerate(case.loads):
        path = blob
        if isinstance(blob, (bytes, bytearray)):
            path = os.path.join(workdir, "load%d.bin" % i)
            with open(path, "wb") as f:
                f.write(blob)
        argv += ["-device", "loader,file=%s,addr=%#x,force-raw=on" % (path, addr)]
    return argv


def build_command(case, workdir):
    """The QEMU command line for a case; returns (argv, r2 handed, atags)."""
    qemu = _path("qemu", "KIRVO_QEMU", "qemu-system-arm")
    machine = ",".join((case.machine,) + tuple(case.machine_opts))
    argv = [qemu, "-M", machine, "-cpu", case.cpu, "-m", case.memory, "-nodefaults", "-display", "none",
            "-audiodev", "none,id=kirvo-audio"]
    if case.icount:
        argv += ["-icount", "shift=%d,align=off,sleep=off" % ICOUNT_SHIFT]
    atags = b""
    kernel_args = list(case.kernel_args)
    if case.load == "kernel":
        argv += ["-kernel", case.image]
        r2 = qemu_kernel_dtb_address(case) if case.kernel_r2 is None else case.kernel_r2
    elif case.load == "fixture":
        ram_top = case.ram_base + ram_size(case)
        fixture_addr = ram_top - 0x100000
        atag_addr = ram_top - 0x200000
        stage_addr = ram_top - 0x2000000
        size = os.path.getsize(case.image)
        if case.r2 == "atags":
            atags = make_atags(case.ram_base, ram_size(case))
            r2 = atag_addr
            path = os.path.join(workdir, "atags.bin")
            with open(path, "wb") as f:
                f.write(atags)
            argv += ["-device", "loader,file=%s,addr=%#x,force-raw=on" % (path, atag_addr)]
            # The kernel dumps what r2 points to, for check_boot to compare.
            kernel_args.append("dump=%#x:%#x:r2.bin" % (atag_addr, len(atags)))
        elif case.r2 == "qemu-dtb":
            r2 = case.ram_base
        else:
            r2 = int(case.r2)
        copy_from = 0
        if case.image_addr < case.ram_base + QEMU_DTB_ROM_SIZE:
            copy_from = stage_addr
            if stage_addr + size > atag_addr:
                raise BootFailure("harness: %s does not fit the staging area" % case.image)
        fixture = bytearray(open(_path("fixture", "KIRVO_FIXTURE"), "rb").read())
        magic, = struct.unpack_from("<I", fixture, FIXTURE_PARAMS_OFFSET)
        if magic != FIXTURE_MAGIC:
            raise BootFailure("harness: the entry fixture's parameter block is not where expected")
        fill_start, fill_end = case.fill or (0, 0)
        if case.fill and (fill_start & 3 or fill_end & 3 or fill_end > atag_addr or fill_start < case.ram_base):
            raise BootFailure("harness: fill range %#x-%#x unaligned or outside the free RAM" % case.fill)
        FIXTURE_PARAMS.pack_into(fixture, FIXTURE_PARAMS_OFFSET, FIXTURE_MAGIC, case.image_addr,
                                 case.r1 & 0xFFFFFFFF, r2, case.entry_cpsr, copy_from, size if copy_from else 0,
                                 fill_start, fill_end - fill_start)
        path = os.path.join(workdir, "fixture.bin")
        with open(path, "wb") as f:
            f.write(fixture)
        argv += ["-device", "loader,file=%s,addr=%#x,force-raw=on" % (path, fixture_addr),
                 "-device", "loader,file=%s,addr=%#x,force-raw=on" % (case.image, copy_from or case.image_addr),
                 "-device", "loader,addr=%#x,cpu-num=0" % fixture_addr]
        argv += _loader_args(case, workdir)
    elif case.load == "raw":
        r2 = None
        argv += ["-device", "loader,file=%s,addr=%#x,force-raw=on" % (case.image, case.image_addr),
                 "-device", "loader,addr=%#x,cpu-num=0" % case.image_addr]
        argv += _loader_args(case, workdir)
    elif case.load == "firmware":
        # r2 is the firmware's choice: the test learns it from the console.
        r2 = None
        argv += ["-serial", "stdio", "-monitor", "unix:%s,server,nowait" % MONITOR_SOCKET] + _loader_args(case, workdir)
    else:
        raise BootFailure("harness: unknown load %r" % case.load)
    semihosting = "enable=on,target=native" + "".join(",arg=" + a for a in kernel_args)
    argv += ["-semihosting-config", semihosting]
    return argv + list(case.qemu_args), r2, atags


def _hang_snapshot(workdir):
    """The processor's registers, asked of QEMU's monitor, so that a hung
    firmware says where it hangs. Two reads a second apart tell a loop
    from a stop."""
    path = os.path.join(workdir, MONITOR_SOCKET)
    if not os.path.exists(path):
        return ""
    text = []
    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(2.0)
            s.connect(path)
            for _ in range(2):
                s.sendall(b"info registers\n")
                time.sleep(1.0)
                text.append(s.recv(65536).decode("utf-8", "replace"))
    except OSError as e:
        text.append("(monitor: %s)" % e)
    pcs = re.findall(r"R15=([0-9a-f]{8})", "".join(text))
    psrs = ["%s (%s)" % m for m in re.findall(r"PSR=([0-9a-f]{8}) \S+ \S+ (\w+)", "".join(text))]
    return "\n--- hang: pc %s ---\n--- hang: psr %s ---\n%s" % (
        " then ".join(pcs) or "unknown", " then ".join(psrs) or "unknown", "".join(text))


def run_case(case):
    if case.inspect:
        inspect_image(case.image)
    workdir = _workdir(case)
    _place_files(case, workdir)
    argv, r2, atags = build_command(case, workdir)
    start = time.monotonic()
    proc = subprocess.Popen(argv, cwd=workdir, stdin=subprocess.PIPE if case.console else subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)
    chunks, timed_out, halted = [], False, False
    console, seen, typed_to, stopped_on = list(case.console), bytearray(), 0, None
    sel = selectors.DefaultSelector()
    sel.register(proc.stdout, selectors.EVENT_READ)
    deadline = start + case.timeout
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            timed_out = not halted    # a halt's grace ran out: it stopped
            break
        if not sel.select(timeout=min(left, 1.0)):
            if proc.poll() is not None:
                break
            continue
        data = os.read(proc.stdout.fileno(), 65536)
        if not data:
            break
        chunks.append(data)
        if not halted and HALT_SENTINEL.encode() in b"".join(chunks[-2:]):
            halted = True
            deadline = time.monotonic() + HALT_GRACE
        if console or case.stop_on:
            seen += data
        while console:
            at = seen.find(console[0][0].encode(), typed_to)
            if at < 0:
                break
            typed_to = at + len(console[0][0])
            try:
                proc.stdin.write(console.pop(0)[1].encode())
                proc.stdin.flush()
            except BrokenPipeError:
                break
        stopped_on = next((t for t in case.stop_on if t.encode() in seen), None)
        if stopped_on:
            break
    if proc.poll() is None:
        if timed_out and case.load == "firmware":
            chunks.append(_hang_snapshot(workdir).encode())
        os.killpg(proc.pid, signal.SIGKILL)
    # Whatever is still buffered after the sentinel or the exit.
    rest = proc.stdout.read()
    if rest:
        chunks.append(rest)
    proc.wait()
    if proc.stdin:
        proc.stdin.close()
    elapsed = time.monotonic() - start
    output = b"".join(chunks).decode("utf-8", "replace")
    return BootResult(case, argv, output, proc.returncode, timed_out, halted, workdir, r2, atags, elapsed,
                      console_done=not console, stopped_on=stopped_on)


RETRY_MARK = "KIRVO-RETRY"
HUNG_AFTER_RETURN = "after our image returned"


def strip_colours(text):
    """Console output without the firmware's colour and cursor sequences
    and carriage returns."""
    return re.sub(r"\x1b\[[0-9;=?]*[A-Za-z]", "", text).replace("\r", "")


def _hang_facts(result):
    """(pc, psr, how the output ended) of a timed-out firmware boot."""
    pc = re.search(r"--- hang: pc (.*) ---", result.output)
    psr = re.search(r"--- hang: psr (.*) ---", result.output)
    tail = strip_colours(result.output.split("\n--- hang:")[0]).strip()[-120:]
    return pc.group(1) if pc else "unknown", psr.group(1) if psr else "unknown", tail


def run_firmware_case(case, up_text, returned_text=None, retry_after_return=True):
    """run_case for a firmware boot: when the firmware hangs in its own
    start-up (timed out before `up_text` appeared, long before it reads a
    file), it gets one more start. The retry is no verdict on the image,
    but it is never silent: a RETRY_MARK line names the case, where the
    output stopped and where the processor was, and ./scripts/test counts
    these lines at the end of the run.
    A boot that hangs after our image returned (`returned_text` appeared)
    gets one more start the same way, saying so: the stub leaves the
    firmware as it found it (the unit tests' failed roads check TPL, events,
    timers and open files), so such a hang is the firmware's own. A boot
    that hangs again, or while our image runs, fails, saying where it
    stopped and where the processor was."""
    result = run_case(case)
    if result.timed_out and up_text not in result.output:
        pc, psr, tail = _hang_facts(result)
        print("%s %s: firmware hung in its start-up (pc %s, psr %s; output ended %r); started again" % (
            RETRY_MARK, case.name, pc, psr, tail), flush=True)
        result = run_case(case)
    returned = lambda r: returned_text is not None and returned_text in r.output  # noqa: E731
    if result.timed_out and returned(result) and retry_after_return:
        pc, psr, tail = _hang_facts(result)
        print("%s %s: firmware hung %s (pc %s, psr %s; output ended %r); started again" % (
            RETRY_MARK, case.name, HUNG_AFTER_RETURN, pc, psr, tail), flush=True)
        result = run_case(case)
    if result.timed_out and up_text in result.output:
        pc, psr, tail = _hang_facts(result)
        where = "%s (%r appeared)" % (HUNG_AFTER_RETURN, returned_text) if returned(result) \
            else "after %r appeared" % up_text
        fail(result, "the firmware boot hung %s, pc %s, psr %s; output ended %r" % (where, pc, psr, tail))
    return result


def fail(result, why):
    raise BootFailure("%s: %s\ncommand: %s\nexit code %s%s, %.1f s\n--- output ---\n%s" % (
        result.case.name, why, " ".join(result.command), result.exit_code,
        " (timed out)" if result.timed_out else "", result.elapsed, result.output))


def check_boot(result, hyp=None, hsctlr_zero=0xFFFFFFFF, **expected):
    """The kernel was entered as `kernel_handoff_registers` says, at memory
    start + 0x8000, with an intact image, after the unpack message; `expected`
    overrides or adds report fields (hex strings or ints); `hyp`: whether the
    image was entered in HYP mode (None: as the case's load implies);
    `hsctlr_zero`: the HSCTLR bits that must be clear at a HYP entry (all,
    unless the firmware's HYP translation was on)."""
    case = result.case
    if result.timed_out:
        fail(result, "no exit within %g s (hang?)" % case.timeout)
    if result.halted:
        fail(result, "the boot wrapper halted")
    if result.stopped_on:
        fail(result, "stopped on %r" % result.stopped_on)
    rep = result.report
    if rep is None:
        fail(result, "the kernel never reported")
    if result.end_status != 0 or result.exit_code != 0:
        fail(result, "the kernel ended with status %s" % result.end_status)

    def num(k):
        return int(rep[k], 16)

    entered_hyp = (case.load == "fixture" and (case.entry_cpsr & MODE_MASK) == MODE_HYP) or \
        (case.load == "kernel" and "virtualization=on" in case.machine_opts)
    if hyp is not None:
        entered_hyp = hyp
    want = {
        "r0": 0,
        "r1": (0xFFFFFFFF if case.kernel_r1 is None else case.kernel_r1) if case.load == "kernel"
        else case.r1 & 0xFFFFFFFF,
        "r2": result.handed_r2,
        "addr": kernel_address(case.ram_base),
        "checksum": "ok",
    }
    want.update(expected)
    for k, v in want.items():
        got = rep.get(k)
        good = got == v if isinstance(v, str) else (got is not None and int(got, 16) == v)
        if not good:
            fail(result, "report field %s = %s, expected %s" % (k, got, v if isinstance(v, str) else "%08x" % v))
    cpsr = num("cpsr")
    if entered_hyp:
        if cpsr & MODE_MASK != MODE_HYP:
            fail(result, "entered in HYP mode, the kernel runs in mode %#x" % (cpsr & MODE_MASK))
        # prepare_hyp_stub cleared HSCTLR, and nothing sets it again: not
        # only M and C, the whole word is 0 (HSCTLR.I too).
        if "hsctlr" not in rep or num("hsctlr") & hsctlr_zero:
            fail(result, "HSCTLR = %s at the kernel, expected bits %08x clear" % (rep.get("hsctlr"), hsctlr_zero))
    else:
        if cpsr & MODE_MASK != MODE_SVC:
            fail(result, "kernel entered in mode %#x, not SVC" % (cpsr & MODE_MASK))
        if cpsr & (PSR_I | PSR_F) != PSR_I | PSR_F:
            fail(result, "IRQ and FIQ not both masked (cpsr=%08x)" % cpsr)
        # The road writes only the control byte: A stays as the boot loader
        # set it (known only when the fixture is the boot loader).
        if case.load == "fixture" and (cpsr ^ case.entry_cpsr) & PSR_A:
            fail(result, "A changed: entered with cpsr=%08x, the kernel runs with %08x" % (case.entry_cpsr, cpsr))
    if num("sctlr") & (SCTLR_M | SCTLR_C):
        fail(result, "MMU or data cache left on (sctlr=%s)" % rep["sctlr"])
    if (case.load == "kernel" and case.kernel_r2 is None) or (case.load == "fixture" and case.r2 == "qemu-dtb"):
        if rep.get("atr2") is None or num("atr2") != FDT_MAGIC_LE_WORD:
            fail(result, "r2 does not point to a device tree (word there: %s)" % rep.get("atr2"))
    text_at = result.output.find(UNPACK_TEXT)
    if text_at < 0 or text_at > result.output.find("KIRVO-KERNEL r0="):
        fail(result, "no %r before the kernel's report" % UNPACK_TEXT)
    monitor = result.fixture_lines("enter-svc")
    if case.load == "fixture":
        user = case.entry_cpsr & MODE_MASK == MODE_USR
        reset = result.fixture_lines("reset-cpsr")
        if user and (not reset or reset[0].get("vectors") == "none"):
            fail(result, "entered in user mode, but the fixture has no vectors to play the debug monitor")
        if user and [int(m["caller-cpsr"], 16) & MODE_MASK for m in monitor] != [MODE_USR]:
            fail(result, "entered in user mode: expected one enter-SVC call from user mode")
        # From a privileged mode QEMU takes the call itself and stops
        # (direct_road_tests.py's rig-privileged-monitor-call shows it):
        # such a boot never reports. This catches the rest.
        if not user and monitor:
            fail(result, "enter-SVC call made outside user mode")
    if case.r2 == "atags":
        dumped = os.path.join(result.workdir, "r2.bin")
        if not os.path.exists(dumped) or open(dumped, "rb").read() != result.atags:
            fail(result, "the tag list at r2 is not the one placed")
    return rep


def check_halt(result, message):
    """The boot wrapper halted with exactly `message` as its first halt and
    stopped there: nothing followed within HALT_GRACE, QEMU still ran (the
    harness ended it) and the kernel was never entered."""
    if result.report is not None:
        fail(result, "the kernel was entered; expected a halt")
    if not result.halted:
        fail(result, "no %r in the output" % HALT_SENTINEL)
    before, after = result.output.split(HALT_SENTINEL, 1)
    if not before.endswith("\n\n%s\n\n" % message):
        fail(result, "halted, but not with %r" % message)
    if after.strip() or result.exit_code != -signal.SIGKILL:
        fail(result, "the halt did not stop: %s after it" % (
            "output" if after.strip() else "QEMU exited (%s)" % result.exit_code))



# --- What the kernel was handed on the UEFI road, from the test kernel's
# dtb= and uefi= dumps: the tree parsed by libfdt, the rest by struct.

EFI_SYSTEM_TABLE_SIGNATURE = 0x5453595320494249      # "IBI SYST"
EFI_RUNTIME_SERVICES_SIGNATURE = 0x56524553544E5552  # "RUNTSERV"
EFI_MEMORY_RUNTIME = 1 << 63
EFI_PAGE = 4096
EFI_LOADER_DATA, EFI_RUNTIME_SERVICES_CODE, EFI_RUNTIME_SERVICES_DATA, EFI_CONVENTIONAL = 2, 5, 6, 7
CPU_STATE_TABLE_GUID = "ef79e4aa-3c3d-4989-b902-07a943e550d2"
EFI_DTB_TABLE_GUID = "b1b621d5-f19c-41a5-830b-d9152c69aae0"
# 32-bit system table: header (signature, revision, header size, CRC,
# reserved), vendor, revision, three handle/protocol pairs, runtime and
# boot services, table count, table array.
SYSTEM_TABLE = struct.Struct("<QIIII12I")
RUNTIME_SERVICES_HEADER = struct.Struct("<QIIII")
CONFIG_ENTRY = struct.Struct("<16sI")
MEMORY_DESCRIPTOR = struct.Struct("<IIQQQQ")
CPU_STATE_RECORD = struct.Struct("<4I")
UEFI_CHOSEN = ("kirvo,uefi-system-table", "kirvo,uefi-mmap-start", "kirvo,uefi-mmap-size",
               "kirvo,uefi-mmap-desc-size", "kirvo,uefi-mmap-desc-ver")


def guid_bytes(text):
    import uuid
    return uuid.UUID(text).bytes_le


def guid_text(raw):
    import uuid
    return str(uuid.UUID(bytes_le=bytes(raw)))


def read_tree(path):
    """A flattened device tree file, checked and opened by libfdt."""
    import libfdt
    data = open(path, "rb").read()
    return libfdt.Fdt(data)   # raises FdtException on a bad header


def tree_properties(fdt, path):
    """{name: bytes} of the node at `path` (libfdt's walk)."""
    import libfdt
    node = fdt.path_offset(path)
    props = {}
    off = fdt.first_property_offset(node, [libfdt.NOTFOUND])
    while off >= 0:
        prop = fdt.get_property_by_offset(off)
        props[prop.name] = bytes(prop)
        off = fdt.next_property_offset(off, [libfdt.NOTFOUND])
    return props


def be(value):
    return int.from_bytes(value, "big")


@dataclasses.dataclass
class memory_descriptor:
    type: int
    phys: int
    virt: int
    pages: int
    attr: int

    @property
    def end(self):
        return self.phys + self.pages * EFI_PAGE

    @property
    def runtime(self):
        return bool(self.attr & EFI_MEMORY_RUNTIME)


def parse_memory_map(data, desc_size):
    out = []
    for at in range(0, len(data) - desc_size + 1, desc_size):
        t, _, phys, virt, pages, attr = MEMORY_DESCRIPTOR.unpack_from(data, at)
        out.append(memory_descriptor(t, phys, virt, pages, attr))
    return out


def dump_lines(output):
    """{file: (addr, len, ok)} of the test kernel's dump lines."""
    out = {}
    for m in re.finditer(r"^KIRVO-KERNEL dump (\S+) addr=([0-9a-f]+) len=([0-9a-f]+) (ok|FAILED)", output, re.M):
        out[m.group(1)] = (int(m.group(2), 16), int(m.group(3), 16), m.group(4) == "ok")
    return out


@dataclasses.dataclass
class uefi_handoff:
    """Parsed dumps of a test kernel run with dtb=TREE.dtb and uefi=NAME."""
    tree: object            # libfdt.Fdt
    chosen: dict            # /chosen's properties, bytes
    system_table: int       # from /chosen
    map_addr: int
    map_size: int
    desc_size: int
    desc_version: int
    memory_map: list        # memory_descriptor
    systab: tuple           # SYSTEM_TABLE fields
    runtime: bytes          # the runtime-services table as dumped
    tables: list            # (guid text, pointer as in the array, physical address or None, bytes or None)

    def table(self, guid):
        found = [t for t in self.tables if t[0] == guid]
        return found[0] if found else None

    def descriptor_of(self, phys):
        found = [d for d in self.memory_map if d.phys <= phys < d.end]
        return found[0] if found else None


def read_uefi_handoff(result, tree_file="tree.dtb", name="uefi"):
    """Reads the dumps of a boot whose kernel_args had dtb=TREE and
    uefi=NAME; any missing dump fails the boot."""
    files = dump_lines(result.output)

    def blob(f):
        if f not in files or not files[f][2]:
            fail(result, "the kernel did not dump %s" % f)
        return open(os.path.join(result.workdir, f), "rb").read()

    blob(tree_file)
    try:
        fdt = read_tree(os.path.join(result.workdir, tree_file))
        chosen = tree_properties(fdt, "/chosen")
    except Exception as e:   # libfdt.FdtException: the tree or /chosen is bad
        fail(result, "the tree at r2 does not parse with a /chosen: %s" % e)
    missing = [p for p in UEFI_CHOSEN if p not in chosen]
    if missing:
        fail(result, "/chosen lacks %s" % ", ".join(missing))
    systab_addr, map_addr = be(chosen[UEFI_CHOSEN[0]]), be(chosen[UEFI_CHOSEN[1]])
    map_size, desc_size, desc_ver = (be(chosen[p]) for p in UEFI_CHOSEN[2:])
    data = blob(name + "-mmap.bin")
    if desc_size < MEMORY_DESCRIPTOR.size:
        fail(result, "descriptor size %d is below a descriptor's %d bytes" % (desc_size, MEMORY_DESCRIPTOR.size))
    memory_map = parse_memory_map(data, desc_size)
    systab_raw = blob(name + "-systab.bin")
    if len(systab_raw) < SYSTEM_TABLE.size:
        fail(result, "system table of %d bytes" % len(systab_raw))
    systab = SYSTEM_TABLE.unpack_from(systab_raw)
    if systab[0] != EFI_SYSTEM_TABLE_SIGNATURE:
        fail(result, "no system-table signature at %#x" % systab_addr)
    runtime = blob(name + "-runtime.bin")
    config = blob(name + "-config.bin")
    tables = []
    for i in range(systab[15]):
        raw, ptr = CONFIG_ENTRY.unpack_from(config, i * CONFIG_ENTRY.size)
        f = "%s-table-%d.bin" % (name, i)
        if f in files:
            tables.append((guid_text(raw), ptr, files[f][0], blob(f)))
        else:
            tables.append((guid_text(raw), ptr, None, None))
    return uefi_handoff(fdt, chosen, systab_addr, map_addr, map_size, desc_size, desc_ver, memory_map, systab,
                        runtime, tables)


def run_case_table(cases, argv, make_context=None):
    """The command line of a script of boot cases, as CMake's add_boot_tests
    runs it:
      SCRIPT --list        the case names as a CMake list
      SCRIPT --run NAME --images DIR --kimage K --fixtures DIR [--work DIR]
    `cases` maps a name to test(context), which raises BootFailure on a
    fault; the context is make_context(args), by default the parsed
    arguments (images, kimage, fixtures, work). The entry fixture is
    FIXTURES/entry-fixture.bin. Returns the exit status."""
    ap = argparse.ArgumentParser()
    ap.add_argument("--list", action="store_true")
    ap.add_argument("--run")
    ap.add_argument("--images", help="the packed test images (boot_images.py --out)")
    ap.add_argument("--kimage")
    ap.add_argument("--fixtures", help="the built fixtures (NAME.bin)")
    ap.add_argument("--work", help="root of the cases' work directories")
    a = ap.parse_args(argv)
    for k in ("images", "kimage", "fixtures", "work"):
        if getattr(a, k):
            setattr(a, k, os.path.abspath(getattr(a, k)))   # QEMU runs in the case's work directory
    if a.list:
        print(";".join(cases))
        return 0
    test = cases.get(a.run)
    if test is None:
        print("unknown case %r" % a.run, file=sys.stderr)
        return 2
    configure(kimage=a.kimage, work=a.work,
              fixture=os.path.join(a.fixtures, "entry-fixture.bin") if a.fixtures else None)
    try:
        test(make_context(a) if make_context else a)
    except BootFailure as e:
        print(e, file=sys.stderr)
        return 1
    print("%s: ok" % a.run)
    return 0
