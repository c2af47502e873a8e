"""The processor families the cache tests boot: one QEMU machine each,
with its processor, memory, the row of the image's processor table it
matches and the page-directory entry its cache-on method writes. The
cache boots (boots.py) and the family benchmark (bench/family_boots.py)
boot them."""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "boot"))
import kirvo_boot as kb  # noqa: E402

CACHEABLE_V4, CACHEABLE_V7 = 0xC1E, 0xC0E
KERNEL = "kernel-small"


class machine:
    def __init__(self, name, board, cpu, ram_base, memory, row, directory):
        self.name, self.board, self.cpu = name, board, cpu
        self.ram_base, self.memory, self.row = ram_base, memory, row
        self.directory = directory   # cacheable entry value, or None (protection unit)

    def case(self, name, images, image_addr, **fields):
        """kernel-small.img booted on this machine through the entry fixture."""
        return kb.BootCase(name=name, image=kernel_image(images), machine=self.board,
                           machine_opts=("dtb-randomness=off",) if self.board == "virt" else (),
                           cpu=self.cpu, memory=self.memory, ram_base=self.ram_base, load="fixture",
                           image_addr=image_addr, **fields)


# name, QEMU machine, -cpu, RAM base, -m, cpu_cache_table row, cacheable entry
MACHINES = [
    machine("virt-a15", "virt", "cortex-a15", 0x40000000, "128M", 17, CACHEABLE_V7),
    machine("virt-a7", "virt", "cortex-a7", 0x40000000, "128M", 17, CACHEABLE_V7),
    machine("vexpress-a9", "vexpress-a9", "cortex-a9", 0x60000000, "128M", 17, CACHEABLE_V7),
    machine("realview-pb-a8", "realview-pb-a8", "cortex-a8", 0x0, "128M", 17, CACHEABLE_V7),
    machine("realview-eb-mpcore", "realview-eb-mpcore", "arm11mpcore", 0x0, "128M", 17, CACHEABLE_V7),
    machine("raspi0-arm1176", "raspi0", "arm1176", 0x0, "512M", 17, CACHEABLE_V7),
    machine("kzm-arm1136", "kzm", "arm1136", 0x80000000, "128M", 16, CACHEABLE_V4),
    machine("versatilepb-arm1136-r2", "versatilepb", "arm1136-r2", 0x0, "128M", 16, CACHEABLE_V4),
    machine("versatilepb-arm926", "versatilepb", "arm926", 0x0, "128M", 5, CACHEABLE_V4),
    machine("mainstone-pxa270", "mainstone", "pxa270", 0xA0000000, "64M", 14, CACHEABLE_V4),
    machine("versatilepb-pxa255", "versatilepb", "pxa255", 0x0, "128M", 14, CACHEABLE_V4),
    machine("collie-sa1110", "collie", "sa1110", 0xC0000000, "512M", 8, CACHEABLE_V4),
    machine("versatilepb-sa1100", "versatilepb", "sa1100", 0x0, "128M", 7, CACHEABLE_V4),
    machine("versatilepb-arm1026", "versatilepb", "arm1026", 0x0, "128M", 15, CACHEABLE_V4),
    machine("versatilepb-ti925t", "versatilepb", "ti925t", 0x0, "128M", 13, CACHEABLE_V4),
    machine("versatilepb-arm946", "versatilepb", "arm946", 0x0, "128M", 4, None),
]

LOADS = {
    "early": 0x10000,   # kernel below the image: caches on at once, then the move
    "deferred": 0x0,    # kernel just above the start-up code: caches after the move
}


def kernel_image(images):
    return os.path.join(images, KERNEL + ".img")
