#!/usr/bin/python3
"""Boots bootimage in QEMU through a real loader or the test loader and
reads the test kernel's serial report (COM1). Roads:
  grub-bios       GRUB for BIOS from an ISO (-cdrom), its protected-mode
                  boot-protocol command
  grub-efi-x64    GRUB for x86-64 EFI under OVMF x64
  grub-efi-ia32   GRUB for ia32 EFI under OVMF ia32
  loader          the test loader (tests/loader) as -kernel, bootimage as its
                  module; --entry, --head, --block, --paging, --node choose
                  how it enters the image; its own lines go to COM2.
                  --entry 16 enters the real-mode setup program instead,
                  through a real-mode stub, from setup segment 0x1000: the
                  --setup-* options, --pre-switch-hook, --a20 and --bios-a20
                  choose what that loader does
  qemu-kernel     QEMU's own -kernel loader on SeaBIOS, which enters the
                  real-mode setup program (--machine pc or q35)
  grub-bios-16    GRUB for BIOS from an ISO, its 16-bit boot command, which
                  enters the real-mode setup program too
On the real-mode roads the block the setup program filled is compared
with the machine: the memory map with SeaBIOS's E820 list (its debug port),
the E801h/88h sizes with that list's RAM, the header copy with the image's
header, the disk records with the --disks QEMU was given.
EFI stub roads (the entry each takes in brackets):
  ovmf-x64-kernel         OVMF x64 with QEMU's -kernel/-append/-initrd [PE entry]
  ovmf-x64-shell          OVMF x64, the EFI Shell's startup.nsh on a FAT disk
                          runs bootimage.efi with the command line as its load
                          options (--initrd-size: initrd=\initrd among them;
                          --initrd-files: initrd=\a, initrd=\b, ...) [PE entry]
  ovmf-x64-removable      OVMF x64's boot manager starts \EFI\BOOT\BOOTX64.EFI from a
                          FAT disk, without load options (--cmdline '') [PE entry]
  grub-efi-x64-handover   GRUB for x86-64 EFI, its EFI handover command [64-bit handover]
  ovmf-ia32-kernel        OVMF ia32 (secure-boot build) with -kernel: it refuses
                          the x86-64 PE and falls back to its handover loader [32-bit handover]
  grub-efi-ia32-handover  GRUB for ia32 EFI, its EFI handover command [32-bit handover]
  launcher-compat         OVMF ia32, the Shell runs the IA32 launcher (tests/efi_launcher),
                          which lays the image out as a PE loader would [.compat entry]
  launcher-handover       the same launcher as a boot-protocol loader, the space past
                          the file non-zero [32-bit handover]
With --tpm (ovmf-x64-kernel) the machine has a TPM 2.0, swtpm behind QEMU's
tpm-tis device: the test kernel reads PCR 9 through the TPM's registers and
replays the stub's published event log; the run wants the stub's tagged
events in PCR 9 with the SHA-256 of the load options (UTF-16 with its NUL,
as OVMF hands them) and of the initrd file, and PCR 9 equal to zeros
extended by exactly those digests. Without it an EFI stub road must show
no TPM and no published log.
With --probe-entry the road boots a copy whose four firmware entries spin
(jmp to itself); the run passes when the processor spins at the road's entry
with a valid system table and, on the handover entries, the loader's block
holding the road's loader_id and command line (read through the QEMU
monitor). That holds whether or not the stub behind the entries works.
--secure-boot boots OVMF x64's Secure Boot build on a copy of the snakeoil
variable store (keys enrolled: Secure Boot enforced); --sign boots a copy
of the image signed with sbsign (--sign-key, --sign-cert) and checked with
sbverify, --sign-untrusted one signed with a key made for the run, and
unsigned the image must not verify. --expect-refused
passes when the boot manager reports the disk's boot option "Access Denied"
and goes on to its next option, nothing of the image having run.
The run passes when the report ends in `handoff: N passed, 0 failed` (N > 0)
and every --expect KEY=VALUE matches an `info KEY: VALUE` line; on the loader
road and the GRUB roads the values that follow from the road are expected
too (load address with "nokaslr", TR and CR0 of the 32-bit entry, ...).
With --expect-text the run passes when the serial log (and, with --screen,
the VGA text memory) shows every such text instead. With
--expect-silent-halt it passes when COM1 stays empty and the processor halts
inside boot_entry_32 (read through the QEMU monitor) and QEMU keeps running.
With --expect-screen-text it passes when rows of the VGA text memory begin
with every such text (the setup program's BIOS-only messages).

--break-at-entry-32 stops the machine at boot_entry_32 through QEMU's
gdbstub and compares what the monitor shows there with the setup program's
switch (selectors, TR, GDT and IDT, the interrupt-controller masks, EAX,
ESI, the stack). --expect-a20 METHOD traces the gate's ports and tells
from the events between the loader's last mark and the setup program's
mask writes which method opened the gate.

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
import hashlib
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
import zlib

OVMF = {
    "grub-efi-x64": ("/usr/share/OVMF/OVMF_CODE_4M.fd", "/usr/share/OVMF/OVMF_VARS_4M.fd", "qemu-system-x86_64"),
    "grub-efi-ia32": ("/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd", "/usr/share/OVMF/OVMF32_VARS_4M.fd", "qemu-system-x86_64"),
}
OVMF_X64 = OVMF["grub-efi-x64"]
OVMF_IA32 = OVMF["grub-efi-ia32"]
# The entry each EFI stub road takes: "pe64" firmware_image_entry (PE
# AddressOfEntryPoint), "compat" firmware_image_entry_32 (the .compat
# table), "handover32"/"handover64" _head + efi_handover_entry_offset
# (+ 0x200).
EFI_STUB_ENTRY = {
    "ovmf-x64-kernel": "pe64", "ovmf-x64-shell": "pe64", "ovmf-x64-removable": "pe64",
    "grub-efi-x64-handover": "handover64",
    "ovmf-ia32-kernel": "handover32", "grub-efi-ia32-handover": "handover32",
    "launcher-compat": "compat", "launcher-handover": "handover32",
}
ENTRIES_32 = ("compat", "handover32")
for _road, _entry in EFI_STUB_ENTRY.items():
    OVMF[_road] = OVMF_IA32 if _entry in ENTRIES_32 else OVMF_X64
# The ia32 build is the secure-boot one: SMM on, and a variable store only
# SMM may write, as that build expects (Secure Boot itself stays off: the
# store's template enrols no keys). The x64 one below needs the same.
OVMF_SECURE_MACHINE = ["-machine", "q35,smm=on", "-global", "driver=cfi.pflash01,property=secure,value=on"]
# The x64 build of the same kind with the distribution's test store, whose
# platform key, KEK and db hold the snakeoil certificate: Secure Boot on.
OVMF_X64_SECURE_BOOT = ("/usr/share/OVMF/OVMF_CODE_4M.snakeoil.fd", "/usr/share/OVMF/OVMF_VARS_4M.snakeoil.fd",
                        "qemu-system-x86_64")
# Its -kernel road is left out: QEMU rewrites the setup header of the file it
# hands over, so the firmware refuses even a signed image there and its own
# legacy loader, which checks no signature, enters the 64-bit handover. The
# Shell roads are too: the firmware refuses its built-in Shell.
SECURE_BOOT_ROADS = ("ovmf-x64-removable",)
# The distribution's published test key for that store, and its password.
SNAKEOIL_KEY = "/usr/share/ovmf/PkKek-1-snakeoil.key"
SNAKEOIL_CERT = "/usr/share/ovmf/PkKek-1-snakeoil.pem"
SNAKEOIL_KEY_PASSWORD = "snakeoil"
# secure_boot_finding as the stub records it, and its message when on.
SECURE_BOOT_DISABLED, SECURE_BOOT_ENABLED = "0x2", "0x3"
SECURE_BOOT_ENABLED_MESSAGE = "EFI stub: UEFI Secure Boot is enabled."
SECURE_BOOT_UNKNOWN_MESSAGE = "Could not determine UEFI Secure Boot status."
# The boot manager's report of a boot option whose image the firmware's
# check refused, and of the options it tries after it.
BOOT_OPTION_DENIED = re.compile(r'BdsDxe: failed to load (Boot[0-9A-F]{4}) "([^"]*)" from (\S+): Access Denied')
BOOT_MANAGER_GOES_ON = re.compile(r"BdsDxe: (?:loading Boot[0-9A-F]{4}|No bootable option)")
# What each road finds in loader_id: the PE entry's own 0x21 on the PE
# roads; on the handover roads the loader's: the launcher's 0xff, OVMF's
# handover loader 0xb0, GRUB's 0x21 (the same value as the PE entry's, so
# only the header copy tells the blocks apart).
EFI_LOADER_ID = {
    "ovmf-x64-kernel": "0x21", "ovmf-x64-shell": "0x21", "ovmf-x64-removable": "0x21",
    "launcher-compat": "0x21", "launcher-handover": "0xff",
    "ovmf-ia32-kernel": "0xb0", "grub-efi-x64-handover": "0x21", "grub-efi-ia32-handover": "0x21",
}
# GRUB puts the image's path in front of the command line.
GRUB_COMMAND_LINE_PREFIX = "BOOT_IMAGE=/boot/bootimage "
LAUNCHER_ROADS = ("launcher-compat", "launcher-handover")
SHELL_ROADS = ("ovmf-x64-shell",) + LAUNCHER_ROADS
# The firmware's own path for removable media.
REMOVABLE_BOOT_PATH = "EFI/BOOT/BOOTX64.EFI"
KERNEL_OPTION_ROADS = ("ovmf-x64-kernel", "ovmf-ia32-kernel")
# GRUB's own name for its command that loads a boot-protocol image and enters
# it in protected mode; the configuration file must use it as GRUB spells it.
GRUB_BOOT_PROTOCOL_COMMAND = "linux"
# And its command that loads the image's real-mode part and enters the
# setup program, with the initrd command that belongs to it.
GRUB_REAL_MODE_COMMANDS = ("linux16", "initrd16")
# GRUB's commands that load the image for its EFI handover entry, likewise.
GRUB_EFI_HANDOVER_COMMANDS = ("linuxefi", "initrdefi")
GRUB_PLATFORM = {"grub-bios": "i386-pc", "grub-bios-16": "i386-pc", "grub-efi-x64": "x86_64-efi",
                 "grub-efi-ia32": "i386-efi", "grub-efi-x64-handover": "x86_64-efi",
                 "grub-efi-ia32-handover": "i386-efi"}
SETUP_ROADS = ("qemu-kernel", "grub-bios-16")
ROADS = sorted(GRUB_PLATFORM) + ["loader", "qemu-kernel"] + sorted(set(EFI_STUB_ENTRY) - set(GRUB_PLATFORM))
# loader_id as each real-mode road's loader writes it.
SETUP_ROAD_LOADER_ID = {"qemu-kernel": "0xb0", "grub-bios-16": "0x72", "loader": "0xff"}
# Where each real-mode road's loader puts the setup sectors (linear).
SETUP_BASE = {"qemu-kernel": 0x10000, "grub-bios-16": 0x90000, "loader": 0x10000}
# The test loader's real-mode road (tests/loader/setup_entry.h): the heap
# end it announces, the stack top when it shares the segment.
FIXTURE_WORKSPACE_TOP = 0xde00
FIXTURE_SHARED_STACK_TOP = 0xe000
SEABIOS_E820 = re.compile(r"^\s*\d+: ([0-9a-f]{16}) - ([0-9a-f]{16}) = (\d+)", re.M)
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
# And those of a hand-off by the EFI stub, by the firmware's width and road.
REQUIRED_EFI_CHECKS = ("efi_exit_map_record", "efi_exit_map_memory", "efi_memory_map_kinds",
                       "efi_memory_map_merged", "efi_memory_map_conversion", "efi_memory_map_overflow",
                       "efi_e801_memory_kib")
REQUIRED_EFI32_CHECKS = ("efi32_record_high_halves", "efi32_placement_below_4g", "efi32_data_selectors")
# A PE entry builds the block itself; a handover loader copies the image's
# header into its own.
REQUIRED_PE_BLOCK_CHECKS = ("efi_pe_block",)
REQUIRED_LOADER_BLOCK_CHECKS = ("boot_block",)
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


def screen_after_verdict(args):
    return bool(args.expect_screen_row or args.reject_screen_text)


def halts_after_verdict(args):
    """True when the run looks at the machine after the verdict, so that the
    kernel must halt there instead of leaving QEMU."""
    return screen_after_verdict(args) or args.screendump


def enters_setup(args):
    """True when the run enters the real-mode setup program."""
    return args.road in SETUP_ROADS or (args.road == "loader" and args.entry == "16")


def read_text(path):
    return open(path, errors="replace").read() if os.path.exists(path) else ""


def connect_when_listening(sock, path, timeout):
    """Connects to a Unix socket of QEMU's, which exists only once QEMU is up."""
    deadline = time.time() + timeout
    while True:
        try:
            sock.connect(path)
            return
        except OSError:
            if time.time() > deadline:
                raise
            time.sleep(0.1)


class Monitor:
    """QEMU's machine protocol (QMP) on a Unix socket, one command at a time."""

    def __init__(self, path, timeout=10):
        self.sock = socket.socket(socket.AF_UNIX)
        self.sock.settimeout(timeout)
        connect_when_listening(self.sock, path, timeout)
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


class GdbStub:
    """QEMU's gdbstub on a Unix socket: just what a breakpoint needs."""

    def __init__(self, path, timeout=10):
        self.sock = socket.socket(socket.AF_UNIX)
        connect_when_listening(self.sock, path, timeout)
        self.pending = b""

    def command(self, text, timeout=10):
        """Sends one packet, returns the reply packet's text."""
        self.sock.settimeout(timeout)
        self.sock.sendall(b"$%s#%02x" % (text.encode(), sum(text.encode()) & 0xff))
        while True:
            match = re.search(rb"\$([^#]*)#[0-9a-fA-F]{2}", self.pending)
            if match:
                self.pending = self.pending[match.end():]
                self.sock.sendall(b"+")
                return match.group(1).decode()
            chunk = self.sock.recv(4096)
            if not chunk:
                raise OSError("gdbstub connection closed")
            self.pending += chunk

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
        # "eLF", "ElF", "ELf" or a wrong first byte: the first that
        # compresses small enough is taken.
        changes = [(i, bytes([kernel[i] ^ flip])) for i, flip in ((1, 0x20), (2, 0x20), (3, 0x20), (0, 0x01))]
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
            return rebuilt + bytes(room - len(rebuilt)), room - len(rebuilt), len(kernel)
    raise SystemExit("no rebuilt payload frame fits the %d bytes of the original" % room)


def with_bad_payload(image_path, out_path, variant):
    """A copy of bootimage whose payload is wrong in one way, with the CRC
    trailer made right again so that only the payload is wrong:
      checksum           one byte of the frame's content checksum flipped, so
                         the decoder reports a mismatch whatever the frame holds
      elf-magic          the decoded kernel's ELF magic broken, frame rebuilt
      segment-alignment  the first PT_LOAD's p_align not a 2 MiB multiple, frame rebuilt
    A rebuilt frame (zstd -19, checksum, no content size) must fit the
    original's place, zero-padded: the image decodes only the first frame.
    It ends below the original and asks for its own in-place margin, which
    the header's span gives only the original: the span grows by zstd's
    bound (a block, 3 bytes a block, header and checksum) and the padding,
    so that the decode completes and the unpacker's ELF checks are reached."""
    image = bytearray(open(image_path, "rb").read())
    setup_sectors, payload_start, payload_length = header_fields(image)
    start = (setup_sectors + 1) * 512 + payload_start
    frame_end = start + payload_length - 4  # the u32 size trailer follows
    if variant == "checksum":
        image[frame_end - 4] ^= 0xff
    else:
        frame, padding, decoded = rebuilt_frame(bytes(image[start:frame_end]), variant, frame_end - start)
        image[start:frame_end] = frame
        span, = struct.unpack_from("<I", image, 0x260)
        grown = 0x20000 + 3 * (decoded // 0x20000 + 1) + 18 + padding
        struct.pack_into("<I", image, 0x260, span + (grown + 0xfff) // 0x1000 * 0x1000)
    write_with_crc(image, out_path)


def write_with_crc(image, out_path):
    """Writes the image with its CRC trailer made right for its bytes."""
    register = ~binascii.crc32(bytes(image[:-4])) & 0xffffffff
    image[-4:] = struct.pack("<I", register)
    assert binascii.crc32(bytes(image)) == 0xffffffff
    open(out_path, "wb").write(image)


SPIN = b"\xeb\xfe"  # jmp to itself
COMPAT_ENTRY_I386 = (1, 0x014c)


def firmware_entries(image):
    """File offsets (= link addresses) of the four firmware entries, read
    from the headers as firmware and loaders read them."""
    pe, = struct.unpack_from("<I", image, 0x3c)
    sections, optional_bytes = struct.unpack_from("<H12xH", image, pe + 6)
    entries = {"pe64": struct.unpack_from("<I", image, pe + 24 + 16)[0]}
    for n in range(sections):
        name, _, _, raw_bytes, raw_at = struct.unpack_from("<8sIIII", image, pe + 24 + optional_bytes + 40 * n)
        if name.rstrip(b"\0") != b".compat":
            continue
        at = raw_at
        while at < raw_at + raw_bytes and image[at] != 0:
            kind, length, machine, entry = struct.unpack_from("<BBHI", image, at)
            if (kind, machine) == COMPAT_ENTRY_I386:
                entries["compat"] = entry
                break
            at += length or raw_bytes
    head = (image[HEADER_OFFSET] + 1) * 512
    handover, = struct.unpack_from("<I", image, 0x264)
    entries["handover32"] = head + handover
    entries["handover64"] = head + handover + BOOT_ENTRY_64_OFFSET
    return entries, head


def spinning_copy(image_path, out_path):
    """A copy of bootimage whose firmware entries each start with a jump
    to itself; returns the entries' file offsets and _head's."""
    image = bytearray(open(image_path, "rb").read())
    entries, head = firmware_entries(image)
    for offset in entries.values():
        image[offset:offset + len(SPIN)] = SPIN
    write_with_crc(image, out_path)
    return entries, head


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


def make_iso(road, image, cmdline, initrd, workdir, msr_writes=()):
    root = os.path.join(workdir, "iso")
    os.makedirs(os.path.join(root, "boot", "grub"), exist_ok=True)
    shutil.copy(image, os.path.join(root, "boot", "bootimage"))
    if road == "grub-bios-16":
        boot_command, initrd_command = GRUB_REAL_MODE_COMMANDS
    elif road in EFI_STUB_ENTRY:
        boot_command, initrd_command = GRUB_EFI_HANDOVER_COMMANDS
    else:
        boot_command, initrd_command = GRUB_BOOT_PROTOCOL_COMMAND, "initrd"
    initrd_line = ""
    if initrd:
        shutil.copy(initrd, os.path.join(root, "boot", "initrd"))
        initrd_line = "  %s /boot/initrd\n" % initrd_command
    # Quoted, so that GRUB's script language leaves '$' and '#' alone.
    quoted = " ".join("'%s'" % word for word in cmdline.split())
    with open(os.path.join(root, "boot", "grub", "grub.cfg"), "w") as cfg:
        cfg.write("set timeout=0\nset default=0\n")
        # What firmware may leave behind for the image, written by GRUB's
        # wrmsr just before the boot.
        msr_lines = "".join("  wrmsr %s %s\n" % pair for pair in msr_writes)
        if msr_lines:
            msr_lines = "  insmod wrmsr\n" + msr_lines
        cfg.write('menuentry "bootimage" {\n  %s /boot/bootimage %s\n%s%s  boot\n}\n'
                  % (boot_command, quoted, initrd_line, msr_lines))
    iso = os.path.join(workdir, "boot.iso")
    subprocess.run(["grub-mkrescue", "-d", "/usr/lib/grub/" + GRUB_PLATFORM[road], "-o", iso, root],
                   check=True, capture_output=True)
    return iso


# Characters the Shell's script language would change in a command line.
SHELL_SPECIAL = set('%^#"')
SHELL_IMAGE_NAME = "bootimage.efi"
LAUNCHER_NAME = "launcher.efi"


def make_fat_disk(files, startup_lines, workdir):
    """A FAT file system on a whole disk (no partition table, which OVMF
    reads as one volume), made with mtools: files {name: path} (names may
    hold folders) and, unless startup_lines is None, a startup.nsh in its
    root that the EFI Shell runs from FS0."""
    disk = os.path.join(workdir, "fat.img")
    size = sum(os.path.getsize(path) for path in files.values()) + (8 << 20)
    with open(disk, "wb") as out:
        out.truncate((size + (1 << 20) - 1) & ~((1 << 20) - 1))
    subprocess.run(["mformat", "-i", disk, "::"], check=True, capture_output=True)
    files = list(files.items())
    if startup_lines is not None:
        script = os.path.join(workdir, "startup.nsh")
        with open(script, "w", newline="") as out:
            out.write("".join(line + "\r\n" for line in startup_lines))
        files.append(("startup.nsh", script))
    folders = sorted({"/".join(name.split("/")[:n]) for name, _ in files for n in range(1, name.count("/") + 1)})
    for folder in folders:
        subprocess.run(["mmd", "-i", disk, "::/" + folder], check=True, capture_output=True)
    for name, path in files:
        subprocess.run(["mcopy", "-i", disk, path, "::/" + name], check=True, capture_output=True)
    return disk


def shell_disk(args, media, folder):
    """The Shell roads' disk: the image run as an EFI application with the
    command line as its load options, or the launcher, which takes its own
    words before "--" and the image's command line after it."""
    if SHELL_SPECIAL & set(args.cmdline):
        raise SystemExit("the Shell would change a command line holding any of %s" % "".join(sorted(SHELL_SPECIAL)))
    if args.road in LAUNCHER_ROADS:
        files = {LAUNCHER_NAME: args.launcher, "bootimage": media["image"]}
        words = [LAUNCHER_NAME, "entry=" + args.road.split("-")[1]]
        if args.fragment:
            words.append("fragment=%d" % args.fragment)
        command = " ".join(words + ["--", args.cmdline])
        program = "launcher"
    else:
        files = {SHELL_IMAGE_NAME: media["image"]}
        command = shell_load_options(args)
        program = "bootimage"
        for name, path in media["initrd_files"]:
            files[name] = path
    return make_fat_disk(files, ["fs0:", command, 'echo "%s returned %%lasterror%%"' % program], folder)


def initrd_bytes(size):
    return b"initrd\xa5\x5a" * (size // 8) + b"\xa5" * (size % 8)


def initrd_part_bytes(name, size):
    """A file of --initrd-files: its own fill, so that an order or a gap
    between the files changes the sum of their concatenation."""
    fill = ("part %s " % name).encode() + bytes([0x80 | ord(name)])
    return (fill * (size // len(fill) + 1))[:size]


def initrd_file_names(args):
    """The files the Shell's load options name with "initrd=", in order."""
    if args.initrd_files:
        return [chr(ord("a") + number) for number in range(len(args.initrd_files))]
    return ["initrd"] if args.initrd_size else []


def expected_initrd(args):
    """The bytes the kernel must find as its initrd (None: none asked)."""
    if args.initrd_files:
        names = initrd_file_names(args)
        return b"".join(initrd_part_bytes(name, size) for name, size in zip(names, args.initrd_files))
    return initrd_bytes(args.initrd_size) if args.initrd_size else None


# The test kernel sums initrds up to this size (CRC-32).
SUMMED_INITRD_LIMIT = 0x2000000


def shell_load_options(args):
    """What the Shell passes as load options: the whole command as typed."""
    return " ".join([SHELL_IMAGE_NAME] + ["initrd=\\" + name for name in initrd_file_names(args)] + [args.cmdline])


def prepare_media(args, folder):
    """What every boot of a run shares, made once: the image (or its broken
    copy), the initrd, the SRAT and the GRUB ISO."""
    original = args.image or os.path.join(args.build, "bootimage")
    media = {"image": original, "initrd": None, "initrd_files": [], "srat": None, "iso": None, "disk": None,
             "payload_info": os.path.join(os.path.dirname(os.path.abspath(original)), "generated", "payload.info")}
    if args.bad_payload:
        media["image"] = os.path.join(folder, "bootimage." + args.bad_payload)
        with_bad_payload(original, media["image"], args.bad_payload)
    if args.probe_entry:
        media["image"] = os.path.join(folder, "bootimage.spinning")
        media["entries"], media["head"] = spinning_copy(original, media["image"])
    if args.sign or args.sign_untrusted:
        media["image"] = signed_copy(args, media["image"], folder)
    elif args.secure_boot and image_verifies(args.sign_cert, media["image"]):
        raise SystemExit("%s already verifies against %s: not an unsigned image" % (media["image"], args.sign_cert))
    if args.initrd_size:
        # Contents are never read by the image; a recognisable fill helps
        # when a memory dump is looked at.
        media["initrd"] = os.path.join(folder, "initrd")
        with open(media["initrd"], "wb") as out:
            out.write(initrd_bytes(args.initrd_size))
        media["initrd_files"] = [("initrd", media["initrd"])]
    for name, size in zip(initrd_file_names(args), args.initrd_files or []):
        path = os.path.join(folder, "initrd-" + name)
        with open(path, "wb") as out:
            out.write(initrd_part_bytes(name, size))
        media["initrd_files"].append((name, path))
    if args.srat:
        media["srat"] = os.path.join(folder, "srat.body")
        open(media["srat"], "wb").write(srat_body(args.srat))
    if args.road in GRUB_PLATFORM:
        msr_writes = [tuple(item.split("=", 1)) for item in args.grub_wrmsr]
        media["iso"] = make_iso(args.road, media["image"], args.cmdline, media["initrd"], folder, msr_writes)
    elif args.road in SHELL_ROADS:
        media["disk"] = shell_disk(args, media, folder)
    elif args.road == "ovmf-x64-removable":
        media["disk"] = make_fat_disk({REMOVABLE_BOOT_PATH: media["image"]}, None, folder)
    media["disks"] = make_disks(args.disks, folder)
    return media


def image_verifies(cert, image):
    return subprocess.run(["sbverify", "--cert", cert, image], capture_output=True).returncode == 0


def signed_copy(args, image, folder):
    """A copy of the image signed in the run's folder: with the given key,
    which is decrypted there only for sbsign and removed at once, or
    (--sign-untrusted) with a key made there that the store does not hold."""
    signed = os.path.join(folder, "bootimage.signed.efi")
    key = os.path.join(folder, "signing.key")
    cert = os.path.join(folder, "untrusted.pem") if args.sign_untrusted else args.sign_cert
    try:
        os.close(os.open(key, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600))
        if args.sign_untrusted:
            subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=untrusted",
                            "-days", "1", "-keyout", key, "-out", cert], check=True, capture_output=True)
        else:
            subprocess.run(["openssl", "pkey", "-in", args.sign_key, "-passin", "stdin", "-out", key],
                           input=args.sign_key_password.encode() + b"\n", check=True, capture_output=True)
        subprocess.run(["sbsign", "--key", key, "--cert", cert, "--output", signed, image],
                       check=True, capture_output=True)
    finally:
        if os.path.exists(key):
            os.remove(key)
    if not image_verifies(cert, signed):
        raise SystemExit("sbverify does not accept the signed copy %s" % signed)
    if args.sign_untrusted and image_verifies(args.sign_cert, signed):
        raise SystemExit("the copy signed with the fresh key verifies against %s" % args.sign_cert)
    return signed


def disk_signature(number):
    """The u32 at 0x1b8 of test disk `number`'s first sector."""
    return 0x5e7a0000 + number


def make_disks(count, folder):
    """`count` 1 MiB raw disks, each with its own signature at 0x1b8 of the
    first sector; the even-numbered ones also end it with 0xaa55."""
    paths = []
    for number in range(count):
        sector = bytearray(512)
        struct.pack_into("<I", sector, 0x1b8, disk_signature(number))
        if number % 2 == 0:
            struct.pack_into("<H", sector, 0x1fe, 0xaa55)
        path = os.path.join(folder, "disk%d.img" % number)
        with open(path, "wb") as out:
            out.write(bytes(sector) + bytes((1 << 20) - 512))
        paths.append(path)
    return paths


def loader_append(args):
    words = ["entry=%s" % args.entry, "head=%#x" % args.head, "block=%s" % args.block,
             "paging=%s" % args.paging, "node=%s" % args.node]
    if args.entry == "16":
        words += ["stack=%s" % args.setup_stack, "heap=%s" % args.setup_heap,
                  "cmdline=%s" % args.setup_command_line, "hook=%s" % ("on" if args.pre_switch_hook else "off"),
                  "a20=%s" % args.a20, "bios-a20=%s" % args.bios_a20]
        if args.setup_sectors:
            words.append("sectors=%d" % args.setup_sectors)
    return " ".join(words) + " -- " + args.cmdline


def qemu_command(args, media, workdir, logs, monitor):
    # Without the exit device the kernel halts after its verdict, and the
    # screen can still be read then.
    exit_device = [] if halts_after_verdict(args) else ["-device", "isa-debug-exit,iobase=0xf4,iosize=0x04"]
    common = ["-m", args.memory, "-display", "none", "-serial", "file:" + logs[0], *exit_device, "-no-reboot",
              "-qmp", "unix:%s,server=on,wait=off" % monitor]
    if args.cpu:
        common += ["-cpu", args.cpu]
    for path in media["disks"]:
        common += ["-drive", "file=%s,format=raw,if=virtio" % path]
    if enters_setup(args):
        common += ["-chardev", "file,id=seabios,path=" + logs[2], "-device", "isa-debugcon,iobase=0x402,chardev=seabios"]
    if args.expect_a20:
        common += [word for event in A20_TRACE_EVENTS for word in ("-trace", event)]
        common += ["-D", os.path.join(workdir, "trace.log")]
    if args.break_at_entry_32:
        common += ["-S", "-gdb", "unix:%s,server=on,wait=off" % os.path.join(workdir, "gdb.sock")]
    if media["srat"]:
        common += ["-acpitable", "sig=SRAT,rev=3,data=" + media["srat"]]
    common += args.qemu_option
    if args.road == "loader":
        # Multiboot modules: bootimage first, then the initrd.
        modules = ",".join(m.replace(",", ",,") for m in (media["image"], media["initrd"]) if m)
        return ["qemu-system-x86_64", "-kernel", args.loader, "-initrd", modules,
                "-append", loader_append(args), *common, "-serial", "file:" + logs[1]]
    if args.road in OVMF:
        code, vars_template, binary = OVMF_X64_SECURE_BOOT if args.secure_boot else OVMF[args.road]
        vars_copy = os.path.join(workdir, "vars.fd")
        shutil.copy(vars_template, vars_copy)
        firmware = ["-drive", "if=pflash,format=raw,unit=0,readonly=on,file=" + code,
                    "-drive", "if=pflash,format=raw,unit=1,file=" + vars_copy]
        machine = ["-machine", "q35"]
        if args.secure_boot or (args.road in EFI_STUB_ENTRY and OVMF[args.road] is OVMF_IA32):
            machine = OVMF_SECURE_MACHINE
    else:
        binary, firmware, machine = "qemu-system-x86_64", [], ["-machine", args.machine]
    if args.road == "qemu-kernel":
        initrd = ["-initrd", media["initrd"]] if media["initrd"] else []
        return [binary, *machine, "-kernel", media["image"], "-append", args.cmdline, *initrd, *common]
    if args.road in KERNEL_OPTION_ROADS:
        # No network: the boot manager would try PXE before the Shell.
        boot = ["-kernel", media["image"], "-append", args.cmdline, "-nic", "none"]
        if media["initrd"]:
            boot += ["-initrd", media["initrd"]]
    elif media["disk"]:
        boot = ["-drive", "format=raw,file=" + media["disk"], "-nic", "none"]
    else:
        # With disks attached, still boot the CD.
        boot = ["-cdrom", media["iso"]] + (["-boot", "d"] if media["disks"] else [])
    return [binary, *machine, *firmware, *boot, *common]


def screen_text(monitor, workdir):
    """VGA text memory (0xb8000, 80x25 cells) saved through the monitor."""
    dump = os.path.join(workdir, "vga.bin")
    monitor.execute("pmemsave", val=0xb8000, size=4000, filename=dump)
    if not os.path.exists(dump):
        return ""
    cells = open(dump, "rb").read()
    return "\n".join("".join(chr(cells[(row * 80 + col) * 2]) for col in range(80)).rstrip() for row in range(25))


def screendump(monitor, workdir):
    """QEMU's picture of the display (PPM), with a PNG copy beside it for
    people: (width, height, RGB bytes) or None."""
    path = os.path.join(workdir, "screen.ppm")
    monitor.execute("screendump", filename=path)
    if not os.path.exists(path):
        return None
    data = open(path, "rb").read()
    match = re.match(rb"P6\s+(\d+)\s+(\d+)\s+255\s", data)
    if not match:
        return None
    width, height = int(match.group(1)), int(match.group(2))
    pixels = data[match.end():match.end() + width * height * 3]
    write_png(os.path.join(workdir, "screen.png"), width, height, pixels)
    return width, height, pixels


def write_png(path, width, height, pixels):
    """An 8-bit RGB PNG, each row unfiltered."""
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", binascii.crc32(kind + body))
    rows = b"".join(b"\0" + pixels[y * width * 3:(y + 1) * width * 3] for y in range(height))
    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
                  + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def pattern_row(y, width):
    """Row y of the test kernel's drawing as RGB: red the column's low byte,
    green the row's, blue their high bits above a marker."""
    row = bytearray(width * 3)
    for x in range(width):
        row[3 * x:3 * x + 3] = bytes((x & 0xff, y & 0xff, ((x >> 8) << 5 | (y >> 8) << 2 | 1) & 0xff))
    return bytes(row)


def picture_problems(picture, info):
    """The screen must be the kernel's drawing in the mode the display record
    describes, every pixel (the record's width and height as the size)."""
    if picture is None:
        return ["no screendump"]
    width, height, pixels = picture
    size = (info.get("frame_width"), info.get("frame_height"))
    if size != (str(width), str(height)):
        return ["the screen is %dx%d, the display record %sx%s" % (width, height, size[0], size[1])]
    if len(pixels) != width * height * 3:
        return ["the screendump holds %d bytes for %dx%d" % (len(pixels), width, height)]
    wrong, first = 0, None
    for y in range(height):
        expected, got = pattern_row(y, width), pixels[y * width * 3:(y + 1) * width * 3]
        if expected == got:
            continue
        for x in range(width):
            if expected[3 * x:3 * x + 3] != got[3 * x:3 * x + 3]:
                wrong += 1
                if first is None:
                    first = "(%d,%d) shows #%s, the drawing #%s" % (x, y, got[3 * x:3 * x + 3].hex(),
                                                                   expected[3 * x:3 * x + 3].hex())
    return ["%d pixels of the screen differ from the drawing, first %s" % (wrong, first)] if wrong else []


PCI_FUNCTION = re.compile(r"^info pci_([0-9a-f]{2})_([0-9a-f]{2})_([0-7]): ([0-9a-f]{4}):([0-9a-f]{4}) "
                          r"class (0x[0-9a-f]+) command (0x[0-9a-f]+)\s*$", re.M)
PCI_CLASS_BRIDGE = 0x0604  # PCI-to-PCI
PCI_COMMAND_BUS_MASTER = 0x4
BUS_MASTER_KINDS = ("bridges", "devices")


def bus_master_item(text):
    if not re.fullmatch(r"(%s)=(on|off)" % "|".join(BUS_MASTER_KINDS), text):
        raise argparse.ArgumentTypeError("not KIND=on|off, KIND one of %s: %r" % (", ".join(BUS_MASTER_KINDS), text))
    return text


def bus_master_problems(log, expectations):
    """Each KIND=on|off: every PCI function of that kind (bridges: class
    0x0604; devices: all others), and at least one, with the command
    register's bus-master bit as asked."""
    functions = [("%s:%s.%s" % (bus, device, function), int(kind, 16), int(command, 16))
                 for bus, device, function, _, _, kind, command in PCI_FUNCTION.findall(log)]
    problems = []
    for item in expectations:
        kind, _, state = item.partition("=")
        chosen = [f for f in functions if (f[1] == PCI_CLASS_BRIDGE) == (kind == "bridges")]
        if not chosen:
            problems.append("no PCI %s reported" % kind)
        problems += ["PCI %s %s has command %#x, bus master expected %s" % (kind[:-1], where, command, state)
                     for where, _, command in chosen if bool(command & PCI_COMMAND_BUS_MASTER) != (state == "on")]
    return problems


def loader_text_problems(log, texts):
    """The texts must appear in the loader's log in this order."""
    position = 0
    for text in texts:
        found = log.find(text, position)
        if found < 0:
            return ["COM2 lacks %r%s" % (text, " after the texts before it" if text in log else "")]
        position = found + len(text)
    return []


def screen_lacks(screen, texts):
    """The texts that begin no row of the screen."""
    rows = screen.split("\n")
    return [t for t in texts if not any(row.startswith(t) for row in rows)]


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


def cpu_has_la57(args):
    """QEMU's "max" model offers LA57 unless told otherwise; the default does not."""
    words = (args.cpu or "").split(",")
    return words[0] == "max" and "-la57" not in words


def as_reported(text):
    """A command line as the test kernel prints it: bytes outside 0x20-0x7e
    and the backslash as \\xNN."""
    return "".join(chr(b) if 0x20 <= b < 0x7f and b != 0x5c else "\\x%02x" % b for b in text.encode())


def efi_command_line(args):
    """The command line the kernel must find on an EFI stub road."""
    if args.road == "ovmf-x64-kernel":
        # OVMF names QEMU's initrd in the load options for the image to load.
        return args.cmdline + (" initrd=initrd" if args.initrd_size else "")
    if args.road == "ovmf-x64-shell":
        return shell_load_options(args)
    if args.road in GRUB_PLATFORM:
        return GRUB_COMMAND_LINE_PREFIX + args.cmdline
    return args.cmdline


# The stub's tagged events (EV_EVENT_TAG, 0x6) in PCR 9, in the order it
# measures: tag id and description, its NUL included.
TPM_LOAD_OPTIONS_EVENT = ("0x8f3b22ed", "LOADED_IMAGE::LoadOptions\0")
TPM_INITRD_EVENT = ("0x8f3b22ec", "Zobri initrd\0")
TPM_EVENT = re.compile(r"^info tpm_pcr9_event_\d+: (.*?)\s*$", re.M)
REQUIRED_TPM_CHECKS = ("tpm_pcr_read", "tpm_event_log_layout", "tpm_final_events", "tpm_pcr9_events",
                       "tpm_pcr9_replay")
MEASURED_INITRD_TEXT = "EFI stub: Measured initrd data into PCR 9"
MEASUREMENT_WARNING = "WARNING: Failed to measure data"


def ovmf_units(text):
    """OVMF's -kernel road widens each byte of the command line QEMU passes
    (UTF-8 here) to one UTF-16 unit: the text the units spell."""
    return text.encode().decode("latin-1")


def ovmf_load_options(args):
    """The load options OVMF's -kernel road hands the image: the command
    line it builds as UTF-16 units, its terminating NUL unit counted in the
    size; none at all for an empty line."""
    text = efi_command_line(args)
    return (ovmf_units(text) + "\0").encode("utf-16-le") if text else b""


def initrd_measured(args):
    """OVMF's -initrd reaches the stub through LoadFile2, which it measures;
    "noinitrd" keeps it from loading anything."""
    return bool(args.tpm and args.initrd_size and "noinitrd" not in args.cmdline.split())


def tpm_problems(args, media, log):
    """PCR 9's events in the kernel's report must be the stub's, with the
    SHA-256 of the load options and of the initrd file, and PCR 9 as read
    from the TPM, like the kernel's replay of the log, the extension of
    zeros by exactly those digests."""
    info = dict(INFO.findall(log))
    options = ovmf_load_options(args)
    # Empty load options are not measured.
    expected = [(hashlib.sha256(options).digest(), TPM_LOAD_OPTIONS_EVENT)] if options else []
    if initrd_measured(args):
        expected.append((hashlib.sha256(open(media["initrd"], "rb").read()).digest(), TPM_INITRD_EVENT))
    lines = ["0x6 %s %s %s" % (digest.hex(), tag, as_reported(text)) for digest, (tag, text) in expected]
    reported = TPM_EVENT.findall(log)
    problems = [] if reported == lines else ["PCR 9 events %s, expected %s" % (reported, lines)]
    pcr = bytes(32)
    for digest, _ in expected:
        pcr = hashlib.sha256(pcr + digest).digest()
    for key in ("tpm_pcr9_sha256", "tpm_pcr9_replay"):
        if info.get(key) != pcr.hex():
            problems.append("%s is %s, expected %s" % (key, info.get(key, "(missing)"), pcr.hex()))
    return problems


def efi_stub_expectations(args, words):
    """info values of a hand-off by the EFI stub: the tag of the firmware's
    width, the loader's id and command line, and the machine state the
    stub leaves (32-bit firmware: boot_entry_32's tables, TR and CR0; 64-bit
    firmware: its own, 5 levels after a switch on "max")."""
    entry = EFI_STUB_ENTRY[args.road]
    firmware_32 = entry in ENTRIES_32
    # OVMF lists the root pointer under the ACPI 2.0 GUID (and 1.0).
    expected = {"handoff_road": "efi_stub", "efi_loader_tag": "EL32" if firmware_32 else "EL64",
                "command_line": as_reported(efi_command_line(args)), "efi_acpi_rsdp_table": "acpi_20",
                "secure_boot_finding": SECURE_BOOT_ENABLED if args.secure_boot else SECURE_BOOT_DISABLED}
    if args.road == "ovmf-x64-kernel":
        # The stub converts the units OVMF made of the bytes to UTF-8.
        expected["command_line"] = as_reported(ovmf_units(efi_command_line(args)))
    if args.road in EFI_LOADER_ID:
        expected["loader_id"] = EFI_LOADER_ID[args.road]
    present = named("present", lambda value: value != "none")
    if args.tpm:
        expected.update(tpm_tis=present, tpm_event_log=present, tpm_log_format="0x2")
    else:
        # No TPM: neither a device nor a protocol, so no log is published.
        expected.update(tpm_tis="none", tpm_event_log="none")
    levels = 5 if not firmware_32 and cpu_has_la57(args) and "no5lvl" not in words else 4
    expected["paging_levels"] = str(levels)
    if firmware_32:
        expected.update(entry_tr="0x20", entry_cr0="0x80050033")
    elif levels == 5:
        # OVMF runs 4-level paging: the stub switched, on its own GDT.
        expected.update(entry_gdtr_limit="0x17", entry_cs="0x10")
    return expected


def road_expectations(args):
    """info values that follow from how the image was entered."""
    words = args.cmdline.split()
    nokaslr = "nokaslr" in words
    stub_road = args.road in EFI_STUB_ENTRY
    expected = efi_stub_expectations(args, words) if stub_road else {"handoff_road": "boot_protocol"}
    if not stub_road and (args.road != "loader" or args.entry in ("32", "16")):
        expected.update(entry_tr="0x20", entry_cr0="0x80050033")
    if args.road == "loader":
        expected.update(loader_id="0xff", command_line=args.cmdline.strip() or "(none)")
        if args.entry == "64":
            expected["entry_tr"] = "0x0"  # as the loader left it
        if nokaslr:
            output = max((args.head + 0x1fffff) & ~0x1fffff, KERNEL_LINK_BASE)
            expected["physical_base"] = "%#x" % output
        # The loader leaves every cleared range zero (or has it sanitised);
        # only the image's own RSDP store may show there. The setup
        # program fills some of them (the EDID).
        if args.entry != "16":
            expected["block_unkept_nonzero"] = only_image_writes
        # Written by boot_entry_32; through boot_entry_64 it keeps what the
        # loader put there: 0, or the image's own bytes in a copied block
        # (sanitising keeps the field).
        if args.entry == "32":
            expected["entry_scratch"] = "%#x" % (args.head + ENTRY_SCRATCH_RETURN_OFFSET)
        elif args.block == "copied":
            image = open(args.image or os.path.join(args.build, "bootimage"), "rb").read()
            expected["entry_scratch"] = "%#x" % struct.unpack_from("<I", image, ENTRY_SCRATCH)[0]
        elif args.entry == "64":
            expected["entry_scratch"] = "0x0"
    elif not stub_road:
        # GRUB exits boot services itself: EFI tags, but no exit-map table.
        expected["efi_loader_tag"] = {"grub-efi-x64": "EL64", "grub-efi-ia32": "EL32"}.get(args.road, "none")
        if nokaslr and args.road in ("grub-bios",) + SETUP_ROADS:
            expected["physical_base"] = "%#x" % KERNEL_LINK_BASE  # GRUB loads _head at 1 MiB
    if nokaslr:
        expected["virtual_base"] = "%#x" % KERNEL_DEFAULT_VIRTUAL_BASE
    expected["loader_flag_bits"] = flag_bits(RANDOMISED_FLAG, not nokaslr)
    if enters_setup(args):
        # The real-mode loaders announce their heap (bit 7), the test
        # loader unless told otherwise.
        randomised = nokaslr is False
        heap = 0x80 if args.road != "loader" or args.setup_heap == "on" else 0
        want = heap | (RANDOMISED_FLAG if randomised else 0)
        expected["loader_flag_bits"] = named(
            "%#x in 0x82" % want, lambda value: (int(value, 16) & 0x82) == want)
    if not stub_road:
        # Neither loader passes a root pointer: SeaBIOS's is found in the
        # BIOS areas, OVMF's through the EFI configuration tables. (The stub
        # stores none: the kernel finds it in those tables itself.)
        expected["acpi_root_pointer"] = at_least(BIOS_AREA_END) if args.road in OVMF else below(BIOS_AREA_END)
    contents = expected_initrd(args)
    if contents is not None and stub_road and EFI_STUB_ENTRY[args.road] in ("pe64", "compat") and "noinitrd" in words:
        # On the PE roads the stub loads the initrd itself, and "noinitrd"
        # keeps it from doing so.
        expected.update(initrd_size="0x0", initrd_address="0x0")
    elif contents is not None:
        expected.update(initrd_size="%#x" % len(contents), initrd_address=at_least(1))
        if len(contents) <= SUMMED_INITRD_LIMIT:
            expected["initrd_crc32"] = "%#x" % binascii.crc32(contents)
    if enters_setup(args):
        expected.update(setup_road_expectations(args))
    if not stub_road and any(w.startswith("earlyprintk=serial,ttyS0,115200") for w in words):
        # The decompressor's console programs the UART; the stub's road never
        # sets it up.
        expected.update(uart_port="0x3f8", uart_divisor="1")
    for item in args.expect:
        key, _, value = item.partition("=")
        expected[key] = value
    for item in args.expect_at_least:
        key, _, value = item.partition("=")
        expected[key] = at_least(int(value, 0))
    for item in args.expect_file:
        key, _, path = item.partition("=")
        data = open(path, "rb").read()
        expected.update({key + "_bytes": "%#x" % len(data), key + "_crc32": "%#x" % binascii.crc32(data)})
    return expected


def serial_texts(args):
    """(texts the serial log must show, texts it must not) besides the report."""
    wanted, unwanted = list(args.expect_warning), list(args.reject_text)
    if args.road in EFI_STUB_ENTRY:
        # The decompressor's console never runs on the stub's roads: its
        # warning would show that the boot-protocol road ran instead.
        unwanted += [NOKASLR_WARNING, SECURE_BOOT_UNKNOWN_MESSAGE]
        (wanted if args.secure_boot else unwanted).append(SECURE_BOOT_ENABLED_MESSAGE)
        unwanted.append(MEASUREMENT_WARNING)
        (wanted if initrd_measured(args) else unwanted).append(MEASURED_INITRD_TEXT)
    elif any(w.startswith("earlyprintk=serial") for w in args.cmdline.split()):
        (wanted if "nokaslr" in args.cmdline.split() else unwanted).append(NOKASLR_WARNING)
    return wanted, unwanted


def setup_road_expectations(args):
    """What the setup program must have put in the block on a real-mode road,
    as far as it follows from the road alone."""
    prefix = GRUB_COMMAND_LINE_PREFIX if args.road == "grub-bios-16" else ""
    expected = {"loader_id": SETUP_ROAD_LOADER_ID[args.road],
                "command_line": (prefix + args.cmdline).strip() or "(none)",
                # Every line but the cascade, as the switch leaves them.
                "pic_masks": "0xfb 0xff",
                # SeaBIOS has no E980h service: AH 0x86 over the AL given,
                # EDX as passed; stored all the same.
                "bios_e980_registers": "0x8680 0x0 0x0 0x47534943",
                "disk_record_count": str(min(args.disks, 6)),
                }
    if "-vga" not in args.qemu_option:
        # QEMU's standard VGA answers VBE/DDC with its EDID.
        expected["display_edid"] = named("an EDID header", lambda value: value.startswith("00ffffffffffff00"))
    # Drive 0x80 + n is disk n; the even ones carry the boot signature.
    signed = [n for n in range(args.disks) if n % 2 == 0]
    expected["disk_signature_count"] = str(signed[-1] + 1 if signed else 0)
    for n in range(min(args.disks, 16)):
        expected["disk_signature_%02d" % n] = "%#x" % disk_signature(n)
    for n in range(min(args.disks, 6)):
        # drive, EDD version, interface bits, CHS maxima, buffer size,
        # sectors (1 MiB of 512-byte sectors), bytes per sector
        expected["disk_record_%02d" % n] = named(
            "drive %#x of 2048 sectors" % (0x80 + n),
            lambda value, n=n: value.split()[0] == "%#x" % (0x80 + n) and value.split()[-2:] == ["0x800", "0x200"])
    return {key: value for key, value in expected.items() if value is not None}


# Header fields a loader or the run may change; every other header byte
# of the copy must equal the image's.
HEADER_RUN_TIME_FIELDS = ((0x1fa, 2), (0x208, 4), (0x210, 2), (0x214, 12), (0x224, 8), (0x236, 2), (0x250, 8))


def header_copy_problems(image_path, value):
    image = open(image_path, "rb").read()
    expected = bytearray(image[HEADER_OFFSET:0x26c])
    try:
        got = bytearray(bytes.fromhex(value))
    except ValueError:
        return ["header_copy %r is not hexadecimal" % value]
    if len(got) != len(expected):
        return ["header_copy has %d bytes, the header %d" % (len(got), len(expected))]
    for offset, width in HEADER_RUN_TIME_FIELDS:
        start = offset - HEADER_OFFSET
        got[start:start + width] = expected[start:start + width]
    return ["header_copy byte %#x is %#x, the image's %#x" % (HEADER_OFFSET + i, got[i], expected[i])
            for i in range(len(got)) if got[i] != expected[i]]


def seabios_e820(log):
    """SeaBIOS's last printed E820 list, as (start, length, kind)."""
    blocks = log.split("e820 map has")
    if len(blocks) < 2:
        return None
    last = blocks[-1].split("\n", 1)[1] if "\n" in blocks[-1] else ""
    entries = []
    for line in last.split("\n"):
        match = SEABIOS_E820.match(line)
        if not match:
            break
        start, end, kind = int(match.group(1), 16), int(match.group(2), 16), int(match.group(3))
        entries.append((start, end - start, kind))
    return entries


def setup_block_problems(log, seabios_log, image_path):
    """The block against SeaBIOS's own view: the memory map entry by entry,
    E801h's and 88h's sizes from its RAM, the header copy."""
    info = dict(INFO.findall(log))
    problems = []
    bios = seabios_e820(seabios_log)
    reported = [(int(a, 16), int(n, 16), int(k, 16)) for a, n, k in MAP_ENTRY.findall(log)]
    if not bios:
        problems.append("SeaBIOS printed no E820 list")
    elif reported != bios:
        problems.append("memory map %s differs from SeaBIOS's %s" % (
            [tuple(map(hex, e)) for e in reported], [tuple(map(hex, e)) for e in bios]))
    elif info.get("memory_map_count") != "%#x" % len(bios):
        problems.append("memory_map_count %s for %d entries" % (info.get("memory_map_count"), len(bios)))
    if bios:
        # RAM from 1 MiB on, up to the first hole and below 4 GiB, in KiB.
        top = BIOS_AREA_END
        for start, length, kind in sorted(bios):
            if kind == MAP_KIND_RAM and start <= top < start + length:
                top = min(start + length, 1 << 32)
        above_1m = (top - BIOS_AREA_END) >> 10
        e801 = above_1m if above_1m < 0x3c00 else 0x3c00 + (((top - 0x1000000) >> 16) << 6)
        for key, want in (("e801_memory_kib", e801), ("bios88_memory_kib", min(above_1m, 0xfc00))):
            if info.get(key) != "%#x" % want:
                problems.append("%s is %s, expected %#x from SeaBIOS's RAM up to %#x"
                                % (key, info.get(key, "(missing)"), want, top))
    problems += header_copy_problems(image_path, info.get("header_copy", ""))
    return problems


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


def payload_sizes(payload_info):
    sizes = {}
    for line in open(payload_info):
        key, _, value = line.strip().partition("=")
        if value:
            sizes[key] = int(value, 0)
    return sizes


def reservation_needed(payload_info):
    """The image's reservation for the kernel: the larger of its unpacked
    and loaded sizes, rounded up to 2 MiB."""
    sizes = payload_sizes(payload_info)
    larger = max(sizes["kernel_unpacked_size"], sizes["kernel_footprint_size"])
    return (larger + SLOT_BYTES - 1) & ~(SLOT_BYTES - 1)


def virtual_bytes_needed(args, payload_info):
    """What the virtual base must leave room for below the 1 GiB area's end:
    the stub keeps the kernel's footprint there, the decompressor its whole
    reservation."""
    if args.road in EFI_STUB_ENTRY:
        return payload_sizes(payload_info)["kernel_footprint_size"]
    return reservation_needed(payload_info)


def overlap(a_start, a_end, b_start, b_end):
    return a_start < b_end and b_start < a_end


def reservation_problems(log, info, needed, virtual_needed=None):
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
    virtual_needed = needed if virtual_needed is None else virtual_needed
    if offset % SLOT_BYTES or not 0 < offset <= KERNEL_MAPPING_BYTES - virtual_needed:
        problems.append("virtual base %s with %#x bytes not 2 MiB aligned inside the kernel's 1 GiB"
                        % (info["virtual_base"], virtual_needed))
    return problems


def required_checks(args):
    if args.road not in EFI_STUB_ENTRY:
        return REQUIRED_CHECKS
    entry = EFI_STUB_ENTRY[args.road]
    checks = (REQUIRED_CHECKS + REQUIRED_EFI_CHECKS + (REQUIRED_EFI32_CHECKS if entry in ENTRIES_32 else ())
              + (REQUIRED_PE_BLOCK_CHECKS if entry in ("pe64", "compat") else REQUIRED_LOADER_BLOCK_CHECKS))
    if args.tpm:
        checks += REQUIRED_TPM_CHECKS + (("tpm_initrd_digest",) if initrd_measured(args) else ())
    return checks


def judge_report(log, expected, wanted=(), unwanted=(), needed=None, required=REQUIRED_CHECKS,
                 virtual_needed=None):
    verdicts = VERDICT.findall(log)
    if len(verdicts) != 1:
        return "no single verdict line from the test kernel"
    passed, failed = map(int, verdicts[0])
    if failed != 0 or passed == 0:
        return "the test kernel reports %d passed, %d failed" % (passed, failed)
    info = dict(INFO.findall(log))
    checks = dict(CHECK.findall(log))
    wrong = ["check %s missing" % name for name in required if checks.get(name) != "pass"]
    wrong += ["%s is %s, expected %s" % (key, info.get(key, "(missing)"), getattr(value, "__name__", value))
              for key, value in sorted(expected.items()) if not matches(info.get(key), value)]
    wrong += ["serial log lacks %r" % text for text in wanted if text not in log]
    wrong += ["serial log shows %r" % text for text in unwanted if text in log]
    if needed is not None and "physical_base" in info and "virtual_base" in info:
        wrong += reservation_problems(log, info, needed, virtual_needed)
    return "; ".join(wrong) or None


# The lines of the thunk self-test image (efistub/firmware_call_self_test.h),
# each of which must pass. Not anchored: the firmware's console may put its
# escape sequences in front.
THUNK_CHECKS = ("install_8_words", "uninstall_8_words", "free_pages_u64", "pci_address_u64",
                "pool_pointer_upper_half", "handle_count_upper_half", "error_status_bit_31")
THUNK_LINE = re.compile(r"thunk ([a-z0-9_]+): (pass|FAIL[^\r\n]*)")
THUNK_VERDICT = re.compile(r"thunk self-test: (\d+) passed, (\d+) failed")


def thunk_problems(log):
    """Every self-test check named once and passing, and its verdict line."""
    seen = {}
    for name, outcome in THUNK_LINE.findall(log):
        seen.setdefault(name, []).append(outcome)
    problems = ["thunk %s: %s" % (name, "; ".join(seen.get(name, ["missing"])))
                for name in THUNK_CHECKS if seen.get(name) != ["pass"]]
    problems += ["thunk %s: not a check of the list" % name for name in sorted(set(seen) - set(THUNK_CHECKS))]
    verdicts = THUNK_VERDICT.findall(log)
    if verdicts != [(str(len(THUNK_CHECKS)), "0")]:
        problems.append("thunk self-test verdict %s, expected %d passed, 0 failed" % (verdicts, len(THUNK_CHECKS)))
    return problems


# The boot GDT of the setup program's switch; the TSS busy bit may be set by
# its LTR.
SETUP_BOOT_GDT = (0, 0, 0x00cf9b000000ffff, 0x00cf93000000ffff, 0x0000890010000067)
TSS_BUSY_BIT = 0x0000020000000000
INFO_REGISTER = re.compile(r"\b(E[A-Z]{2})=([0-9a-f]{8})\b")
INFO_SEGMENT = re.compile(r"^(ES|CS|SS|DS|FS|GS|LDT|TR) *=([0-9a-f]{4}) ([0-9a-f]{8}) ([0-9a-f]{8})", re.M)
INFO_TABLE = re.compile(r"^(GDT|IDT)= +([0-9a-f]{8}) ([0-9a-f]{8})", re.M)
EFLAGS_IF = 0x200
ENTRY_32_STACK_DEPTH = 0x100


def memory_words(monitor, address, count, unit="g"):
    """`count` words of physical memory (unit g: 8 bytes, w: 4) through the monitor."""
    text = monitor.human("xp /%d%sx %#x" % (count, unit, address))
    return [int(word, 16) for line in text.splitlines() for word in re.findall(r"0x[0-9a-f]+", line.partition(":")[2])]


def setup_working_end(image_path):
    """End of the setup program's working data, from the image's ELF."""
    elf = os.path.join(os.path.dirname(os.path.abspath(image_path)), "elf", "bootimage.elf")
    symbols = subprocess.run(["nm", elf], capture_output=True, text=True).stdout
    match = re.search(r"^([0-9a-f]+) \S setup_working_end$", symbols, re.M)
    return int(match.group(1), 16) if match else None


def entry_32_stack_window(args, image_path):
    """[low, high) where ESP must lie at boot_entry_32 on the test loader's
    real-mode road: a little below the stack top the setup program must
    have chosen (its calls down to the switch use some 0x80 bytes)."""
    if args.setup_stack == "same":
        top = FIXTURE_SHARED_STACK_TOP
    elif args.setup_heap == "on":
        top = FIXTURE_WORKSPACE_TOP + 0x400
    else:
        end = setup_working_end(image_path)
        if end is None:
            return None
        top = end + 0x400
    top = SETUP_BASE["loader"] + (top & 0xfffc)
    return top - ENTRY_32_STACK_DEPTH, top


def entry_32_state(monitor):
    """The monitor's view of the stopped machine: registers, segments
    (selector, base, limit), tables (base, limit), the PIC masks and A20."""
    registers = monitor.human("info registers")
    state = {"text": registers, "registers": {k: int(v, 16) for k, v in INFO_REGISTER.findall(registers)},
             "segments": {name: (int(sel, 16), int(base, 16), int(limit, 16))
                          for name, sel, base, limit in INFO_SEGMENT.findall(registers)},
             "tables": {name: (int(base, 16), int(limit, 16)) for name, base, limit in INFO_TABLE.findall(registers)},
             "a20": re.search(r"A20=(\d)", registers)}
    pic = monitor.human("info pic")
    state["pic"] = {int(n): int(mask, 16) for n, mask in re.findall(r"pic(\d): irr=[0-9a-f]+ imr=([0-9a-f]+)", pic)}
    return state


def entry_32_problems(state, monitor, args, image_path):
    """What differs from the machine state the setup program's switch
    leaves at boot_entry_32."""
    r, seg, tables = state["registers"], state["segments"], state["tables"]
    if not r or "CS" not in seg or "GDT" not in tables:
        return ["no registers from the monitor:\n" + state["text"]]
    problems = []

    def show(value):
        if isinstance(value, int):
            return hex(value)
        if isinstance(value, (tuple, list)):
            return "(%s)" % " ".join(show(v) for v in value)
        return str(value)

    def want(what, got, expected):
        if got != expected:
            problems.append("%s is %s, expected %s" % (what, show(got), show(expected)))

    want("EIP", r.get("EIP"), args.head)
    want("EAX", r.get("EAX"), args.head)
    for name in ("EBX", "ECX", "EDX", "EBP", "EDI"):
        want(name, r.get(name), 0)
    want("EFLAGS.IF", r.get("EFL", 0) & EFLAGS_IF, 0)
    cr0 = re.search(r"CR0=([0-9a-f]+)", state["text"])
    want("CR0 PE and PG", int(cr0.group(1), 16) & 0x80000001 if cr0 else "?", 1)
    want("CS", seg["CS"][0], 0x10)
    for name in ("DS", "ES", "FS", "GS", "SS"):
        want(name, seg[name][0], 0x18)
    want("TR", seg["TR"][:3], (0x20, 0x1000, 0x67))
    want("LDTR", seg["LDT"][0], 0)
    want("IDTR", tables["IDT"], (0, 0))
    want("GDTR limit", tables["GDT"][1], 0x27)
    want("A20", state["a20"].group(1) if state["a20"] else "?", "1")
    want("PIC masks", (state["pic"].get(0), state["pic"].get(1)), (0xfb, 0xff))
    gdt = memory_words(monitor, tables["GDT"][0], 5)
    want("boot GDT", tuple(word & ~TSS_BUSY_BIT if i == 4 else word for i, word in enumerate(gdt)), SETUP_BOOT_GDT)
    block = r.get("ESI", 0)
    want("the block's header magic", memory_words(monitor, block + 0x202, 1, "w"), [0x53726448])  # "HdrS"
    esp = r.get("ESP", 0)
    # Block, descriptor table and stack lie in the setup segment.
    base = SETUP_BASE[args.road]
    for what, address in (("ESI", block), ("ESP", esp), ("GDTR base", tables["GDT"][0])):
        if not base <= address < base + 0x10000:
            problems.append("%s %#x is not in the setup segment at %#x" % (what, address, base))
    if args.road == "loader":
        window = entry_32_stack_window(args, image_path)
        if window and not window[0] <= esp < window[1]:
            problems.append("ESP %#x outside the setup program's stack %#x-%#x" % (esp, window[0], window[1]))
    return problems


def stop_at_entry_32(gdb_path, monitor, args, image_path, timeout):
    """Runs the machine (started with -S) to the real-mode setup entry, then
    on to boot_entry_32 (a loader may run code of its own at that address
    before), judges the state there and lets it run on: (problems, ESI)."""
    image = open(image_path, "rb").read(0x202)
    setup_entry = SETUP_BASE[args.road] + 0x202 + struct.unpack_from("<b", image, 0x201)[0]
    stub = GdbStub(gdb_path)
    try:
        for address in (setup_entry, args.head):
            if stub.command("Z1,%x,1" % address) != "OK":
                return ["the gdbstub set no breakpoint"], None
            reply = stub.command("c", timeout=timeout)
            if not reply.startswith("T05"):
                return ["the machine stopped with %r, not at %#x" % (reply, address)], None
            stub.command("z1,%x,1" % address)
        state = entry_32_state(monitor)
        print("--- at boot_entry_32 ---\n" + state["text"] + "\n".join(
            "pic%d imr=%#x" % item for item in sorted(state["pic"].items())), flush=True)
        problems = entry_32_problems(state, monitor, args, image_path)
        stub.command("D")
        return problems, state["registers"].get("ESI")
    finally:
        stub.close()


# Events of the gate's two methods besides the BIOS, and the interrupt
# controller's (the switch's mask writes end the setup program's part).
A20_TRACE_EVENTS = ("port92_write", "pckbd_kbd_write_command", "pckbd_kbd_write_data", "pic_ioport_write")
TRACE_EVENT = re.compile(r"(port92_write|pckbd_kbd_write_command|pckbd_kbd_write_data|pic_ioport_write)\b(.*)$")
# QEMU creates port 0x92 only with the keyboard controller, so its fast
# gate is never the only method left: the host tests cover that path.
A20_METHODS = ("found-open", "bios", "kbc")


def a20_trace_problems(trace, loader_log, method):
    """Which method opened the gate, from the trace between the loader's
    last mark (its KBC command 0xd0, or its own closing write) and the
    setup program's slave-mask write, and from the loader's INT 15h log."""
    events = []
    for line in trace.splitlines():
        match = TRACE_EVENT.search(line)
        if match:
            numbers = [int(n, 16) for n in re.findall(r"0x([0-9a-f]+)", match.group(2))]
            events.append((match.group(1), numbers, match.group(2)))
    marks = [i for i, (name, numbers, _) in enumerate(events)
             if (name == "pckbd_kbd_write_command" and numbers == [0xd0])
             or (name == "port92_write" and numbers and not numbers[0] & 2)]
    if not marks:
        return ["the trace shows no mark of the loader"]
    window = [(name, numbers) for name, numbers, _ in events[marks[-1] + 1:]]
    ends = [i for i, (name, _, text) in enumerate(events[marks[-1] + 1:])
            if name == "pic_ioport_write" and "master 0" in text and re.search(r"addr 0x1 val 0xff\b", text)]
    if not ends:
        return ["the trace shows no mask write of the switch after the loader's mark"]
    window = window[:ends[0]]
    opened_92 = [n[0] for name, n in window if name == "port92_write" and n and n[0] & 2]
    other_92 = [n[0] for name, n in window if name == "port92_write" and not (n and n[0] & 2)]
    commands = [(name, n[0]) for name, n in window if name.startswith("pckbd_kbd_write") and n]
    kbc_opened = any(commands[i] == ("pckbd_kbd_write_command", 0xd1) and commands[i + 1] == ("pckbd_kbd_write_data", 0xdf)
                     for i in range(len(commands) - 1))
    output_port_writes = [c for c in commands if c == ("pckbd_kbd_write_command", 0xd1)]
    asked_bios = "int 15h ax=2401" in loader_log
    observed = {"found-open": not opened_92 and not output_port_writes and not asked_bios,
                "bios": asked_bios and "passed to the BIOS" in loader_log and opened_92 and not output_port_writes,
                "kbc": asked_bios and kbc_opened and not opened_92}
    print("A20 window: port 0x92 writes %s, KBC writes %s, INT 15h AX=2401 %s"
          % ([hex(v) for v in opened_92 + other_92], [(n, hex(v)) for n, v in commands],
             "asked" if asked_bios else "not asked"))
    if not observed[method]:
        return ["the gate was not opened by the %s method (%s)" % (
            method, ", ".join(m for m, seen in observed.items() if seen) or "no method recognised")]
    if other_92:
        return ["port 0x92 written without the gate bit: %s" % [hex(v) for v in other_92]]
    return []


def halted_in_entry_32(monitor, head):
    """True when the processor sits on a HLT inside [head, head + 0x200)."""
    registers = monitor.human("info registers")
    eip = re.search(r"EIP=([0-9a-f]+)", registers)
    halted = re.search(r"HLT=1", registers)
    return bool(eip and halted and head <= int(eip.group(1), 16) < head + BOOT_ENTRY_64_OFFSET), registers


REGISTER = re.compile(r"\b([RE](?:[A-Z]{2}|[0-9]{1,2}))=([0-9a-f]{8,16})\b")
SYSTEM_TABLE_SIGNATURE = 0x5453595320494249  # "IBI SYST"
PAST_FILE_PATTERN = 0xa5  # what the launcher leaves past the file on its handover road


def guest_bytes(monitor, address, length, workdir):
    dump = os.path.join(workdir, "guest.bin")
    if os.path.exists(dump):
        os.remove(dump)
    monitor.execute("pmemsave", val=address, size=length, filename=dump)
    return open(dump, "rb").read() if os.path.exists(dump) else b""


def spinning_entry(monitor, media, workdir):
    """(entry name, registers) when the processor spins at one of the
    image's entries, else (None, registers): the jump must be there, and the
    image's load address it implies page-aligned."""
    registers = dict(REGISTER.findall(monitor.human("info registers")))
    rip = int(registers.get("RIP", registers.get("EIP", "0")), 16)
    if rip == 0 or guest_bytes(monitor, rip, len(SPIN), workdir) != SPIN:
        return None, registers
    found = [name for name, offset in media["entries"].items() if (rip - offset) % 0x1000 == 0]
    return (found[0] if len(found) == 1 else None), registers


def probe_report(monitor, media, entry, registers, workdir):
    """What the image would have been handed at that entry."""
    rip = int(registers.get("RIP", registers.get("EIP")), 16)
    facts = {"entry": entry, "head": "%#x" % (rip - media["entries"][entry] + media["head"])}
    reg = lambda name: int(registers.get("R" + name, registers.get("E" + name, "0")), 16)
    if entry in ENTRIES_32:
        words = struct.unpack("<4I", guest_bytes(monitor, reg("SP"), 16, workdir))
        handle, system, block = words[1], words[2], (words[3] if entry == "handover32" else None)
    elif entry == "pe64":
        handle, system, block = reg("CX"), reg("DX"), None
    else:
        handle, system, block = reg("DI"), reg("SI"), reg("DX")
    facts["image_handle"] = "%#x" % handle
    signature = guest_bytes(monitor, system, 8, workdir)
    facts["system_table"] = "valid" if signature == struct.pack("<Q", SYSTEM_TABLE_SIGNATURE) else "invalid"
    if block is not None:
        data = guest_bytes(monitor, block, 0x1000, workdir)
        facts["loader_id"] = "%#x" % data[0x210]
        facts["header_magic"] = data[0x202:0x206].decode(errors="replace")
        line = struct.unpack_from("<I", data, 0x228)[0] | struct.unpack_from("<I", data, 0xc8)[0] << 32
        text = guest_bytes(monitor, line, 0x800, workdir).split(b"\0")[0] if line else b"(none)"
        facts["command_line"] = text.decode(errors="replace")
        image_end = int(facts["head"], 16) + os.path.getsize(media["image"]) - media["head"]
        facts["past_file"] = guest_bytes(monitor, image_end, 16, workdir).hex()
    for key, value in facts.items():
        print("probe %s: %s" % (key, value))
    return facts


def probe_expectations(args):
    entry = EFI_STUB_ENTRY[args.road]
    expected = {"entry": entry, "system_table": "valid", "image_handle": at_least(1),
                "head": named("page-aligned", lambda value: int(value, 16) % 0x1000 == 0)}
    if entry.startswith("handover"):
        expected.update(header_magic="HdrS", command_line=efi_command_line(args))
        if args.road in EFI_LOADER_ID:
            expected["loader_id"] = EFI_LOADER_ID[args.road]
    if args.road == "launcher-handover":
        expected["past_file"] = "%02x" % PAST_FILE_PATTERN * 16
    return expected


def refusal(log):
    """(the boot manager's "Access Denied" line for the disk's option, or
    None; whether it went on to another option after it)."""
    denied = next((m for m in BOOT_OPTION_DENIED.finditer(log) if "HARDDISK" in m.group(2)), None)
    return denied, bool(denied and BOOT_MANAGER_GOES_ON.search(log, denied.end()))


def refusal_problems(log):
    """The firmware's image check refused the disk's image: the boot manager
    says so and tries its next option, and nothing of the image ran."""
    denied, went_on = refusal(log)
    if denied is None:
        return "the boot manager reports no disk option refused with Access Denied"
    problems = [] if went_on else ["the boot manager tried no other option after refusing %s" % denied.group(1)]
    if "BdsDxe: starting %s " % denied.group(1) in log:
        problems.append("the boot manager started %s" % denied.group(1))
    if "EFI stub" in log or VERDICT.search(log):
        problems.append("the image ran")
    return "; ".join(problems) or None


class SoftwareTpm:
    """swtpm as a socket TPM 2.0 for QEMU's tpm-tis device, its state in
    a folder of its own that starts empty (a fresh TPM every boot)."""

    def __init__(self, workdir, timeout=10):
        state = tempfile.mkdtemp(prefix="tpm-state-", dir=workdir)
        self.socket = os.path.join(workdir, "swtpm.sock")
        self.process = subprocess.Popen(
            ["swtpm", "socket", "--tpm2", "--tpmstate", "dir=" + state, "--terminate",
             "--ctrl", "type=unixio,path=" + self.socket, "--log", "file=" + os.path.join(workdir, "swtpm.log")],
            stdin=subprocess.DEVNULL)
        deadline = time.time() + timeout
        while not os.path.exists(self.socket):
            if self.process.poll() is not None or time.time() > deadline:
                self.stop()
                raise SystemExit("swtpm did not open its socket (status %s)" % self.process.returncode)
            time.sleep(0.05)

    def qemu_options(self):
        return ["-chardev", "socket,id=chrtpm,path=" + self.socket, "-tpmdev", "emulator,id=tpm0,chardev=chrtpm",
                "-device", "tpm-tis,tpmdev=tpm0"]

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.process.kill()
        self.process.wait()


def boot_once(args, media, workdir):
    """One boot in its own folder: (problem or None, the report's info
    values); with --tpm beside its own swtpm, stopped whatever happens."""
    if not args.tpm:
        return boot_machine(args, media, workdir, [])
    tpm = SoftwareTpm(workdir)
    try:
        return boot_machine(args, media, workdir, tpm.qemu_options())
    finally:
        tpm.stop()


def boot_machine(args, media, workdir, devices):
    logs = [os.path.join(workdir, "com1.log"), os.path.join(workdir, "com2.log"),
            os.path.join(workdir, "seabios.log")]
    monitor_path = os.path.join(workdir, "qmp.sock")
    command = qemu_command(args, media, workdir, logs, monitor_path) + devices
    print("+ " + " ".join("'%s'" % c if " " in c else c for c in command), flush=True)
    process = subprocess.Popen(command, stdin=subprocess.DEVNULL)
    monitors = []

    def monitor():
        if not monitors:
            monitors.append(Monitor(monitor_path))
        return monitors[0]

    deadline = time.time() + args.timeout
    texts = args.expect_text or []
    key_steps = [tuple(step.rsplit("=", 1)) for step in args.send_keys]
    sent_triggers = []
    screen, halt_seen, registers, picture = "", None, "", None
    probe = None
    entry_problems, entry_block = [], None
    try:
        if args.break_at_entry_32:
            entry_problems, entry_block = stop_at_entry_32(os.path.join(workdir, "gdb.sock"), monitor(), args,
                                                           media["image"], args.timeout)
        while time.time() < deadline and process.poll() is None:
            time.sleep(0.5)
            if args.probe_entry:
                entry, spin_registers = spinning_entry(monitor(), media, workdir)
                if entry:
                    probe = probe_report(monitor(), media, entry, spin_registers, workdir)
                    break
                continue
            log = read_text(logs[0])
            if VERDICT.search(log) or (texts and all(t in log for t in texts)):
                break
            if args.expect_refused and refusal(log)[1]:
                break
            if args.expect_screen_text:
                screen = screen_text(monitor(), workdir)
                if not screen_lacks(screen, args.expect_screen_text):
                    break
            # Each step's keys go once its text has shown, in order.
            # A text that comes back (the menu after "scan") counts once
            # per step that waited for it.
            while key_steps and log.count(key_steps[0][0]) > sent_triggers.count(key_steps[0][0]):
                trigger, keys = key_steps.pop(0)
                for key in keys.split():
                    monitor().human("sendkey " + key)
                    time.sleep(0.1)
                sent_triggers.append(trigger)
            if args.expect_silent_halt and "tsc_final" in read_text(logs[1]):
                halted, registers = halted_in_entry_32(monitor(), args.head)
                if halted and halt_seen is None:
                    halt_seen = time.time()
                if halt_seen and time.time() - halt_seen > args.settle:
                    break
        if process.poll() is None:
            if args.screen or screen_after_verdict(args):
                screen = screen_text(monitor(), workdir)
            if args.screendump and VERDICT.search(read_text(logs[0])):
                picture = screendump(monitor(), workdir)
            if args.expect_silent_halt:
                halted, registers = halted_in_entry_32(monitor(), args.head)
                halt_seen = halt_seen if halted else None
            elif not args.probe_entry:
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
    loader_log = read_text(logs[1])
    extra = loader_text_problems(loader_log, args.expect_loader_text)
    if args.expect_screen_text:
        extra += ["no row of the screen begins with %r" % t for t in screen_lacks(screen, args.expect_screen_text)]
        extra += ["COM1 shows a verdict"] if VERDICT.search(log) else []
        return "; ".join(extra) or None, info

    if args.probe_entry:
        if probe is None:
            return "the processor never spun at a firmware entry of the image", info
        wrong = ["%s is %s, expected %s" % (key, probe.get(key, "(missing)"), getattr(value, "__name__", value))
                 for key, value in sorted(probe_expectations(args).items()) if not matches(probe.get(key), value)]
        return "; ".join(wrong) or None, probe
    if args.expect_silent_halt:
        if log:
            return "COM1 shows output", info
        if not still_running:
            return "QEMU stopped (status %s)" % process.returncode, info
        if halt_seen is None:
            return "not halted inside boot_entry_32:\n" + registers, info
        return None, info
    if args.expect_refused:
        return refusal_problems(log), info
    if texts:
        missing = [t for t in texts if t not in log] + \
                  (["%s (screen)" % t for t in texts if t not in screen] if args.screen else [])
        return ("missing: " + ", ".join(repr(m) for m in missing)) if missing else None, info
    if args.timeout and time.time() >= deadline:
        print("timed out after %s s" % args.timeout)
    wanted, unwanted = serial_texts(args)
    problem = judge_report(log, road_expectations(args), wanted, unwanted,
                           reservation_needed(media["payload_info"]), required_checks(args),
                           virtual_bytes_needed(args, media["payload_info"]))
    if enters_setup(args) and VERDICT.search(log):
        problem = "; ".join(filter(None, [problem] + setup_block_problems(log, read_text(logs[2]), media["image"])))
    if screen_after_verdict(args):
        extra += ["no row of the screen begins with %r" % t for t in screen_lacks(screen, args.expect_screen_row)]
        extra += ["the screen shows %r" % t for t in args.reject_screen_text if t in screen]
    if args.break_at_entry_32:
        extra += ["at boot_entry_32: " + p for p in entry_problems]
        if entry_block is not None and info.get("boot_block") != "%#x" % entry_block:
            extra.append("the kernel's block %s is not ESI %#x at boot_entry_32" % (info.get("boot_block"), entry_block))
    if args.expect_a20:
        extra += a20_trace_problems(read_text(os.path.join(workdir, "trace.log")), loader_log, args.expect_a20)
    if args.thunk_self_test:
        extra += thunk_problems(log)
    if args.tpm:
        extra += tpm_problems(args, media, log)
    if args.screendump:
        extra += picture_problems(picture, info)
    extra += bus_master_problems(log, args.expect_bus_master)
    return "; ".join(filter(None, [problem] + extra)) or None, info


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
    for key in args.same:
        values = set(info.get(key) for info in infos)
        if len(values) != 1 or None in values:
            return "%s took %d different values in %d boots" % (key, len(values), args.repeat)
    return None


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True)
    parser.add_argument("--image", help="bootimage to boot (default <build>/bootimage)")
    parser.add_argument("--road", default="grub-bios", choices=ROADS)
    parser.add_argument("--cmdline", default="nokaslr earlyprintk=serial,ttyS0,115200")
    parser.add_argument("--cpu")
    parser.add_argument("--grub-wrmsr", action="append", default=[], metavar="MSR=VALUE",
                        help="GRUB roads: write the MSR (GRUB's wrmsr) just before booting")
    parser.add_argument("--memory", default="1G")
    parser.add_argument("--machine", default="pc", choices=["pc", "q35"], help="QEMU machine of the BIOS roads")
    parser.add_argument("--disks", type=int, default=0, metavar="N",
                        help="attach N small virtio disks with their own first-sector signatures")
    parser.add_argument("--timeout", type=float, default=240, help="seconds for one boot")
    parser.add_argument("--loader", help="test loader ELF (default <build>/tests/loader/test_loader.elf)")
    parser.add_argument("--entry", default="32", choices=["32", "64", "16"],
                        help="loader road: boot_entry_32, boot_entry_64, or the real-mode setup program")
    parser.add_argument("--head", type=lambda text: int(text, 0), default=0x100000)
    parser.add_argument("--block", default="filled", choices=["filled", "copied"])
    parser.add_argument("--paging", default="4", choices=["4", "5"], help="depth of the loader's tables (64-bit entry)")
    parser.add_argument("--node", default="none", choices=["none", "high", "loop"])
    parser.add_argument("--initrd-size", type=size_value, metavar="SIZE",
                        help="pass an initrd of this size (GRUB's initrd command, the loader's second module)")
    parser.add_argument("--initrd-files", type=lambda text: [size_value(size) for size in text.split(",")],
                        metavar="SIZE[,SIZE...]",
                        help="ovmf-x64-shell: files a, b, ... of these sizes on the disk, each named by one "
                             "initrd=\\NAME in order; the initrd must be their concatenation")
    parser.add_argument("--srat", action="append", type=srat_range, metavar="BASE+LENGTH[:hotplug]",
                        help="add an SRAT (QEMU -acpitable) with this memory-affinity entry; repeatable")
    parser.add_argument("--expect", action="append", default=[], metavar="KEY=VALUE",
                        help="an info value the report must show")
    parser.add_argument("--expect-at-least", action="append", default=[], metavar="KEY=NUMBER",
                        help="an info value the report must show at or above NUMBER")
    parser.add_argument("--expect-file", action="append", default=[], metavar="KEY=PATH",
                        help="KEY_bytes and KEY_crc32 must be the file's size and CRC-32")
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
    parser.add_argument("--send-keys", action="append", default=[], metavar="TEXT=KEYS",
                        help="once the serial log shows TEXT (once more than for earlier steps with the "
                             "same TEXT), press KEYS (QEMU sendkey names, blank-separated); repeatable, in order")
    parser.add_argument("--same", action="append", default=[], metavar="KEY",
                        help="with --repeat N (2 or more): KEY must take one value in every boot")
    parser.add_argument("--probe-entry", action="store_true",
                        help="boot a copy whose firmware entries spin and check the entry the road reaches")
    parser.add_argument("--launcher", help="IA32 EFI launcher (default <build>/tests/efi_launcher/efi_launcher_ia32.efi)")
    parser.add_argument("--fragment", type=int, default=0, metavar="N",
                        help="launcher roads: N single ACPI reclaimable pages spread over free memory first")
    parser.add_argument("--thunk-self-test", action="store_true",
                        help="EFI stub roads, the thunk self-test image (--image): every thunk line must pass too")
    parser.add_argument("--setup-stack", default="same", choices=["same", "other"],
                        help="--entry 16: SS equal to the setup segment (SP 0xe000) or another one")
    parser.add_argument("--setup-heap", default="on", choices=["on", "off"],
                        help="--entry 16: announce the heap (loader_flag_bits bit 7, workspace top 0xde00)")
    parser.add_argument("--setup-command-line", default="low",
                        choices=["low", "high", "none", "old-low", "old-high", "old-ignored"],
                        help="--entry 16: the command line in the setup segment, above 1 MiB, none, or by the "
                             "old protocol (offset below 0x8000, at or above it, or set beside command_line_low)")
    parser.add_argument("--pre-switch-hook", action="store_true", help="--entry 16: set pre_switch_hook")
    parser.add_argument("--setup-sectors", type=int, metavar="N", help="--entry 16: load only N setup sectors")
    parser.add_argument("--a20", default="open", choices=["open", "closed-92", "closed-kbc"],
                        help="--entry 16: close the gate (port 0x92, keyboard controller) before the jump")
    parser.add_argument("--bios-a20", default="pass", choices=["pass", "refuse"],
                        help="--entry 16: the loader's INT 15h hook refuses AX=2401h")
    parser.add_argument("--expect-a20", choices=A20_METHODS,
                        help="trace the gate's ports: this method must have opened it")
    parser.add_argument("--break-at-entry-32", action="store_true",
                        help="stop at boot_entry_32 (gdbstub) and check the setup program's switch there")
    parser.add_argument("--expect-loader-text", action="append", default=[], metavar="TEXT",
                        help="a text the test loader's COM2 log must show, after those given before it")
    parser.add_argument("--expect-screen-text", action="append", metavar="TEXT",
                        help="pass when a row of the VGA text screen begins with this text (and COM1 "
                             "shows no verdict)")
    parser.add_argument("--expect-screen-row", action="append", default=[], metavar="TEXT",
                        help="after the verdict (no exit device: the kernel halts), a row of the VGA text "
                             "screen must begin with this text")
    parser.add_argument("--reject-screen-text", action="append", default=[], metavar="TEXT",
                        help="after the verdict, the VGA text screen must not show this text")
    parser.add_argument("--secure-boot", action="store_true",
                        help="OVMF x64's Secure Boot build on a copy of the snakeoil variable store (enforced)")
    parser.add_argument("--sign", action="store_true", help="boot a copy of the image signed with sbsign")
    parser.add_argument("--sign-untrusted", action="store_true",
                        help="boot a copy signed with a key made in the run's folder, which the store does not hold")
    parser.add_argument("--sign-key", default=SNAKEOIL_KEY, help="signing key (PEM, encrypted)")
    parser.add_argument("--sign-key-password", default=SNAKEOIL_KEY_PASSWORD, help="the signing key's password")
    parser.add_argument("--sign-cert", default=SNAKEOIL_CERT,
                        help="the key's certificate, which the variable store must hold")
    parser.add_argument("--expect-refused", action="store_true",
                        help="pass when the firmware refuses the image on the disk and goes on to its next boot option")
    parser.add_argument("--tpm", action="store_true",
                        help="ovmf-x64-kernel: a TPM 2.0 (swtpm, QEMU's tpm-tis): PCR 9 must hold the stub's "
                             "measurements of the load options and the initrd, as its published event log says")
    parser.add_argument("--expect-bus-master", action="append", default=[], metavar="KIND=on|off",
                        type=bus_master_item,
                        help="every PCI function of KIND (bridges, devices: the others) in the kernel's "
                             "report, at least one, with bus mastering on or off")
    parser.add_argument("--screendump", action="store_true",
                        help="after the verdict (no exit device: the kernel halts), QEMU's picture of the "
                             "display must be the test kernel's drawing, in the display record's size "
                             "(screen.ppm and screen.png in the run folder)")
    parser.add_argument("--keep", action="store_true", help="keep the run's folder")
    parser.add_argument("--qemu-option", action="append", default=[], metavar="WORD",
                        help="one more word for QEMU's command line (e.g. --qemu-option=-icount)")
    args = parser.parse_args()
    if args.road == "loader" and not args.loader:
        args.loader = os.path.join(args.build, "tests", "loader", "test_loader.elf")
    if args.road in LAUNCHER_ROADS and not args.launcher:
        args.launcher = os.path.join(args.build, "tests", "efi_launcher", "efi_launcher_ia32.efi")
    if args.probe_entry and args.road not in EFI_STUB_ENTRY:
        parser.error("--probe-entry needs an EFI stub road")
    if args.thunk_self_test and (args.road not in EFI_STUB_ENTRY or args.probe_entry):
        parser.error("--thunk-self-test needs an EFI stub road and a full boot")
    if args.tpm and args.road != "ovmf-x64-kernel":
        parser.error("--tpm needs the ovmf-x64-kernel road")
    if args.fragment and args.road not in LAUNCHER_ROADS:
        parser.error("--fragment needs a launcher road")
    if args.initrd_size and args.road in LAUNCHER_ROADS:
        parser.error("the launcher passes no initrd")
    if args.initrd_files and (args.road != "ovmf-x64-shell" or args.initrd_size):
        parser.error("--initrd-files needs the ovmf-x64-shell road and no --initrd-size")
    if args.same and args.repeat < 2:
        parser.error("--same needs --repeat 2 or more")
    if args.expect_silent_halt and args.road != "loader":
        parser.error("--expect-silent-halt needs the loader road")
    if args.setup_command_line == "none" and args.cmdline:
        parser.error("--setup-command-line none passes no command line: give --cmdline ''")
    if args.break_at_entry_32 and not enters_setup(args):
        parser.error("--break-at-entry-32 checks the setup program's switch: a real-mode road")
    if args.secure_boot and args.road not in SECURE_BOOT_ROADS:
        parser.error("--secure-boot needs the road %s" % " or ".join(SECURE_BOOT_ROADS))
    if args.sign and args.sign_untrusted:
        parser.error("--sign and --sign-untrusted exclude each other")
    if args.expect_refused and (args.road != "ovmf-x64-removable" or not args.secure_boot):
        parser.error("--expect-refused needs --secure-boot and the road ovmf-x64-removable")
    if args.road == "ovmf-x64-removable" and args.cmdline:
        parser.error("the boot manager passes no load options: give --cmdline ''")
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
