#!/usr/bin/env python3
"""Benchmark: instructions from image entry to kernel entry per processor
family, and how many of them run with the caches on.

  tests/cache/bench_boots.py [BUILD_DIR]      (default build/)

Each machine of boots.py boots kernel-small.img through the entry fixture,
loaded at RAM + 0x10000 ("early": caches on at once, then the move) and at
the start of RAM ("deferred": the move runs uncached). QEMU logs every
translated block (-d in_asm) and every block it runs (-d exec,nochain);
the count is the sum of the sizes of the blocks run from the image's first
byte to the kernel's. "Caches on" counts from the first entry to
enable_caches to the first entry to disable_caches. QEMU models
no cache, so this is the share of the work that real hardware would do
cached, not a time.
"""
import os
import re
import struct
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "boot"))
import boots  # noqa: E402
import cache_table_test  # noqa: E402
import kirvo_boot as kb  # noqa: E402

BLOCK_INSN = re.compile(rb"^0x([0-9a-f]+):  [0-9a-f]{8} ")
TRACE = re.compile(rb"^Trace \d+: 0x[0-9a-f]+ \[[0-9a-f]+/([0-9a-f]+)/")


def count(argv, workdir, image_addr, kernel, on_addrs, off_addrs):
    log = os.path.join(workdir, "exec.log")
    subprocess.run(argv + ["-d", "in_asm,exec,nochain", "-D", log], cwd=workdir,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=600)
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


def main(argv):
    build = os.path.abspath(argv[0] if argv else os.path.join(HERE, "..", "..", "build"))
    images = os.path.join(build, "tests", "boot", "images")
    kb.configure(kimage=os.path.join(build, "tools", "kimage", "kimage"),
                 fixture=os.path.join(build, "target", "tests", "fixtures", "entry-fixture.bin"),
                 work=os.path.join(build, "tests", "cache", "bench"))
    elf = cache_table_test.link_sample(os.path.join(build, "target", "kit-semihosting"), "arm-none-eabi-ld",
                                       "arm-none-eabi-objcopy", os.path.join(build, "tests", "cache", "bench"))
    sym = {k: v[0] for k, v in elf.symbols.items()}
    size, _ = boots.kernel_size(images)
    print("%-24s %-12s %4s %-8s %12s %12s %8s" % ("machine", "cpu", "row", "load", "instructions",
                                                "caches on", "share"))
    for m, load in [(m, load) for m in boots.MACHINES for load in boots.LOADS]:
        image_addr = m.ram_base + boots.LOADS[load]
        kernel = (m.ram_base & 0xF8000000) + kb.KERNEL_TEXT_OFFSET
        dest = (kernel + size + boots.MOVE_GAP) & ~0xFF
        moved = dest - ((image_addr + sym["overlap_check"]) & ~31)
        bases = (image_addr, image_addr + moved)
        case = kb.BootCase(name="bench-%s-%s" % (m.name, load), image=os.path.join(images, boots.KERNEL + ".img"),
                           machine=m.board, machine_opts=("dtb-randomness=off",) if m.board == "virt" else (),
                           cpu=m.cpu, memory=m.memory, ram_base=m.ram_base, load="fixture",
                           image_addr=image_addr, r2=0)
        workdir = kb._workdir(case)
        argv_, _, _ = kb.build_command(case, workdir)
        total, cached = count(argv_, workdir, image_addr, kernel,
                              {b + sym["enable_caches"] for b in bases},
                              {b + sym["disable_caches"] for b in bases})
        print("%-24s %-12s %4d %-8s %12d %12d %7.3f%%" % (m.name, m.cpu, m.row, load, total, cached,
                                                          100.0 * cached / total if total else 0), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
