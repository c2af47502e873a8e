"""Instructions from image entry to kernel entry per processor family, and
how many of them run with the caches on (bench/run's per-family table).

Each machine of tests/cache/families.py boots the benchmark's image (the
realistic payload packed with kit-bench) through the entry fixture, loaded
at RAM + 0x10000 ("early": caches on at once, then the move) and at the
start of RAM ("deferred": the move runs uncached).

QEMU logs every translated block (-d in_asm) and every block it runs
(-d exec,nochain) of the image's code but the decoder's own routines
(-dfilter); the count is the sum of the sizes of the blocks run from the
image's first byte to the kernel's. The decoder's stretch (from the return
of bench_clock_begin in xz_decode_buffer to the entry of bench_clock_end) is
not traced: its instructions are the same on every core, and the count that
bench/run measured on cortex-a15 with the generic timer stands in for it.
"Caches on" counts from the return of enable_caches (the MMU is on by then
where the row builds a page directory, so the directory's build counts as
uncached) to the first entry to disable_caches. QEMU models no cache, so
this is the share of the work that real hardware would do cached, not a
time. The boots run side by side; the rows come out in table order.
"""
import concurrent.futures
import dataclasses
import os
import re
import subprocess
import sys

top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(top, "tests", "cache"))
sys.path.insert(0, os.path.join(top, "tests", "boot"))
import boot_images  # noqa: E402
import families  # noqa: E402
import kirvo_boot as kb  # noqa: E402

BLOCK_INSN = re.compile(rb"^0x([0-9a-f]+):  [0-9a-f]{8} ")
TRACE = re.compile(rb"^Trace \d+: 0x[0-9a-f]+ \[[0-9a-f]+/([0-9a-f]+)/")
CALL = re.compile(r"^\s*([0-9a-f]+):\s+[0-9a-f]{8}\s+bl\s+[0-9a-f]+ <(\w+)>")
# Routines run only by the decoder, left out of the trace: XZ Embedded's
# (by their objects) and the CRC-32.
DECODER_ONLY = ("xz_crc32",)


@dataclasses.dataclass
class marks:
    """Image offsets the count needs, from the kit linked with a placeholder."""
    code_end: int
    untraced: list          # [(start, end)) left out of the trace
    caches_on: set          # return sites of enable_caches
    caches_enable: int      # enable_caches
    caches_off: int         # disable_caches
    decoder_start: int      # return site of bench_clock_begin in xz_decode_buffer
    decoder_end: int        # bench_clock_end


def link_marks(kit, work):
    elf = boot_images.link_sample(kit, os.path.join(work, "family-sample"))
    syms = {}
    for line in subprocess.run(["arm-none-eabi-nm", "-S", elf], capture_output=True, text=True,
                               check=True).stdout.splitlines():
        p = line.split()
        if len(p) == 4:
            syms[p[3]] = (int(p[0], 16), int(p[1], 16))
        elif len(p) == 3:
            syms.setdefault(p[2], (int(p[0], 16), 0))
    calls = {}
    dis = subprocess.run(["arm-none-eabi-objdump", "-d", elf], capture_output=True, text=True, check=True).stdout
    for line in dis.splitlines():
        m = CALL.match(line)
        if m:
            calls.setdefault(m.group(2), []).append(int(m.group(1), 16) + 4)
    xz_objects = [o for o in _kit_inputs(kit) if "/wrapper_xz.dir/" in o]
    xz_names = set()
    for obj in xz_objects:
        for line in subprocess.run(["arm-none-eabi-nm", obj], capture_output=True, text=True,
                                   check=True).stdout.splitlines():
            p = line.split()
            if len(p) == 3 and p[1] in "tT":
                xz_names.add(p[2])
    untraced = sorted((syms[n][0], syms[n][0] + syms[n][1]) for n in xz_names | set(DECODER_ONLY)
                      if n in syms and syms[n][1])
    in_decode = [a for a in calls.get("bench_clock_begin", [])
                 if syms["xz_decode_buffer"][0] <= a < syms["xz_decode_buffer"][0] + syms["xz_decode_buffer"][1]]
    if not in_decode or "bench_clock_end" not in syms or "enable_caches" not in calls:
        raise SystemExit("bench: the kit has no decoder clock or no call of enable_caches (use kit-bench)")
    return marks(syms["payload_start"][0], untraced, set(calls["enable_caches"]), syms["enable_caches"][0],
                 syms["disable_caches"][0],
                 min(in_decode), syms["bench_clock_end"][0])


def _kit_inputs(kit):
    target = os.path.dirname(os.path.abspath(kit))
    out = os.path.basename(os.path.abspath(kit)) + "/wrapper.o"
    with open(os.path.join(target, "build.ninja")) as f:
        for line in f:
            if line.startswith("build %s " % out) or line.startswith("build %s:" % out):
                deps = line.split(":", 1)[1].split()[1:]
                return [os.path.join(target, d) for d in deps if d not in ("|", "||")]
    return []


def dfilter(bases, mk, kernel):
    """QEMU -dfilter ranges: the image's code at each base, less the
    untraced, and the kernel's first instruction."""
    ranges = [(kernel, kernel + 4)]
    for base in bases:
        at = 0
        for start, end in mk.untraced:
            if start > at:
                ranges.append((base + at, base + start))
            at = max(at, end)
        ranges.append((base + at, base + mk.code_end))
    return ",".join("%#x..%#x" % (s, e - 1) for s, e in ranges if e > s)


def count_log(log, image_addr, kernel, bases, mk, decoder):
    """(instructions, of them with the caches on)."""
    on = {b + a for b in bases for a in mk.caches_on}
    off = {b + mk.caches_off for b in bases}
    pause = {b + mk.decoder_start for b in bases}
    resume = {b + mk.decoder_end for b in bases}
    sizes, block, current = {}, None, 0
    total = cached = 0
    started = caches_on = paused = armed = False
    enable = {b + mk.caches_enable for b in bases}
    with open(log, "rb") as f:
        for line in f:
            m = BLOCK_INSN.match(line)
            if m:
                pc = int(m.group(1), 16)
                if block is None:
                    block, current = pc, 0
                current += 1
                continue
            if block is not None:
                sizes[block] = current
                block = None
            t = TRACE.match(line)
            if not t:
                continue
            pc = int(t.group(1), 16)
            if pc == image_addr:
                started = True
            if not started:
                continue
            if pc == kernel:
                return total, cached
            if paused:
                if pc not in resume:
                    continue
                paused = False
                total += decoder
                cached += decoder if caches_on else 0
            if pc in pause:
                paused = True
                continue
            if pc in enable:
                armed = True
            if pc in on and armed:
                # A return site may also be reached otherwise (overlap_check
                # follows a call and is entered again after the move).
                caches_on, armed = True, False
            if pc in off:
                caches_on = False
            n = sizes.get(pc, 1)
            total += n
            cached += n if caches_on else 0
    raise SystemExit("bench: the kernel was never reached (%s)" % log)


def print_table(build, image, kit, decoder, work, jobs=None):
    """Boots every machine and load; kirvo_boot must be configured (kimage, entry fixture)."""
    mk = link_marks(kit, work)
    size, _ = boot_images.kernel_size(image)
    # The move destination depends on where overlap_check runs.
    elf = boot_images.link_sample(kit, os.path.join(work, "family-sample"))
    nm = subprocess.run(["arm-none-eabi-nm", elf], capture_output=True, text=True, check=True).stdout
    overlap_check = next(int(p[0], 16) for p in map(str.split, nm.splitlines()) if len(p) == 3 and p[2] == "overlap_check")

    def one(m, load):
        image_addr = m.ram_base + families.LOADS[load]
        kernel = kb.kernel_address(m.ram_base)
        moved = kb.move_destination(kernel, size) - ((image_addr + overlap_check) & ~31)
        bases = (image_addr, image_addr + moved)
        case = dataclasses.replace(m.case("bench-%s-%s" % (m.name, load), os.path.dirname(image), image_addr, r2=0),
                                   image=image, timeout=1800)
        workdir = kb._workdir(case)
        argv, _, _ = kb.build_command(case, workdir)
        log = os.path.join(workdir, "exec.log")
        subprocess.run(argv + ["-d", "in_asm,exec,nochain", "-dfilter", dfilter(bases, mk, kernel), "-D", log],
                       cwd=workdir, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=1800)
        try:
            return count_log(log, image_addr, kernel, bases, mk, decoder)
        finally:
            os.unlink(log)

    runs = [(m, load) for m in families.MACHINES for load in families.LOADS]
    print("%-24s %-12s %4s %-8s %12s %12s %8s" % ("machine", "cpu", "row", "load", "instructions",
                                                "caches on", "share"))
    with concurrent.futures.ThreadPoolExecutor(jobs or max(1, min(6, (os.cpu_count() or 2) // 2))) as pool:
        futures = [pool.submit(one, m, load) for m, load in runs]
        for (m, load), future in zip(runs, futures):
            total, cached = future.result()
            print("%-24s %-12s %4d %-8s %12d %12d %7.3f%%" % (m.name, m.cpu, m.row, load, total, cached,
                                                              100.0 * cached / total if total else 0), flush=True)
