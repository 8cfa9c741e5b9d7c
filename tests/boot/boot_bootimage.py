#!/usr/bin/python3
"""Boots bootimage in QEMU through a real loader or the test loader and
reads the test kernel's serial report (COM1). Roads:
  grub-bios       GRUB for BIOS from an ISO (-cdrom), its protected-mode
                  boot-protocol command
  grub-efi-x64    GRUB for x86-64 EFI under OVMF x64
  grub-efi-ia32   GRUB for ia32 EFI under OVMF ia32
  loader          the test loader (tests/loader) as -kernel, bootimage as its
                  module; --entry, --head, --block, --paging, --node choose
                  how it enters the image; its own lines go to COM2
The run passes when the report ends in `handoff: N passed, 0 failed` (N > 0)
and every --expect KEY=VALUE matches an `info KEY: VALUE` line; on the loader
road and the GRUB roads the values that follow from the road are expected
too (load address with "nokaslr", TR and CR0 of the 32-bit entry, ...).
With --expect-text the run passes when the serial log (and, with --screen,
the VGA text memory) shows every such text instead. With
--expect-silent-halt it passes when COM1 stays empty and the processor halts
inside boot_entry_32 (read through the QEMU monitor) and QEMU keeps running.

A run with a verdict must also show the placement checks and the ACPI root
pointer check passing, and the image's whole reservation (the kernel's
size rounded up to 2 MiB, from <build>/generated/payload.info) must lie in
RAM of the block's memory map, clear of the initrd, the command line and
the SRAT's hot-pluggable ranges, with its virtual base inside the kernel's
1 GiB. With --repeat N the boot runs N times, each in its own folder below
the run's, and every --varies KEY must show at least N - 1 different
values, so that one chance coincidence among a few hundred positions does
not fail it."""

import argparse
import binascii
import json
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

OVMF = {
    "grub-efi-x64": ("/usr/share/OVMF/OVMF_CODE_4M.fd", "/usr/share/OVMF/OVMF_VARS_4M.fd", "qemu-system-x86_64"),
    "grub-efi-ia32": ("/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd", "/usr/share/OVMF/OVMF32_VARS_4M.fd", "qemu-system-x86_64"),
}
# GRUB's own name for its command that loads a boot-protocol image and enters
# it in protected mode; the configuration file must use it as GRUB spells it.
GRUB_BOOT_PROTOCOL_COMMAND = "linux"
GRUB_PLATFORM = {"grub-bios": "i386-pc", "grub-efi-x64": "x86_64-efi", "grub-efi-ia32": "i386-efi"}
ROADS = sorted(GRUB_PLATFORM) + ["loader"]
VERDICT = re.compile(r"^handoff: (\d+) passed, (\d+) failed\s*$", re.M)
INFO = re.compile(r"^info ([a-z0-9_]+): (.*?)\s*$", re.M)
KERNEL_LINK_BASE = 0x1000000
KERNEL_DEFAULT_VIRTUAL_BASE = 0xffffffff81000000
KERNEL_MAPPING_START = 0xffffffff80000000
KERNEL_MAPPING_BYTES = 0x40000000
SLOT_BYTES = 0x200000
BIOS_AREA_END = 0x100000
RANDOMISED_FLAG = 0x02  # loader_flag_bits: randomisation ran
NOKASLR_WARNING = "KASLR disabled: 'nokaslr' on cmdline."
# Checks every run with a verdict must show passing, so that none can go
# missing unnoticed.
REQUIRED_CHECKS = ("placement_ram", "placement_initrd", "placement_command_line",
                   "placement_hotplug", "acpi_rsdp", "handoff_outside_kernel")
CHECK = re.compile(r"^check ([a-z0-9_]+): (pass|FAIL)", re.M)
MAP_ENTRY = re.compile(r"^info memory_map_\d+: (0x[0-9a-f]+) (0x[0-9a-f]+) (0x[0-9a-f]+)\s*$", re.M)
HOTPLUG_RANGE = re.compile(r"^info srat_hotplug_\d+: (0x[0-9a-f]+) (0x[0-9a-f]+)\s*$", re.M)
MAP_KIND_RAM = 1
BOOT_ENTRY_64_OFFSET = 0x200
HEADER_OFFSET = 0x1f1
# boot_entry_32's self-locating call (after CLD, CLI and a 6-byte LEA) leaves
# the address of the next instruction in the block's entry_scratch.
ENTRY_SCRATCH_RETURN_OFFSET = 0xd
ENTRY_SCRATCH = 0x1e4


def read_text(path):
    return open(path, errors="replace").read() if os.path.exists(path) else ""


class Monitor:
    """QEMU's machine protocol (QMP) on a Unix socket, one command at a time."""

    def __init__(self, path, timeout=10):
        self.sock = socket.socket(socket.AF_UNIX)
        self.sock.settimeout(timeout)
        deadline = time.time() + timeout
        while True:
            try:
                self.sock.connect(path)
                break
            except OSError:
                if time.time() > deadline:
                    raise
                time.sleep(0.1)
        self.pending = b""
        self._reply()  # the greeting
        self.execute("qmp_capabilities")

    def _reply(self):
        while True:
            while b"\n" not in self.pending:
                chunk = self.sock.recv(65536)
                if not chunk:
                    raise OSError("QMP connection closed")
                self.pending += chunk
            line, self.pending = self.pending.split(b"\n", 1)
            message = json.loads(line)
            if "event" not in message:
                return message

    def execute(self, command, **arguments):
        self.sock.sendall(json.dumps({"execute": command, "arguments": arguments}).encode() + b"\n")
        reply = self._reply()
        if "error" in reply:
            raise OSError("QMP %s: %s" % (command, reply["error"]))
        return reply.get("return")

    def human(self, text):
        return self.execute("human-monitor-command", **{"command-line": text})

    def close(self):
        self.sock.close()


def header_fields(image):
    """(setup sectors, payload start offset, payload length) of a bootimage."""
    setup_sectors = image[HEADER_OFFSET]
    payload_start, payload_length = struct.unpack_from("<II", image, 0x248)
    return setup_sectors, payload_start, payload_length


PAYLOAD_VARIANTS = ("checksum", "elf-magic", "segment-alignment")


def without_symbol_names(kernel):
    """The unpacked data with the ELF's symbol string tables zeroed: the
    unpacker never reads them, and the frame shrinks enough for the change
    to fit where the original frame was."""
    shoff, = struct.unpack_from("<Q", kernel, 0x28)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", kernel, 0x3A)
    kernel = bytearray(kernel)
    for index in range(shnum):
        header = shoff + index * shentsize
        kind, = struct.unpack_from("<I", kernel, header + 4)
        offset, size = struct.unpack_from("<QQ", kernel, header + 0x18)
        if kind == 3 and index != shstrndx:  # SHT_STRTAB
            kernel[offset:offset + size] = bytes(size)
    return bytes(kernel)


def rebuilt_frame(frame, variant, room):
    kernel = subprocess.run(["zstd", "-d", "-q", "-c"], input=frame, check=True, capture_output=True).stdout
    kernel = without_symbol_names(kernel)
    if variant == "elf-magic":
        changes = [(1, bytes([kernel[1] ^ 0x20]))]  # "ELF" -> "eLF"
    else:
        phoff, = struct.unpack_from("<Q", kernel, 0x20)
        phnum, = struct.unpack_from("<H", kernel, 0x38)
        load = next(phoff + 56 * i for i in range(phnum) if struct.unpack_from("<I", kernel, phoff + 56 * i)[0] == 1)
        # Any of bits 20:0 makes the alignment wrong; the first that
        # compresses small enough is taken.
        changes = [(load + 0x30, struct.pack("<Q", align)) for align in (0x1000, 0x201000, 0x200001, 0x100000)]
    for offset, value in changes:
        changed = kernel[:offset] + value + kernel[offset + len(value):]
        rebuilt = subprocess.run(["zstd", "-19", "--long=27", "-q", "-c", "--no-content-size", "--check"],
                                 input=changed, check=True, capture_output=True).stdout
        if len(rebuilt) <= room:
            return rebuilt + bytes(room - len(rebuilt))
    raise SystemExit("no rebuilt payload frame fits the %d bytes of the original" % room)


def with_bad_payload(image_path, out_path, variant):
    """A copy of bootimage whose payload is wrong in one way, with the CRC
    trailer made right again so that only the payload is wrong:
      checksum           one byte of the frame's content checksum flipped, so
                         the decoder reports a mismatch whatever the frame holds
      elf-magic          the decoded kernel's ELF magic broken, frame rebuilt
      segment-alignment  the first PT_LOAD's p_align not a 2 MiB multiple, frame rebuilt
    A rebuilt frame (zstd -19, checksum, no content size) must fit the
    original's place, zero-padded: the image decodes only the first frame."""
    image = bytearray(open(image_path, "rb").read())
    setup_sectors, payload_start, payload_length = header_fields(image)
    start = (setup_sectors + 1) * 512 + payload_start
    frame_end = start + payload_length - 4  # the u32 size trailer follows
    if variant == "checksum":
        image[frame_end - 4] ^= 0xff
    else:
        image[start:frame_end] = rebuilt_frame(bytes(image[start:frame_end]), variant, frame_end - start)
    register = ~binascii.crc32(bytes(image[:-4])) & 0xffffffff
    image[-4:] = struct.pack("<I", register)
    assert binascii.crc32(bytes(image)) == 0xffffffff
    open(out_path, "wb").write(image)


def size_value(text):
    """A number with an optional K, M or G suffix (powers of 1024)."""
    match = re.fullmatch(r"(0x[0-9a-fA-F]+|\d+)([KMG]?)", text)
    if not match:
        raise argparse.ArgumentTypeError("not a size: %r" % text)
    return int(match.group(1), 0) << {"": 0, "K": 10, "M": 20, "G": 30}[match.group(2)]


def srat_range(text):
    """BASE+LENGTH or BASE+LENGTH:hotplug, one memory-affinity entry."""
    base, plus, rest = text.partition("+")
    length, _, flag = rest.partition(":")
    if not plus or flag not in ("", "hotplug"):
        raise argparse.ArgumentTypeError("not BASE+LENGTH[:hotplug]: %r" % text)
    return size_value(base), size_value(length), flag == "hotplug"


SRAT_MEMORY_AFFINITY = 1
SRAT_ENABLED = 0x1
SRAT_HOT_PLUGGABLE = 0x2


def srat_body(ranges):
    """An SRAT after its 36-byte header, which QEMU's -acpitable adds: 12
    reserved bytes (the first u32 1, as the table's first revision asked),
    then one 40-byte memory-affinity entry per range, all in domain 0."""
    body = struct.pack("<IQ", 1, 0)
    for base, length, hot_pluggable in ranges:
        flags = SRAT_ENABLED | (SRAT_HOT_PLUGGABLE if hot_pluggable else 0)
        body += struct.pack("<BBIHQQIIQ", SRAT_MEMORY_AFFINITY, 40, 0, 0, base, length, 0, flags, 0)
    return body


def make_iso(road, image, cmdline, initrd, workdir):
    root = os.path.join(workdir, "iso")
    os.makedirs(os.path.join(root, "boot", "grub"), exist_ok=True)
    shutil.copy(image, os.path.join(root, "boot", "bootimage"))
    initrd_line = ""
    if initrd:
        shutil.copy(initrd, os.path.join(root, "boot", "initrd"))
        initrd_line = "  initrd /boot/initrd\n"
    # Quoted, so that GRUB's script language leaves '$' and '#' alone.
    quoted = " ".join("'%s'" % word for word in cmdline.split())
    with open(os.path.join(root, "boot", "grub", "grub.cfg"), "w") as cfg:
        cfg.write("set timeout=0\nset default=0\n")
        cfg.write('menuentry "bootimage" {\n  %s /boot/bootimage %s\n%s  boot\n}\n'
                  % (GRUB_BOOT_PROTOCOL_COMMAND, quoted, initrd_line))
    iso = os.path.join(workdir, "boot.iso")
    subprocess.run(["grub-mkrescue", "-d", "/usr/lib/grub/" + GRUB_PLATFORM[road], "-o", iso, root],
                   check=True, capture_output=True)
    return iso


def prepare_media(args, folder):
    """What every boot of a run shares, made once: the image (or its broken
    copy), the initrd, the SRAT and the GRUB ISO."""
    original = args.image or os.path.join(args.build, "bootimage")
    media = {"image": original, "initrd": None, "srat": None, "iso": None,
             "payload_info": os.path.join(os.path.dirname(os.path.abspath(original)), "generated", "payload.info")}
    if args.bad_payload:
        media["image"] = os.path.join(folder, "bootimage." + args.bad_payload)
        with_bad_payload(original, media["image"], args.bad_payload)
    if args.initrd_size:
        # Contents are never read by the image; a recognisable fill helps
        # when a memory dump is looked at.
        media["initrd"] = os.path.join(folder, "initrd")
        with open(media["initrd"], "wb") as out:
            out.write(b"initrd\xa5\x5a" * (args.initrd_size // 8) + b"\xa5" * (args.initrd_size % 8))
    if args.srat:
        media["srat"] = os.path.join(folder, "srat.body")
        open(media["srat"], "wb").write(srat_body(args.srat))
    if args.road != "loader":
        media["iso"] = make_iso(args.road, media["image"], args.cmdline, media["initrd"], folder)
    return media


def loader_append(args):
    words = ["entry=%s" % args.entry, "head=%#x" % args.head, "block=%s" % args.block,
             "paging=%s" % args.paging, "node=%s" % args.node]
    return " ".join(words) + " -- " + args.cmdline


def qemu_command(args, media, workdir, logs, monitor):
    common = ["-m", args.memory, "-display", "none", "-serial", "file:" + logs[0],
              "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04", "-no-reboot",
              "-qmp", "unix:%s,server=on,wait=off" % monitor]
    if args.cpu:
        common += ["-cpu", args.cpu]
    if media["srat"]:
        common += ["-acpitable", "sig=SRAT,rev=3,data=" + media["srat"]]
    common += args.qemu_option
    if args.road == "loader":
        # Multiboot modules: bootimage first, then the initrd.
        modules = ",".join(m.replace(",", ",,") for m in (media["image"], media["initrd"]) if m)
        return ["qemu-system-x86_64", "-kernel", args.loader, "-initrd", modules,
                "-append", loader_append(args), *common, "-serial", "file:" + logs[1]]
    if args.road in OVMF:
        code, vars_template, binary = OVMF[args.road]
        vars_copy = os.path.join(workdir, "vars.fd")
        shutil.copy(vars_template, vars_copy)
        firmware = ["-drive", "if=pflash,format=raw,unit=0,readonly=on,file=" + code,
                    "-drive", "if=pflash,format=raw,unit=1,file=" + vars_copy]
        machine = ["-machine", "q35"]
    else:
        binary, firmware, machine = "qemu-system-x86_64", [], []
    return [binary, *machine, *firmware, "-cdrom", media["iso"], *common]


def screen_text(monitor, workdir):
    """VGA text memory (0xb8000, 80x25 cells) saved through the monitor."""
    dump = os.path.join(workdir, "vga.bin")
    monitor.execute("pmemsave", val=0xb8000, size=4000, filename=dump)
    if not os.path.exists(dump):
        return ""
    cells = open(dump, "rb").read()
    return "\n".join("".join(chr(cells[(row * 80 + col) * 2]) for col in range(80)).rstrip() for row in range(25))


def named(name, test):
    test.__name__ = name
    return test


def at_least(bound):
    return named("at least %#x" % bound, lambda value: int(value, 0) >= bound)


def below(bound):
    return named("below %#x" % bound, lambda value: int(value, 0) < bound)


def flag_bits(mask, present):
    return named("%s %#x" % ("with" if present else "without", mask),
                 lambda value: bool(int(value, 16) & mask) == present)


def road_expectations(args):
    """info values that follow from how the image was entered."""
    words = args.cmdline.split()
    nokaslr = "nokaslr" in words
    expected = {}
    if args.road != "loader" or args.entry == "32":
        expected.update(entry_tr="0x20", entry_cr0="0x80050033")
    if args.road == "loader":
        expected.update(loader_id="0xff", command_line=args.cmdline.strip() or "(none)")
        if args.entry == "64":
            expected["entry_tr"] = "0x0"  # as the loader left it
        if nokaslr:
            output = max((args.head + 0x1fffff) & ~0x1fffff, KERNEL_LINK_BASE)
            expected["physical_base"] = "%#x" % output
        # The loader leaves every cleared range zero (or has it sanitised);
        # only the image's own RSDP store may show there.
        expected["block_unkept_nonzero"] = only_image_writes
        # Written by boot_entry_32; through boot_entry_64 it keeps what the
        # loader put there: 0, or the image's own bytes in a copied block
        # (sanitising keeps the field).
        if args.entry == "32":
            expected["entry_scratch"] = "%#x" % (args.head + ENTRY_SCRATCH_RETURN_OFFSET)
        elif args.block == "copied":
            image = open(args.image or os.path.join(args.build, "bootimage"), "rb").read()
            expected["entry_scratch"] = "%#x" % struct.unpack_from("<I", image, ENTRY_SCRATCH)[0]
        else:
            expected["entry_scratch"] = "0x0"
    else:
        expected["efi_loader_tag"] = {"grub-bios": "none", "grub-efi-x64": "EL64", "grub-efi-ia32": "EL32"}[args.road]
        if nokaslr and args.road == "grub-bios":
            expected["physical_base"] = "%#x" % KERNEL_LINK_BASE  # GRUB loads _head at 1 MiB
    if nokaslr:
        expected["virtual_base"] = "%#x" % KERNEL_DEFAULT_VIRTUAL_BASE
    expected["loader_flag_bits"] = flag_bits(RANDOMISED_FLAG, not nokaslr)
    # Neither loader passes a root pointer: SeaBIOS's is found in the BIOS
    # areas, OVMF's through the EFI configuration tables.
    expected["acpi_root_pointer"] = at_least(BIOS_AREA_END) if args.road in OVMF else below(BIOS_AREA_END)
    if args.initrd_size:
        expected.update(initrd_size="%#x" % args.initrd_size, initrd_address=at_least(1))
    if any(w.startswith("earlyprintk=serial,ttyS0,115200") for w in words):
        expected.update(uart_port="0x3f8", uart_divisor="1")
    for item in args.expect:
        key, _, value = item.partition("=")
        expected[key] = value
    for item in args.expect_at_least:
        key, _, value = item.partition("=")
        expected[key] = at_least(int(value, 0))
    return expected


def serial_texts(args):
    """(texts the serial log must show, texts it must not) besides the report."""
    wanted, unwanted = list(args.expect_warning), list(args.reject_text)
    if any(w.startswith("earlyprintk=serial") for w in args.cmdline.split()):
        (wanted if "nokaslr" in args.cmdline.split() else unwanted).append(NOKASLR_WARNING)
    return wanted, unwanted


IMAGE_WRITTEN_UNKEPT = (0x70, 0x77)  # acpi_root_pointer


def only_image_writes(value):
    if value == "none":
        return True
    for item in value.split(","):
        first, _, last = item.partition("-")
        if not (IMAGE_WRITTEN_UNKEPT[0] <= int(first, 16) <= int(last or first, 16) <= IMAGE_WRITTEN_UNKEPT[1]):
            return False
    return True


def matches(value, expected):
    return value is not None and (expected(value) if callable(expected) else value == expected)


def reservation_needed(payload_info):
    """The image's reservation for the kernel: the larger of its unpacked
    and loaded sizes, rounded up to 2 MiB."""
    sizes = {}
    for line in open(payload_info):
        key, _, value = line.strip().partition("=")
        if value:
            sizes[key] = int(value, 0)
    larger = max(sizes["kernel_unpacked_size"], sizes["kernel_footprint_size"])
    return (larger + SLOT_BYTES - 1) & ~(SLOT_BYTES - 1)


def overlap(a_start, a_end, b_start, b_end):
    return a_start < b_end and b_start < a_end


def reservation_problems(log, info, needed):
    """Where [physical_base, + needed) and the virtual base break the rules
    of the load-address choice, seen through the kernel's report."""
    start = int(info["physical_base"], 16)
    end = start + needed
    span = "reservation %#x-%#x" % (start, end)
    problems = []
    entries = [(int(a, 16), int(a, 16) + int(n, 16), int(k, 16)) for a, n, k in MAP_ENTRY.findall(log)]
    if not entries:
        problems.append("no memory map reported")
    for first, last, kind in entries:
        if kind != MAP_KIND_RAM and overlap(start, end, first, last):
            problems.append("%s overlaps map entry %#x-%#x of kind %d" % (span, first, last, kind))
    cursor = start
    while cursor < end:
        covering = [last for first, last, kind in entries if kind == MAP_KIND_RAM and first <= cursor < last]
        if not covering:
            problems.append("%s: %#x is in no RAM entry" % (span, cursor))
            break
        cursor = max(covering)
    avoided = []
    initrd, initrd_size = int(info.get("initrd_address", "0x0"), 16), int(info.get("initrd_size", "0x0"), 16)
    if initrd_size:
        avoided.append(("the initrd", initrd, initrd + initrd_size))
    command_line = int(info.get("command_line_address", "0x0"), 16)
    if command_line:
        length = len(re.sub(r"\\x[0-9a-f]{2}", "?", info.get("command_line", ""))) + 1
        avoided.append(("the command line", command_line, command_line + length))
    for base, length in HOTPLUG_RANGE.findall(log):
        avoided.append(("hot-pluggable memory", int(base, 16), int(base, 16) + int(length, 16)))
    for what, first, last in avoided:
        if overlap(start, end, first, last):
            problems.append("%s overlaps %s %#x-%#x" % (span, what, first, last))
    offset = int(info["virtual_base"], 16) - KERNEL_MAPPING_START
    if offset % SLOT_BYTES or not 0 < offset <= KERNEL_MAPPING_BYTES - needed:
        problems.append("virtual base %s with %#x bytes not 2 MiB aligned inside the kernel's 1 GiB"
                        % (info["virtual_base"], needed))
    return problems


def judge_report(log, expected, wanted=(), unwanted=(), needed=None):
    verdicts = VERDICT.findall(log)
    if len(verdicts) != 1:
        return "no single verdict line from the test kernel"
    passed, failed = map(int, verdicts[0])
    if failed != 0 or passed == 0:
        return "the test kernel reports %d passed, %d failed" % (passed, failed)
    info = dict(INFO.findall(log))
    checks = dict(CHECK.findall(log))
    wrong = ["check %s missing" % name for name in REQUIRED_CHECKS if checks.get(name) != "pass"]
    wrong += ["%s is %s, expected %s" % (key, info.get(key, "(missing)"), getattr(value, "__name__", value))
              for key, value in sorted(expected.items()) if not matches(info.get(key), value)]
    wrong += ["serial log lacks %r" % text for text in wanted if text not in log]
    wrong += ["serial log shows %r" % text for text in unwanted if text in log]
    if needed is not None and "physical_base" in info and "virtual_base" in info:
        wrong += reservation_problems(log, info, needed)
    return "; ".join(wrong) or None


def halted_in_entry_32(monitor, head):
    """True when the processor sits on a HLT inside [head, head + 0x200)."""
    registers = monitor.human("info registers")
    eip = re.search(r"EIP=([0-9a-f]+)", registers)
    halted = re.search(r"HLT=1", registers)
    return bool(eip and halted and head <= int(eip.group(1), 16) < head + BOOT_ENTRY_64_OFFSET), registers


def boot_once(args, media, workdir):
    """One boot in its own folder: (problem or None, the report's info values)."""
    logs = [os.path.join(workdir, "com1.log"), os.path.join(workdir, "com2.log")]
    monitor_path = os.path.join(workdir, "qmp.sock")
    command = qemu_command(args, media, workdir, logs, monitor_path)
    print("+ " + " ".join("'%s'" % c if " " in c else c for c in command), flush=True)
    process = subprocess.Popen(command, stdin=subprocess.DEVNULL)
    monitors = []

    def monitor():
        if not monitors:
            monitors.append(Monitor(monitor_path))
        return monitors[0]

    deadline = time.time() + args.timeout
    texts = args.expect_text or []
    screen, halt_seen, registers = "", None, ""
    try:
        while time.time() < deadline and process.poll() is None:
            time.sleep(0.5)
            log = read_text(logs[0])
            if VERDICT.search(log) or (texts and all(t in log for t in texts)):
                break
            if args.expect_silent_halt and "tsc_final" in read_text(logs[1]):
                halted, registers = halted_in_entry_32(monitor(), args.head)
                if halted and halt_seen is None:
                    halt_seen = time.time()
                if halt_seen and time.time() - halt_seen > args.settle:
                    break
        if process.poll() is None:
            if args.screen:
                screen = screen_text(monitor(), workdir)
            if args.expect_silent_halt:
                halted, registers = halted_in_entry_32(monitor(), args.head)
                halt_seen = halt_seen if halted else None
            else:
                time.sleep(1)  # let the kernel leave through the debug-exit device
    finally:
        still_running = process.poll() is None
        if still_running:
            try:
                monitor().execute("quit")
            except OSError:
                pass
            try:
                process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                process.kill()
        process.wait()
        for connection in monitors:
            connection.close()

    log = read_text(logs[0])
    info = dict(INFO.findall(log))
    sys.stdout.write(log)
    if args.road == "loader":
        print("--- test loader (COM2) ---\n" + read_text(logs[1]), end="")
    if screen:
        print("--- VGA text screen ---\n" + screen)

    if args.expect_silent_halt:
        if log:
            return "COM1 shows output", info
        if not still_running:
            return "QEMU stopped (status %s)" % process.returncode, info
        if halt_seen is None:
            return "not halted inside boot_entry_32:\n" + registers, info
        return None, info
    if texts:
        missing = [t for t in texts if t not in log] + \
                  (["%s (screen)" % t for t in texts if t not in screen] if args.screen else [])
        return ("missing: " + ", ".join(repr(m) for m in missing)) if missing else None, info
    if args.timeout and time.time() >= deadline:
        print("timed out after %s s" % args.timeout)
    wanted, unwanted = serial_texts(args)
    return judge_report(log, road_expectations(args), wanted, unwanted,
                        reservation_needed(media["payload_info"])), info


PLACEMENT_KEYS = ("physical_base", "virtual_base", "initrd_address", "acpi_root_pointer")


def run(args, workdir):
    media = prepare_media(args, workdir)
    if args.repeat == 1:
        return boot_once(args, media, workdir)[0]
    infos = []
    for number in range(1, args.repeat + 1):
        folder = os.path.join(workdir, "boot-%d" % number)
        os.makedirs(folder)
        print("=== boot %d of %d ===" % (number, args.repeat), flush=True)
        problem, info = boot_once(args, media, folder)
        if problem:
            return "boot %d: %s" % (number, problem)
        infos.append(info)
    print("=== placements ===")
    for number, info in enumerate(infos, 1):
        print("boot %d: %s" % (number, " ".join("%s=%s" % (key, info.get(key, "-")) for key in PLACEMENT_KEYS)))
    for key in args.varies:
        values = set(info.get(key) for info in infos)
        if len(values) < args.repeat - 1:
            return "%s took %d different values in %d boots" % (key, len(values), args.repeat)
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True)
    parser.add_argument("--image", help="bootimage to boot (default <build>/bootimage)")
    parser.add_argument("--road", default="grub-bios", choices=ROADS)
    parser.add_argument("--cmdline", default="nokaslr earlyprintk=serial,ttyS0,115200")
    parser.add_argument("--cpu")
    parser.add_argument("--memory", default="1G")
    parser.add_argument("--timeout", type=float, default=240, help="seconds for one boot")
    parser.add_argument("--loader", help="test loader ELF (default <build>/tests/loader/test_loader.elf)")
    parser.add_argument("--entry", default="32", choices=["32", "64"])
    parser.add_argument("--head", type=lambda text: int(text, 0), default=0x100000)
    parser.add_argument("--block", default="filled", choices=["filled", "copied"])
    parser.add_argument("--paging", default="4", choices=["4", "5"], help="depth of the loader's tables (64-bit entry)")
    parser.add_argument("--node", default="none", choices=["none", "high", "loop"])
    parser.add_argument("--initrd-size", type=size_value, metavar="SIZE",
                        help="pass an initrd of this size (GRUB's initrd command, the loader's second module)")
    parser.add_argument("--srat", action="append", type=srat_range, metavar="BASE+LENGTH[:hotplug]",
                        help="add an SRAT (QEMU -acpitable) with this memory-affinity entry; repeatable")
    parser.add_argument("--expect", action="append", default=[], metavar="KEY=VALUE",
                        help="an info value the report must show")
    parser.add_argument("--expect-at-least", action="append", default=[], metavar="KEY=NUMBER",
                        help="an info value the report must show at or above NUMBER")
    parser.add_argument("--expect-warning", action="append", default=[], metavar="TEXT",
                        help="a text the serial log must show besides the passing report")
    parser.add_argument("--reject-text", action="append", default=[], metavar="TEXT",
                        help="a text the serial log must not show")
    parser.add_argument("--repeat", type=int, default=1, metavar="N", help="boot N times")
    parser.add_argument("--varies", action="append", default=[], metavar="KEY",
                        help="with --repeat N (3 or more): KEY must take at least N - 1 values")
    parser.add_argument("--expect-text", action="append", help="pass when this text appears instead of a verdict")
    parser.add_argument("--screen", action="store_true", help="also look for --expect-text on the VGA screen")
    parser.add_argument("--bad-payload", choices=PAYLOAD_VARIANTS, help="boot a copy whose payload is wrong that way")
    parser.add_argument("--expect-silent-halt", action="store_true",
                        help="pass when the image halts in boot_entry_32 without output (loader road)")
    parser.add_argument("--settle", type=float, default=5, help="seconds a silent halt must last")
    parser.add_argument("--keep", action="store_true", help="keep the run's folder")
    parser.add_argument("--qemu-option", action="append", default=[], metavar="WORD",
                        help="one more word for QEMU's command line (e.g. --qemu-option=-icount)")
    args = parser.parse_args()
    if args.road == "loader" and not args.loader:
        args.loader = os.path.join(args.build, "tests", "loader", "test_loader.elf")
    if args.expect_silent_halt and args.road != "loader":
        parser.error("--expect-silent-halt needs the loader road")
    if args.repeat < 1 or (args.varies and args.repeat < 3):
        parser.error("--repeat must be 1 or more, and 3 or more with --varies")

    testing = os.path.join(args.build, "Testing")
    workdir = tempfile.mkdtemp(prefix="boot-%s-" % args.road, dir=testing if os.path.isdir(testing) else None)
    problem = run(args, workdir)
    print("RESULT: " + ("pass" if problem is None else "FAIL: " + problem) + "  (run folder %s)" % workdir)
    if problem is None and not args.keep:
        shutil.rmtree(workdir, ignore_errors=True)
    return 0 if problem is None else 1


if __name__ == "__main__":
    sys.exit(main())
