"""Tests of `kimage pack` and `kimage inspect`.

The image is read back here with a parser of its own (struct and the lzma
module), so that a fault shared by kimage's writer and its checker still
shows. Kernels are small synthetic ones built by the tests.

Environment (set by CMake): KIMAGE, KIRVO_KIT_DIR, KIRVO_TARGET_AS,
KIRVO_TARGET_LD.
"""

import lzma
import os
import random
import shutil
import struct
import subprocess
import tempfile
import unittest

KIMAGE = os.environ["KIMAGE"]
KIT = os.environ["KIRVO_KIT_DIR"]
AS = os.environ["KIRVO_TARGET_AS"]
LD = os.environ["KIRVO_TARGET_LD"]

KERNEL_REGION_LIMIT = 0x2000000 - 0x5000
BSS_SIZE = 0x418                     # the wrapper's zero-initialised data
PAST_FILE = BSS_SIZE + 0x1000 + 0x10000  # + start-up stack + work arena
DATA_VSIZE = 0x11800                 # (0x200 + PAST_FILE) rounded to 0x200

PT_LOAD = 1


def u32(img, off):
    return struct.unpack_from("<I", img, off)[0]


def u16(img, off):
    return struct.unpack_from("<H", img, off)[0]


def incompressible(n, seed):
    return random.Random(seed).randbytes(n)


def mixed(n, seed):
    """Half random, half repetitive: compresses to something in between."""
    rnd = random.Random(seed)
    out = bytearray()
    while len(out) < n:
        out += rnd.randbytes(64) if rnd.random() < 0.5 else bytes([rnd.randrange(256)]) * 64
    return bytes(out[:n])


def make_elf(segments, ei_class=1, ei_data=1, machine=40, extra_phdrs=(), entry=None):
    """An ELF32 executable; segments are (paddr, file bytes, memsz) or
    (paddr, file bytes, memsz, vaddr). The entry point defaults to the
    lowest physical address."""
    phnum = len(segments) + len(extra_phdrs)
    header_size = 52 + 32 * phnum
    body = bytearray()
    phdrs = bytearray()
    for paddr, data, memsz, *vaddr in segments:
        offset = header_size + len(body)
        phdrs += struct.pack("<8I", PT_LOAD, offset, vaddr[0] if vaddr else paddr, paddr, len(data), memsz, 7, 4)
        body += data
    for ph in extra_phdrs:
        phdrs += ph
    if entry is None:
        entry = min((s[0] for s in segments), default=0)
    ident = b"\x7fELF" + bytes([ei_class, ei_data, 1]) + bytes(9)
    ehdr = ident + struct.pack("<HHIIIIIHHHHHH", 2, machine, 1, entry, 52, 0, 0x05000000,
                               52, 32, phnum, 40, 0, 0)
    return bytes(ehdr + phdrs + body)


def run(*args, env=None):
    return subprocess.run([KIMAGE, *args], capture_output=True, text=True, env=env)


class Workspace:
    """A scratch directory with a private TMPDIR, so that leftovers of a
    pack show up in one of two listings."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="kimage-test-")
        self.out = os.path.join(self.root, "out")
        self.tmp = os.path.join(self.root, "tmp")
        os.mkdir(self.out)
        os.mkdir(self.tmp)
        self.env = dict(os.environ, TMPDIR=self.tmp)

    def file(self, name, data):
        path = os.path.join(self.root, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def pack(self, kernel_path, *args, kit=KIT, out_name="image.img"):
        out = os.path.join(self.out, out_name)
        r = run("pack", "--quiet", "--kernel", kernel_path, "--kit", kit, "-o", out, *args, env=self.env)
        return r, out

    def close(self):
        shutil.rmtree(self.root)


def make_kit(ws, name, asm=None, march="armv4", image_ld=None):
    """A kit: the real wrapper.o, linked with one extra object assembled
    from `asm`, and the real image.ld (or `image_ld` text). The image is
    linked with section garbage collection: extra sections that must reach
    the image carry the retain flag "R"."""
    kit = os.path.join(ws.root, name)
    os.mkdir(kit)
    if image_ld is None:
        shutil.copy(os.path.join(KIT, "image.ld"), kit)
    else:
        with open(os.path.join(kit, "image.ld"), "w") as f:
            f.write(image_ld)
    if asm is None:
        shutil.copy(os.path.join(KIT, "wrapper.o"), kit)
        return kit
    src = os.path.join(kit, "extra.s")
    with open(src, "w") as f:
        f.write(asm)
    obj = os.path.join(kit, "extra.o")
    subprocess.run([AS, "-march=" + march, "-o", obj, src], check=True)
    subprocess.run([LD, "-r", "-o", os.path.join(kit, "wrapper.o"), os.path.join(KIT, "wrapper.o"), obj],
                   check=True)
    return kit


def check_image_fields(test, img, kernel, bss):
    """Every field of the format, derived independently from the file."""
    n = len(img)
    test.assertEqual(n % 0x1000, 0x200, "file = .text up to 4 KiB + 0x200 of .data")
    data = n - 0x200
    text_size = data - 0x1000

    # image_header
    test.assertEqual([u32(img, o) for o in range(0, 0x40, 4)],
                     [0xE2255A4D] * 2 + [0xE1A00000] * 6 +
                     [0xEA0003F6, 0x016F2818, 0, n, 0x04030201, 0x45454545, u32(img, 0x38), 0x40])
    # PE signature, COFF header, optional header
    test.assertEqual(img[0x40:0x44], b"PE\0\0")
    test.assertEqual(struct.unpack_from("<HHIIIHH", img, 0x44), (0x1C2, 2, 0, 0, 0, 0x90, 0x0306))
    entry = u32(img, 0x68)
    expected_opt = {
        0x58: (2, 0x10B), 0x5C: (4, text_size), 0x60: (4, DATA_VSIZE), 0x64: (4, 0),
        0x6C: (4, 0x1000), 0x70: (4, data), 0x74: (4, 0), 0x78: (4, 0x1000), 0x7C: (4, 0x200),
        0x80: (4, 0), 0x84: (2, 1), 0x86: (2, 0), 0x88: (4, 0), 0x8C: (4, 0),
        0x90: (4, data + DATA_VSIZE), 0x94: (4, 0x1000), 0x98: (4, 0), 0x9C: (2, 10), 0x9E: (2, 0),
        0xB4: (4, 6),
    }
    for off, (width, value) in expected_opt.items():
        got = u32(img, off) if width == 4 else u16(img, off)
        test.assertEqual(got, value, "optional header field at %#x" % off)
    test.assertEqual(img[0x5A:0x5C], bytes([2, 0x14]))
    test.assertEqual(img[0xA0:0xB4], bytes(20))
    test.assertEqual(img[0xB8:0xE8], bytes(48), "six empty data directories")
    test.assertNotEqual((data + DATA_VSIZE) % 0x1000, 0, "SizeOfImage is not page-rounded")
    # section table
    test.assertEqual(img[0xE8:0x110], b".text\0\0\0" + struct.pack("<6I2HI", text_size, 0x1000, text_size,
                                                                   0x1000, 0, 0, 0, 0, 0x60000020))
    test.assertEqual(img[0x110:0x138], b".data\0\0\0" + struct.pack("<6I2HI", DATA_VSIZE, data, 0x200,
                                                                    data, 0, 0, 0, 0, 0xC0000040))
    test.assertEqual(img[0x138:0x140], struct.pack("<2I", 0xE320F000, 0xE320F000))
    test.assertEqual(img[0x140:0x1000], bytes(0x1000 - 0x140))

    # boot_tag_table: one 6-word KLSZ tag, then 0
    tag = u32(img, 0x38)
    test.assertEqual(tag % 4, 0)
    size_word = u32(img, tag + 8)
    test.assertEqual([u32(img, tag + 4 * i) for i in range(7)],
                     [6, 0x5A534C4B, size_word, bss, 0x8000, 0x10000, 0])

    # pointer_table
    bss_start = n
    slots = [u32(img, data + 4 * i) for i in range(10)]
    payload_start = slots[2]
    test.assertEqual(slots[0], size_word + 4)
    test.assertEqual([slots[i] for i in (5, 9, 7, 8, 4, 3, 1)],
                     [bss_start + o for o in (0, 4, 8, 0xC, 0x10, 0x410, 0x414)])
    test.assertTrue(0x1000 <= slots[6] < tag and slots[6] % 4 == 0, "halt_with_message in the code")
    test.assertTrue(0x1000 <= entry < tag and entry % 4 == 0, "PE entry point in the code")
    test.assertGreaterEqual(payload_start, tag + 28)

    # payload: one XZ stream ending exactly at the size word, then the size
    dec = lzma.LZMADecompressor(format=lzma.FORMAT_XZ)
    test.assertEqual(dec.decompress(img[payload_start:size_word + 4]), kernel)
    test.assertTrue(dec.eof)
    test.assertEqual(dec.unused_data, struct.pack("<I", len(kernel)), "stream ends at unpacked_size_word")
    test.assertEqual(dec.check, lzma.CHECK_CRC32)
    test.assertEqual(img[payload_start + 12:payload_start + 20], bytes([2, 1, 7, 0, 0x21, 1, 0x1A, 0]))
    test.assertEqual(int.from_bytes(img[size_word:size_word + 4], "little"), len(kernel))
    test.assertEqual(img[size_word + 4:data], bytes(data - size_word - 4), "zero fill up to .data")
    test.assertLess(data - (size_word + 4), 0x1000, ".text ends at the first 4 KiB boundary")

    # .data: the EFI stub's initialised globals, then zeros
    globals_ = img[data + 0x28:data + 0x7A]
    expected = (struct.pack("<Q", 0x20000000) + bytes(4) + bytes(4) + bytes(20) +
                bytes.fromhex("AAE479EF3D3C8949B90207A943E550D2") +
                bytes.fromhex("0AC23FE0DC856E40B90E4AB502371D95") +
                bytes(4) + struct.pack("<i", 7) + bytes([1, 0, 0, 0, 0, 0]))
    test.assertEqual(globals_, expected)
    test.assertEqual(img[data + 0x7A:], bytes(0x200 - 0x7A))
    return size_word


class PackedImageTest(unittest.TestCase):
    """Good kernels of several kinds and sizes: every field, inspect passes,
    nothing left behind."""

    @classmethod
    def setUpClass(cls):
        cls.ws = Workspace()

    @classmethod
    def tearDownClass(cls):
        cls.ws.close()

    def pack_and_check(self, name, kernel_file_bytes, expect_raw, expect_bss, args=(), kit=KIT, note=()):
        """`note`: fragments of the one line pack must print even when
        quiet; without it, a quiet pack prints nothing."""
        ws = self.ws
        path = ws.file(name + ".kernel", kernel_file_bytes)
        r, out = ws.pack(path, *args, kit=kit, out_name=name + ".img")
        self.assertEqual(r.returncode, 0, r.stderr)
        if note:
            self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
            for fragment in note:
                self.assertIn(fragment, r.stderr)
        else:
            self.assertEqual(r.stderr, "")
        with open(out, "rb") as f:
            img = f.read()
        size_word = check_image_fields(self, img, expect_raw, expect_bss)
        ins = run("inspect", out)
        self.assertEqual(ins.returncode, 0, ins.stdout + ins.stderr)
        self.assertIn("OK: every check passed", ins.stdout)
        self.assertEqual(os.listdir(ws.tmp), [], "temporary files left behind")
        self.assertEqual([f for f in os.listdir(ws.out) if f.startswith(".")], [])
        return size_word

    def test_kernel_kinds(self):
        seg_a = incompressible(100, 1)
        seg_b = mixed(50, 2)
        seg_c = incompressible(16, 3)
        # Three segments: a gap after the first, a zero tail inside the
        # image after the second, a zero tail past the last (the bss).
        elf = make_elf([(0x8000, seg_a, 100), (0x9000, seg_b, 0x80), (0xA000, seg_c, 0x2000)])
        elf_raw = seg_a + bytes(0x1000 - 100) + seg_b + bytes(0x1000 - 50) + seg_c
        # Linked to run at virtual 0xC0008000, loaded at physical 0x8000:
        # the raw image is the same either way, and either address names
        # its first byte as the entry point.
        high = [(0x8000, seg_a, 100, 0xC0008000), (0x9000, seg_b, 0x80, 0xC0009000),
                (0xA000, seg_c, 0x2000, 0xC000A000)]
        # Virtual addresses that do not keep the physical layout (the
        # second segment sits at another virtual offset, the third below
        # the first), given out of order: laid out by physical address.
        split = [(0xA000, seg_c, 0x2000, 0xB0000000), (0x8000, seg_a, 100, 0xC0008000),
                 (0x9000, seg_b, 0x80, 0xD0000000)]
        split_note = ("laid out by physical address", "segment 2: virtual 0xD0000000, physical 0x9000")
        cases = [
            # name, file bytes, raw image, bss, extra arguments[, note]
            ("one-byte", b"\x42", b"\x42", 0, ()),
            ("random-4k", incompressible(4096, 4), incompressible(4096, 4), 0, ()),
            ("mixed-300k", mixed(300_000, 5), mixed(300_000, 5), 0, ()),
            ("random-1m-bss", incompressible(1 << 20, 6), incompressible(1 << 20, 6), 0x38F38,
             ("--bss-size", "0x38F38")),
            ("elf", elf, elf_raw, 0x2000 - 16, ()),
            ("elf-bss-override", elf, elf_raw, 12345, ("--bss-size", "12345")),
            ("elf-virtual-entry", make_elf(high, entry=0xC0008000), elf_raw, 0x2000 - 16, ()),
            ("elf-physical-entry", make_elf(high, entry=0x8000), elf_raw, 0x2000 - 16, ()),
            ("elf-split-layout", make_elf(split, entry=0xC0008000), elf_raw, 0x2000 - 16, (), split_note),
            ("elf-split-layout-physical-entry", make_elf(split, entry=0x8000), elf_raw, 0x2000 - 16, (),
             split_note),
            ("bss-zero", b"k", b"k", 0, ("--bss-size", "0")),
            ("bss-hex-leading-zeros", b"k", b"k", 0x10, ("--bss-size", "0x010")),
            ("bss-upper-case-hex", b"k", b"k", 0xAB, ("--bss-size", "0XaB")),
            ("bss-equals-form", b"k", b"k", 10, ("--bss-size=10",)),
        ]
        for name, data, raw, bss, args, *note in cases:
            with self.subTest(name):
                self.pack_and_check(name, data, raw, bss, args, note=note[0] if note else ())

    def test_size_word_at_every_alignment(self):
        # The stream is a multiple of 4 bytes, so the size word's alignment
        # follows the end of the constants: pad them by 0-3 bytes.
        kernel = mixed(5000, 7)
        residues = set()
        for pad in range(4):
            asm = ".section .rodata.zz_test_pad,\"aR\"\n.byte " + ",".join(["0x55"] * pad) + "\n" if pad else None
            kit = make_kit(self.ws, "pad-kit-%d" % pad, asm)
            residues.add(self.pack_and_check("pad%d" % pad, kernel, kernel, 0, kit=kit) % 4)
        self.assertEqual(residues, {0, 1, 2, 3})

    def test_unreached_code_and_constants_do_not_ship(self):
        # Function and constant sections that nothing reaches, one of them
        # holding an absolute address that would be refused if it shipped.
        kit = make_kit(self.ws, "unreached-kit",
                       ".section .text.zz_unreached,\"ax\"\n.global zz_unreached\nzz_unreached:\n"
                       "ldr r0, =payload_start\nmov pc, lr\n.ltorg\n"
                       ".section .rodata.zz_unreached,\"a\"\n.global zz_table\nzz_table: .ascii \"UNREACHED\"\n")
        kernel = mixed(2000, 13)
        self.pack_and_check("plain", kernel, kernel, 0)
        self.pack_and_check("unreached", kernel, kernel, 0, kit=kit)
        with open(os.path.join(self.ws.out, "plain.img"), "rb") as a, \
                open(os.path.join(self.ws.out, "unreached.img"), "rb") as b:
            self.assertEqual(a.read(), b.read())

    def test_replaces_existing_output(self):
        old = os.path.join(self.ws.out, "replace.img")
        with open(old, "wb") as f:
            f.write(b"old image")
        os.chmod(old, 0o600)
        self.pack_and_check("replace", b"new kernel", b"new kernel", 0)
        with open(old, "rb") as f:
            self.assertEqual(f.read(4), struct.pack("<I", 0xE2255A4D))


class InspectTest(unittest.TestCase):
    """inspect on damaged copies of one good image: exit 1 and a line that
    names the damage."""

    @classmethod
    def setUpClass(cls):
        cls.ws = Workspace()
        path = cls.ws.file("k", mixed(20_000, 8))
        r, out = cls.ws.pack(path, "--bss-size", "0x1000")
        assert r.returncode == 0, r.stderr
        with open(out, "rb") as f:
            cls.good = f.read()

    @classmethod
    def tearDownClass(cls):
        cls.ws.close()

    def inspect_bytes(self, img, name):
        return run("inspect", self.ws.file(name, img))

    def test_good_image_passes_and_prints_the_structure(self):
        r = self.inspect_bytes(self.good, "good.img")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, "")
        for item in ("AddressOfEntryPoint", "SizeOfImage", "boot_tag_table", "unpacked_bss_size",
                     "1 record(s), unpadded size", "uncompressed size 20000", "stream footer",
                     "unpacked_size_word", "slot 9  arena_start", "log_level"):
            self.assertIn(item, r.stdout)

    def test_damage_is_reported(self):
        img = self.good
        data = len(img) - 0x200
        tag = u32(img, 0x38)
        size_word = u32(img, tag + 8)
        payload = u32(img, data + 8)

        def word(off, value):
            return lambda b: b[:off] + struct.pack("<I", value) + b[off + 4:]

        def byte(off, value):
            return lambda b: b[:off] + bytes([value]) + b[off + 1:]

        def flip(off):
            return lambda b: b[:off] + bytes([b[off] ^ 0x55]) + b[off + 1:]

        index = size_word - 12 - 4 * (u32(img, size_word - 8) + 1)

        cases = [
            ("magic", word(0x24, 0x016F2819), "magic"),
            ("MZ word", word(0x04, 0xE1A00000), "MZ"),
            ("branch", word(0x20, 0xEA0003F7), "b 0x1000"),
            ("end of loaded data", word(0x2C, len(img) + 0x200), "end of loaded data"),
            ("e_lfanew", word(0x3C, 0x80), "e_lfanew"),
            ("truncated by 1", lambda b: b[:-1], "file length"),
            ("truncated .data", lambda b: b[:-0x200], "file length"),
            ("relocs-stripped flag", lambda b: b[:0x56] + struct.pack("<H", 0x0307) + b[0x58:], "Characteristics"),
            ("SizeOfImage without the arena", word(0x90, data + 0x1800), "SizeOfImage"),
            ("SizeOfImage page-rounded", word(0x90, data + 0x12000), "SizeOfImage"),
            (".data VirtualSize", word(0x118, 0x1800), "VirtualSize"),
            ("SizeOfCode", word(0x5C, data), "SizeOfCode"),
            ("section name", byte(0xE8 + 5, ord("x")), "name"),
            ("header fill", byte(0x800, 1), "header zero fill"),
            ("tag length", word(tag, 7), "boot_tag_table"),
            ("second tag", word(tag + 24, 2), "boot_tag_table"),
            ("tag text offset", word(tag + 16, 0x10000), "kernel_text_offset"),
            ("size_word_offset", word(tag + 8, size_word - 1), "YZ"),
            ("size word", word(size_word, u32(img, size_word) + 1), "uncompressed size"),
            ("fill after size word", byte(size_word + 4, 1), "zero fill after unpacked_size_word"),
            ("payload magic", byte(payload, 0), "XZ magic"),
            ("block header dictionary", byte(payload + 12 + 6, 0x16), "block header"),
            ("footer magic", byte(size_word - 1, ord("X")), "YZ"),
            ("index record count", byte(index + 1, 2), "index"),
            # Framing intact, contents damaged: only a decode shows these.
            ("compressed data", flip((payload + 24 + index) // 2), "does not decode"),
            ("CRC32 of the unpacked data", flip(index - 4), "does not decode"),
            ("slot outside memory", word(data + 4, len(img) + PAST_FILE), "outside the image's memory"),
            ("bss slot moved", word(data + 4 * 4, len(img) + 0x14), "crc32_table"),
            ("payload_end slot", word(data, size_word), "payload_end"),
            ("halt slot in .data", word(data + 24, data), "halt_with_message"),
            ("log_level", byte(data + 0x70, 8), "log_level"),
            ("GUID", byte(data + 0x4C, 0), "CPU_STATE_TABLE_GUID"),
            (".data fill", byte(data + 0x1FF, 1), ".data zero fill"),
            ("does not fit", word(tag + 12, KERNEL_REGION_LIMIT), "kernel region"),
        ]
        for name, mutate, fragment in cases:
            with self.subTest(name):
                r = self.inspect_bytes(mutate(img), "bad.img")
                self.assertEqual(r.returncode, 1, r.stdout[-500:])
                self.assertIn(fragment, r.stderr)
                for line in r.stderr.splitlines():
                    self.assertTrue(line.startswith("violation: "), line)


class RefusalTest(unittest.TestCase):
    """Kernels and kits that cannot make a bootable image: exit 1, a
    message naming the problem, the old output untouched and no file left
    anywhere."""

    @classmethod
    def setUpClass(cls):
        cls.ws = Workspace()

    @classmethod
    def tearDownClass(cls):
        cls.ws.close()

    def test_refusals(self):
        ws = self.ws
        good_elf = make_elf([(0x8000, incompressible(64, 9), 64)])
        big_bss_elf = make_elf([(0x8000, incompressible(4096, 10), KERNEL_REGION_LIMIT + 1)])
        fits_exactly = make_elf([(0x8000, incompressible(4096, 11), KERNEL_REGION_LIMIT)])
        wrap_elf = make_elf([(0xFFFFF000, b"x" * 16, 0x2000)])
        no_load = make_elf([], extra_phdrs=[struct.pack("<8I", 4, 0, 0, 0, 0, 0, 4, 4)])
        past_end = bytearray(good_elf)
        struct.pack_into("<II", past_end, 52 + 16, 0x1000, 0x1000)  # file size past the file's end
        overlap = make_elf([(0x8000, b"a" * 64, 0x100), (0x8080, b"b" * 16, 16)])
        bad_reloc_kit = make_kit(ws, "abs32-kit", ".section .text.zz_bad,\"axR\"\n.global bad_fn\n"
                                 ".type bad_fn,%function\nbad_fn:\nldr r0, =payload_start\nmov pc, lr\n.ltorg\n")
        movw_kit = make_kit(ws, "movw-kit", ".section .text.zz_movw,\"axR\"\n.global movw_fn\n"
                            "movw_fn:\nmovw r0, #:lower16:payload_end\nbx lr\n", march="armv7-a")
        stray_kit = make_kit(ws, "stray-kit", ".data\n.global stray_global\nstray_global: .long 1\n")
        late_word_kit = make_kit(ws, "late-word-kit", ".section .text.00_startup,\"ax\"\n.long 0\n")
        extra_bss_kit = make_kit(ws, "extra-bss-kit", ".section .bss.wrapper.zz,\"aw\",%nobits\n.space 4\n")
        # Zero, so that only the link can see it: kimage's zero fill check would not.
        extra_stub_kit = make_kit(ws, "extra-stub-global-kit", ".section .data.stub.zz,\"awR\"\n.byte 0\n")
        ctor_kit = make_kit(ws, "ctor-kit", ".section .init_array,\"aw\",%init_array\n.long 0\n")
        broken_ld_kit = make_kit(ws, "broken-ld-kit", image_ld="SECTIONS { .text : { *(.text) } \n")
        code = incompressible(64, 14)
        high = [(0x8000, code, 64, 0xC0008000), (0x9000, code, 64, 0xC0009000)]
        split = [(0x8000, code, 64, 0xC0008000), (0x9000, code, 64, 0xD0000000)]
        not_first = "is not the raw image's first byte"

        cases = [
            # name, kernel bytes, extra args, kit, message fragment
            ("empty input", b"", (), KIT, "empty input"),
            ("truncated ELF header", b"\x7fELF\x01\x01\x01" + bytes(10), (), KIT, "truncated"),
            ("64-bit ELF", b"\x7fELF\x02\x01\x01" + bytes(80), (), KIT, "not a 32-bit"),
            ("big-endian ELF", make_elf([], ei_data=2), (), KIT, "little-endian"),
            ("x86 ELF", make_elf([(0, b"x", 1)], machine=3), (), KIT, "not ARM"),
            ("no loadable segment", no_load, (), KIT, "no loadable segment"),
            ("segment past the file", bytes(past_end), (), KIT, "truncated"),
            ("overlapping segments", overlap, (), KIT, "overlap"),
            ("only bss", make_elf([(0x8000, b"", 0x100)]), (), KIT, "empty input"),
            ("ELF bss over the limit", big_bss_elf, (), KIT, "does not fit the 32 MiB kernel region"),
            ("raw + --bss-size over the limit", b"k" * 100, ("--bss-size", str(KERNEL_REGION_LIMIT - 99)), KIT,
             "does not fit the 32 MiB kernel region"),
            ("--bss-size beyond 32 bits", b"k", ("--bss-size", "0x100000000"), KIT, "overflows 32 bits"),
            ("decimal --bss-size beyond 32 bits", b"k", ("--bss-size", "4294967296"), KIT, "overflows 32 bits"),
            ("--bss-size beyond 64 bits", b"k", ("--bss-size", "0x10000000000000000"), KIT, "overflows 32 bits"),
            # The kernel is entered at its first byte, in A32 state.
            ("entry point 0", make_elf([(0x8000, code, 64)], entry=0), (), KIT,
             ("entry point 0x0 " + not_first, "address 0x8000")),
            ("entry point inside the image", make_elf([(0x8000, code, 64)], entry=0x8004), (), KIT,
             ("entry point 0x8004 " + not_first, "address 0x8000")),
            ("Thumb entry point", make_elf([(0x8000, code, 64)], entry=0x8001), (), KIT,
             ("entry point 0x8001 " + not_first,)),
            ("entry point in the second segment", make_elf(high, entry=0xC0009000), (), KIT,
             ("entry point 0xC0009000 " + not_first, "physical address 0x8000 (virtual 0xC0008000)")),
            ("entry point at another segment's physical address", make_elf(split, entry=0x9000), (), KIT,
             ("entry point 0x9000 " + not_first, "physical address 0x8000 (virtual 0xC0008000)")),
            ("segment wraps 32 bits", wrap_elf, (), KIT, "overflow 32 bits"),
            ("ld fails", good_elf, (), broken_ld_kit, "linking the image failed"),
            ("stray .data in the kit", good_elf, (), stray_kit, "writable data outside"),
            ("word after image_layout_words", good_elf, (), late_word_kit, "image_layout_words must be the last"),
            ("wrapper .bss grown", good_elf, (), extra_bss_kit, ".bss must be exactly 0x418 bytes"),
            ("EFI stub global missing from the list", good_elf, (), extra_stub_kit,
             "EFI stub globals must end at +0x7A"),
            ("static constructor", good_elf, (), ctor_kit, "static constructors"),
            ("absolute literal in code", good_elf, (), bad_reloc_kit, "R_ARM_ABS32 at"),
            ("movw of an address", good_elf, (), movw_kit, "R_ARM_MOVW_ABS_NC"),
        ]
        old = os.path.join(ws.out, "image.img")
        for name, kernel, args, kit, fragment in cases:
            with self.subTest(name):
                with open(old, "wb") as f:
                    f.write(b"previous image")
                r, out = ws.pack(ws.file("kernel", kernel), *args, kit=kit)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn("kimage: refused: ", r.stderr)
                for f in (fragment,) if isinstance(fragment, str) else fragment:
                    self.assertIn(f, r.stderr)
                self.assertEqual(os.listdir(ws.out), ["image.img"])
                with open(old, "rb") as f:
                    self.assertEqual(f.read(), b"previous image")
                self.assertEqual(os.listdir(ws.tmp), [])

        # The boundary itself is accepted.
        r, _ = ws.pack(ws.file("kernel", fits_exactly))
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_failed_rename_leaves_no_temporary_beside_the_output(self):
        # The one failure that comes after the temporary output file exists.
        ws = Workspace()  # its own, so that a leftover cannot spill into other tests
        target = os.path.join(ws.out, "dir.img")
        os.mkdir(target)
        try:
            r, _ = ws.pack(ws.file("kernel", b"kernel"), out_name="dir.img")
            self.assertEqual(r.returncode, 2, r.stderr)
            self.assertIn("dir.img: Is a directory", r.stderr)
            self.assertEqual([f for f in os.listdir(ws.out) if f.startswith(".")], [])
            self.assertEqual(os.listdir(target), [])
            self.assertEqual(os.listdir(ws.tmp), [])
        finally:
            ws.close()

    def test_relocation_refusal_names_the_place(self):
        kit = make_kit(self.ws, "abs32-named-kit", ".section .text.zz_bad,\"axR\"\n.global bad_fn\n"
                       ".type bad_fn,%function\nbad_fn:\nldr r0, =arena_next\nmov pc, lr\n.ltorg\n"
                       ".size bad_fn, .-bad_fn\n")
        r, _ = self.ws.pack(self.ws.file("kernel", b"kernel"), kit=kit)
        self.assertEqual(r.returncode, 1)
        self.assertIn("(bad_fn+0x8 in .text) against arena_next", r.stderr)


class ExitStatusTest(unittest.TestCase):
    """One rule for both commands: 0 done, 1 refused with the reason,
    2 usage or I/O error; --help prints the rule and exits 0."""

    @classmethod
    def setUpClass(cls):
        cls.ws = Workspace()

    @classmethod
    def tearDownClass(cls):
        cls.ws.close()

    def test_exit_status_table(self):
        ws = self.ws
        kernel = ws.file("kernel", b"k")
        empty = ws.file("empty", b"")
        huge = ws.file("huge", bytes(KERNEL_REGION_LIMIT + 1))
        r, good = ws.pack(kernel, out_name="good.img")
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(good, "rb") as f:
            short = ws.file("short.img", f.read(0x100))
        out = os.path.join(ws.out, "new.img")
        missing = os.path.join(ws.root, "missing")
        no_kit = os.path.join(ws.root, "no-such-kit")
        pack = ["pack", "--quiet", "--kit", KIT]
        help_rule = ("Exit status", "0  done", "1  refused", "2  usage error, or an I/O error")

        cases = [
            # name, arguments, exit status, stream, fragments
            ("--help", ["--help"], 0, "stdout", ("usage: kimage pack", "usage: kimage inspect") + help_rule),
            ("-h", ["-h"], 0, "stdout", ("usage: kimage pack", "usage: kimage inspect")),
            ("pack --help", ["pack", "--help"], 0, "stdout", ("usage: kimage pack", "--kit DIR",
                                                                 "no leading zero", "first byte",
                                                                 "physical address") + help_rule),
            ("pack -h among arguments", ["pack", "--kernel", kernel, "-h"], 0, "stdout", ("usage: kimage pack",)),
            ("inspect --help", ["inspect", "--help"], 0, "stdout", ("usage: kimage inspect",) + help_rule),
            ("no command", [], 2, "stderr", ("no command", "usage: kimage pack")),
            ("unknown command", ["frobnicate"], 2, "stderr", ("unknown command frobnicate",)),
            ("pack without arguments", ["pack"], 2, "stderr", ("needs --kernel FILE and -o OUT", "usage: kimage pack")),
            ("pack without -o", pack + ["--kernel", kernel], 2, "stderr", ("needs --kernel FILE and -o OUT",)),
            ("pack without --kernel", pack + ["-o", out], 2, "stderr", ("needs --kernel FILE and -o OUT",)),
            ("--bss-size not a number", pack + ["--kernel", kernel, "-o", out, "--bss-size", "ten"], 2, "stderr",
             ('not a size: "ten"',)),
            ("negative --bss-size", pack + ["--kernel", kernel, "-o", out, "--bss-size", "-1"], 2, "stderr",
             ('not a size: "-1"',)),
            # Decimal without a leading zero, or hex after 0x; nothing else.
            ("--bss-size with a blank before", pack + ["--kernel", kernel, "-o", out, "--bss-size", " 5"], 2,
             "stderr", ('not a size: " 5"', "usage: kimage pack")),
            ("--bss-size with a blank after", pack + ["--kernel", kernel, "-o", out, "--bss-size", "5 "], 2,
             "stderr", ('not a size: "5 "',)),
            ("--bss-size with a tab before", pack + ["--kernel", kernel, "-o", out, "--bss-size=\t5"], 2,
             "stderr", ('not a size: "\t5"',)),
            ("--bss-size with a leading zero", pack + ["--kernel", kernel, "-o", out, "--bss-size", "010"], 2,
             "stderr", ('not a size: "010"', "leading zero")),
            ("--bss-size with a plus sign", pack + ["--kernel", kernel, "-o", out, "--bss-size", "+5"], 2,
             "stderr", ('not a size: "+5"',)),
            ("--bss-size 0x without digits", pack + ["--kernel", kernel, "-o", out, "--bss-size", "0x"], 2,
             "stderr", ('not a size: "0x"',)),
            ("--bss-size with a unit", pack + ["--kernel", kernel, "-o", out, "--bss-size", "4k"], 2,
             "stderr", ('not a size: "4k"',)),
            ("--bss-size empty", pack + ["--kernel", kernel, "-o", out, "--bss-size="], 2,
             "stderr", ('not a size: ""',)),
            ("--kit without a value", ["pack", "--kernel", kernel, "-o", out, "--kit"], 2, "stderr",
             ("--kit needs a value",)),
            ("unknown option", pack + ["--kernel", kernel, "-o", out, "--frobnicate"], 2, "stderr",
             ("unknown argument --frobnicate",)),
            ("kernel missing", pack + ["--kernel", missing, "-o", out], 2, "stderr",
             ("kimage: error: ", "No such file")),
            ("kernel is a directory", pack + ["--kernel", ws.tmp, "-o", out], 2, "stderr", ("not a regular file",)),
            ("kit missing", ["pack", "--quiet", "--kit", no_kit, "--kernel", kernel, "-o", out], 2, "stderr",
             ("kit is missing image.ld: " + no_kit,)),
            ("output directory missing", pack + ["--kernel", kernel, "-o", os.path.join(missing, "x.img")], 2,
             "stderr", ("cannot create a file in " + missing,)),
            ("empty kernel", pack + ["--kernel", empty, "-o", out], 1, "stderr", ("kimage: refused: ", "empty input")),
            ("kernel too big", pack + ["--kernel", huge, "-o", out], 1, "stderr", ("does not fit",)),
            ("pack done", pack + ["--kernel", kernel, "-o", out], 0, "stderr", ()),
            ("inspect without an image", ["inspect"], 2, "stderr", ("exactly one IMAGE", "usage: kimage inspect")),
            ("inspect two images", ["inspect", good, good], 2, "stderr", ("exactly one IMAGE",)),
            ("inspect missing", ["inspect", missing], 2, "stderr", ("kimage: error: ", "No such file")),
            ("inspect a directory", ["inspect", ws.tmp], 2, "stderr", ("not a regular file",)),
            ("inspect too short", ["inspect", short], 1, "stderr", ("too short",)),
            ("inspect done", ["inspect", good], 0, "stdout", ("OK: every check passed",)),
        ]
        for name, args, status, stream, fragments in cases:
            with self.subTest(name):
                if os.path.exists(out):
                    os.unlink(out)
                r = run(*args, env=ws.env)
                self.assertEqual(r.returncode, status, r.stdout[-300:] + r.stderr)
                text = getattr(r, stream)
                for fragment in fragments:
                    self.assertIn(fragment, text)
                if status == 0 and stream == "stdout" and "help" in name:
                    self.assertEqual(r.stderr, "")
                self.assertEqual(os.path.exists(out), name == "pack done")
                self.assertEqual(os.listdir(ws.tmp), [])


class MovedToolTest(unittest.TestCase):
    """The tool finds its kit and its linker relative to itself: the build's
    tool and kit copied elsewhere, with the same relative layout, pack
    without --kit."""

    def test_copied_tool_and_kit_pack(self):
        ws = Workspace()
        try:
            tool_dir = os.path.dirname(os.path.realpath(KIMAGE))
            kit = os.path.realpath(KIT)
            common = os.path.commonpath([tool_dir, kit])
            root = os.path.join(ws.root, "moved")
            tool = os.path.join(root, os.path.relpath(tool_dir, common), "kimage")
            moved_kit = os.path.join(root, os.path.relpath(kit, common))
            os.makedirs(os.path.dirname(tool))
            shutil.copy2(KIMAGE, tool)
            shutil.copytree(kit, moved_kit)
            kernel = ws.file("kernel", mixed(3000, 12))

            reference = os.path.join(ws.out, "reference.img")
            r = run("pack", "--quiet", "--kit", KIT, "--kernel", kernel, "-o", reference, env=ws.env)
            self.assertEqual(r.returncode, 0, r.stderr)

            def moved_pack(name, env=ws.env):
                out = os.path.join(ws.out, name)
                return subprocess.run([tool, "pack", "--quiet", "--kernel", kernel, "-o", out],
                                      capture_output=True, text=True, env=env), out

            r, out = moved_pack("moved.img")
            self.assertEqual(r.returncode, 0, r.stderr)
            with open(out, "rb") as a, open(reference, "rb") as b:
                self.assertEqual(a.read(), b.read())

            # No linker beside the tool nor on PATH: an error, not a refusal.
            r, out = moved_pack("no-ld.img", env=dict(ws.env, PATH=os.path.join(ws.root, "empty-path")))
            self.assertEqual(r.returncode, 2, r.stderr)
            self.assertIn("is neither beside kimage", r.stderr)
            self.assertFalse(os.path.exists(out))

            # A linker beside the tool is the one run.
            log = os.path.join(ws.root, "ld.log")
            shim = os.path.join(os.path.dirname(tool), os.path.basename(LD))
            with open(shim, "w") as f:
                f.write("#!/bin/sh\necho run >> '%s'\nexec '%s' \"$@\"\n" % (log, LD))
            os.chmod(shim, 0o755)
            r, _ = moved_pack("shim.img")
            self.assertEqual(r.returncode, 0, r.stderr)
            with open(log) as f:
                self.assertEqual(f.read(), "run\n")

            # The copy's own kit is the one read, not the build's.
            os.unlink(os.path.join(moved_kit, "wrapper.o"))
            r, out = moved_pack("no-kit.img")
            self.assertEqual(r.returncode, 2, r.stderr)
            self.assertIn("kit is missing wrapper.o: " + os.path.join(os.path.dirname(tool),
                                                                      os.path.relpath(moved_kit, os.path.dirname(tool))),
                          r.stderr)
            self.assertFalse(os.path.exists(out))
        finally:
            ws.close()


if __name__ == "__main__":
    unittest.main()
