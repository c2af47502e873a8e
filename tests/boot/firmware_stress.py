#!/usr/bin/env python3
"""Many edk2 start-ups at once, to measure how often the firmware hangs on
a loaded machine. Not a test of the image: each boot goes to the UEFI
shell and resets, through the harness the firmware tests use (console
typing included). A boot that does not reach the shell prompt within the
timeout is a hang; the harness then records the processor's registers.

  firmware_stress.py [--boots 30] [--rounds 3] [--burn N] [--timeout 90] [--no-disk]
                     [--cpu cortex-a15,cortex-a7] [--work DIR] [--qemu-arg ARG ...]

--burn N keeps N busy processes running beside the boots. Prints one line
per hang and a summary: boots, hangs, the last firmware text seen before
each hang, and the slowest boot.
"""
import argparse
import concurrent.futures
import multiprocessing
import os
import re
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import firmware as fw  # noqa: E402
import kirvo_boot as kb  # noqa: E402

# Milestones of an edk2 start-up on the serial console, in order.
STAGES = ("UEFI firmware", "BdsDxe: loading", "UEFI Interactive Shell", fw.FIRMWARE_UP, "Shell> ")


def burn():
    while True:
        pass


def one_boot(n, cpu, timeout, extra, disk):
    console = ((fw.FIRMWARE_UP, " "), ("Shell> ", "reset -s\r"))
    files = ()
    if disk:
        # The firmware tests' FAT volume on a virtio disk, with a file on it.
        extra = fw.ESP_DRIVE + tuple(extra)
        files = (("esp/hello.txt", b"hello\r\n"),)
    case = kb.BootCase(name="stress-%03d" % n, image="", load="firmware", cpu=cpu, inspect=False, files=files,
                       qemu_args=fw.edk2_pflash() + tuple(extra), console=console, timeout=timeout)
    r = kb.run_case(case)
    out = kb.strip_colours(r.output)
    reached = [s for s in STAGES if s in out]
    hung = r.timed_out
    pc = re.search(r"--- hang: pc (.*) ---", r.output)
    return dict(n=n, cpu=cpu, hung=hung, elapsed=r.elapsed, last=reached[-1] if reached else "(nothing)",
                pc=pc.group(1) if pc else "", exit=r.exit_code)


def main(argv):
    ap = argparse.ArgumentParser()
    ap.add_argument("--boots", type=int, default=30)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--burn", type=int, default=0)
    ap.add_argument("--timeout", type=float, default=90)
    ap.add_argument("--cpu", default="cortex-a15,cortex-a7")
    ap.add_argument("--work")
    ap.add_argument("--qemu-arg", action="append", default=[])
    ap.add_argument("--no-disk", action="store_true", help="no FAT volume on a virtio disk")
    a = ap.parse_args(argv)
    work = a.work or tempfile.mkdtemp(prefix="kirvo-stress-")
    kb.configure(work=os.path.abspath(work))
    cpus = a.cpu.split(",")
    burners = [multiprocessing.Process(target=burn, daemon=True) for _ in range(a.burn)]
    for p in burners:
        p.start()
    results = []
    try:
        for rnd in range(a.rounds):
            with concurrent.futures.ThreadPoolExecutor(a.boots) as pool:
                futs = [pool.submit(one_boot, i, cpus[i % len(cpus)], a.timeout, a.qemu_arg, not a.no_disk)
                        for i in range(a.boots)]
                got = [f.result() for f in futs]
            for r in got:
                if r["hung"]:
                    print("round %d boot %d (%s): HUNG after %r, pc %s" % (rnd, r["n"], r["cpu"], r["last"], r["pc"]),
                          flush=True)
            print("round %d: %d boots, %d hung, slowest %.1f s" % (
                rnd, len(got), sum(r["hung"] for r in got), max(r["elapsed"] for r in got)), flush=True)
            results += got
    finally:
        for p in burners:
            p.terminate()
    hung = [r for r in results if r["hung"]]
    ok = [r for r in results if not r["hung"]]
    print("total: %d boots, %d hung (%.1f%%), burn %d, slowest good boot %.1f s" % (
        len(results), len(hung), 100.0 * len(hung) / max(len(results), 1), a.burn,
        max((r["elapsed"] for r in ok), default=0)))
    return 1 if hung else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
