#!/usr/bin/env python3
"""Boots an image under qemu-system-arm -M virt (QEMU's own loader) and
prints what the test kernel was handed.

  boot_demo.py IMAGE [--cpu CPU] [--kimage K]
"""
import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kirvo_boot as kb  # noqa: E402

MODES = {0x10: "USR", 0x11: "FIQ", 0x12: "IRQ", 0x13: "SVC", 0x17: "ABT", 0x1A: "HYP", 0x1B: "UND", 0x1F: "SYS"}


def main(argv):
    ap = argparse.ArgumentParser()
    ap.add_argument("image")
    ap.add_argument("--cpu", default="cortex-a15")
    ap.add_argument("--kimage")
    a = ap.parse_args(argv)
    kb.configure(kimage=a.kimage, work=os.path.join(os.path.dirname(os.path.abspath(a.image)), "boot-work"))
    case = kb.BootCase(name="demo", image=a.image, cpu=a.cpu, inspect=bool(a.kimage))
    print("$ " + " ".join(kb.build_command(case, kb._workdir(case))[0]))
    result = kb.run_case(case)
    print(result.output, end="" if result.output.endswith("\n") else "\n")
    try:
        rep = kb.check_boot(result)
    except kb.BootFailure as e:
        print(e, file=sys.stderr)
        return 1
    cpsr, sctlr = int(rep["cpsr"], 16), int(rep["sctlr"], 16)
    print("\nThe kernel was entered at %s (RAM start + 0x8000) and was handed:" % rep["addr"])
    print("  r0 = %s" % rep["r0"])
    print("  r1 = %s (machine number; QEMU passes 0xffffffff with a device tree)" % rep["r1"])
    print("  r2 = %s (the device tree QEMU built: its first word is the tree magic)" % rep["r2"])
    print("  mode %s, IRQ %s, FIQ %s; MMU %s, data cache %s" % (
        MODES.get(cpsr & 0x1F, hex(cpsr & 0x1F)), "masked" if cpsr & 0x80 else "open",
        "masked" if cpsr & 0x40 else "open", "on" if sctlr & 1 else "off", "on" if sctlr & 4 else "off"))
    print("  its image: %s bytes unpacked, checksum %s; booted in %.1f s" % (
        int(rep["size"], 16), rep["checksum"], result.elapsed))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
