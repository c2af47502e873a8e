"""What every boot test script works from: the packed images and their
layout (`context`, made from --images), the processors the roads are
booted on, and the probe that tells whether the image moved before it
unpacked."""
import os

import boot_images
import kirvo_boot as kb

CPUS = ("cortex-a15", "cortex-a7")


class context:
    def __init__(self, images):
        self.images = images
        self.layout = boot_images.read_layout(os.path.join(images, "layout.txt"))

    def image(self, kernel):
        return os.path.join(self.images, kernel + ".img")

    def kernel_size(self, kernel):
        return boot_images.kernel_size(self.image(kernel))


def move_probe(ctx, kernel, image_addr, ram_base, kernel_at=None, dest=None):
    """A kernel-args dump of a window where the moved copy of the image
    would lie, past the kernel's bss, and the bytes a copy puts there
    (kernel_at: the kernel address, when not memory start + 0x8000; dest:
    where the copy goes, when not just past the kernel)."""
    size, bss = ctx.kernel_size(kernel)
    if dest is None:
        dest = kb.move_destination(kernel_at or kb.kernel_address(ram_base), size)
    source_off = ((image_addr + ctx.layout["overlap_check"]) & ~31) - image_addr
    image = open(ctx.image(kernel), "rb").read()
    # A window of the copy past the kernel's bss, where the image has
    # something other than zeros (zeros would prove nothing).
    window = bss + 0x400
    while not any(image[source_off + window:source_off + window + 256]):
        window += 256
    want = image[source_off + window:source_off + window + 256]
    if len(want) < 256:
        raise kb.BootFailure("harness: no probe window for %s" % kernel)
    return "dump=%#x:0x100:probe.bin" % (dest + window), want


def moved(result, want):
    """Whether the probe's window holds the image's bytes (`move_probe`)."""
    path = os.path.join(result.workdir, "probe.bin")
    if not os.path.exists(path):
        # Without the dump, "not moved" would be a guess.
        kb.fail(result, "the kernel served no probe dump: move or stay unknown")
    return open(path, "rb").read() == want
