"""Instructions from image entry to kernel entry per processor family, and
how many of them run with the caches on (bench/run's per-family table).

Each machine of tests/cache/boots.py boots kernel-small.img through the
entry fixture, loaded at RAM + 0x10000 ("early": caches on at once, then
the move) and at the start of RAM ("deferred": the move runs uncached).
QEMU logs every translated block (-d in_asm) and every block it runs
(-d exec,nochain); the count is the sum of the sizes of the blocks run from
the image's first byte to the kernel's. "Caches on" counts from the first
entry to enable_caches to the first entry to disable_caches. QEMU models no
cache, so this is the share of the work that real hardware would do cached,
not a time. The boots run side by side; the rows come out in table order.
"""
import concurrent.futures
import os
import re
import subprocess
import sys

top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(top, "tests", "cache"))
sys.path.insert(0, os.path.join(top, "tests", "boot"))
import boots  # noqa: E402
import cache_table_test  # noqa: E402
import kirvo_boot as kb  # noqa: E402

BLOCK_INSN = re.compile(rb"^0x([0-9a-f]+):  [0-9a-f]{8} ")
TRACE = re.compile(rb"^Trace \d+: 0x[0-9a-f]+ \[[0-9a-f]+/([0-9a-f]+)/")


def count(argv, workdir, image_addr, kernel, on_addrs, off_addrs):
    """(instructions, of them with the caches on); the log goes once counted."""
    log = os.path.join(workdir, "exec.log")
    subprocess.run(argv + ["-d", "in_asm,exec,nochain", "-D", log], cwd=workdir,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=600)
    try:
        return count_log(log, image_addr, kernel, on_addrs, off_addrs)
    finally:
        os.unlink(log)


def count_log(log, image_addr, kernel, on_addrs, off_addrs):
    sizes, block, current = {}, None, 0
    total = cached = 0
    started = caches_on = False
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
            if pc in on_addrs:
                caches_on = True
            if pc in off_addrs:
                caches_on = False
            n = sizes.get(pc, 1)
            total += n
            cached += n if caches_on else 0
    raise SystemExit("bench: the kernel was never reached (%s)" % log)


def print_table(build, images, work, jobs=None):
    """Boots every machine and load; kirvo_boot must be configured (kimage, entry fixture)."""
    elf = cache_table_test.link_sample(os.path.join(build, "target", "kit-semihosting"), "arm-none-eabi-ld",
                                       "arm-none-eabi-objcopy", work)
    sym = {k: v[0] for k, v in elf.symbols.items()}
    size, _ = boots.kernel_size(images)

    def one(m, load):
        image_addr = m.ram_base + boots.LOADS[load]
        kernel = kb.kernel_address(m.ram_base)
        moved = kb.move_destination(kernel, size) - ((image_addr + sym["overlap_check"]) & ~31)
        bases = (image_addr, image_addr + moved)
        case = m.case("bench-%s-%s" % (m.name, load), images, image_addr, r2=0)
        workdir = kb._workdir(case)
        argv, _, _ = kb.build_command(case, workdir)
        return count(argv, workdir, image_addr, kernel,
                     {b + sym["enable_caches"] for b in bases},
                     {b + sym["disable_caches"] for b in bases})

    runs = [(m, load) for m in boots.MACHINES for load in boots.LOADS]
    print("%-24s %-12s %4s %-8s %12s %12s %8s" % ("machine", "cpu", "row", "load", "instructions",
                                                "caches on", "share"))
    with concurrent.futures.ThreadPoolExecutor(jobs or max(1, (os.cpu_count() or 2) // 2)) as pool:
        futures = [pool.submit(one, m, load) for m, load in runs]
        for (m, load), future in zip(runs, futures):
            total, cached = future.result()
            print("%-24s %-12s %4d %-8s %12d %12d %7.3f%%" % (m.name, m.cpu, m.row, load, total, cached,
                                                              100.0 * cached / total if total else 0), flush=True)
