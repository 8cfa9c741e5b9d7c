#!/usr/bin/python3
"""Checks a built bootimage with tools that know nothing of how it was made:
pefile for the PE view, zlib's CRC-32, objdump, and the zstd command-line
tool for the payload. Usage: check_image.py BOOTIMAGE PAYLOAD_INFO KERNEL_ELF"""

import struct
import subprocess
import sys
import tempfile
import zlib

import pefile

failures = []


def check(condition, what):
    print(("check %s: pass" % what) if condition else ("check %s: FAIL" % what))
    if not condition:
        failures.append(what)


def u8(data, off):
    return data[off]


def u16(data, off):
    return struct.unpack_from("<H", data, off)[0]


def u32(data, off):
    return struct.unpack_from("<I", data, off)[0]


def main():
    image_path, info_path, kernel_path = sys.argv[1:4]
    data = open(image_path, "rb").read()
    info = {}
    for line in open(info_path):
        if "=" in line:
            key, value = line.strip().split("=", 1)
            info[key] = int(value, 0)

    # The CRC trailer makes the standard CRC-32 of the whole file all ones.
    check(zlib.crc32(data) == 0xFFFFFFFF, "CRC-32 of the whole file is 0xffffffff")
    check(data[0:2] == b"MZ" and u32(data, 0x38) == 0x818223CD and u32(data, 0x3C) == 0x40, "MZ header")
    check(all(b == 0xFF for b in data[0x198:0x1F1]), "0xff fill at 0x198-0x1f0")

    # Boot-protocol header.
    check(data[0x202:0x206] == b"HdrS", "HdrS at 0x202")
    check(u16(data, 0x206) == 0x020F, "protocol version 0x020f")
    check(u16(data, 0x1FE) == 0xAA55, "boot sector signature")
    check(data[0x200] == 0xEB and 0x202 + data[0x201] == 0x26C, "jump at 0x200 lands on 0x26c")
    setup_sectors = u8(data, 0x1F1)
    head = (setup_sectors + 1) * 512
    check(head % 0x1000 == 0, "_head is page aligned")
    check(u32(data, 0x1F4) * 16 == len(data) - head, "protected_part_paragraphs x 16 = file length - _head")
    fixed = {
        0x1F2: (2, 1), 0x1FA: (2, 0xFFFF), 0x20C: (2, 0x1000), 0x211: (1, 0x01), 0x212: (2, 0x8000),
        0x214: (4, 0x100000), 0x22C: (4, 0x7FFFFFFF), 0x230: (4, 0x200000), 0x234: (1, 1),
        0x235: (1, 0x15), 0x236: (2, 0x7F), 0x238: (4, 0x7FF), 0x258: (4, 0x1000000),
    }
    readers = {1: u8, 2: u16, 4: u32}
    for offset, (width, value) in sorted(fixed.items()):
        check(readers[width](data, offset) == value, "header field at 0x%x is 0x%x" % (offset, value))
    banner_at = u16(data, 0x20E) + 0x200
    check(data[banner_at:].split(b"\0")[0].startswith(b"bootimage"), "version_text_offset names the banner")

    # image_info_block and setup_end_marker where their offsets say.
    info_at = head + u32(data, 0x268)
    check(data[info_at:info_at + 4] == b"Qvex" and struct.unpack_from("<III", data, info_at + 4) == (16, 16, 0x80000009),
          "image_info_block at _head + image_info_offset")
    marker = data.find(struct.pack("<I", 0x5A5AAA55), 0x4000, head)
    check(marker > 0 and all(b == 0 for b in data[marker + 4:head]), "setup_end_marker ends the setup image")

    # PE view.
    pe = pefile.PE(data=data)
    check(pe.FILE_HEADER.Machine == 0x8664 and pe.OPTIONAL_HEADER.Magic == 0x20B, "PE32+ for x86-64")
    check(pe.OPTIONAL_HEADER.Subsystem == 10, "EFI application")
    check(pe.OPTIONAL_HEADER.DllCharacteristics == 0x100, "DllCharacteristics 0x100")
    check(pe.OPTIONAL_HEADER.NumberOfRvaAndSizes == 6 and
          all(d.VirtualAddress == 0 and d.Size == 0 for d in pe.OPTIONAL_HEADER.DATA_DIRECTORY),
          "six empty data directories")
    sections = {s.Name.rstrip(b"\0").decode(): s for s in pe.sections}
    check(list(sections) == [".setup", ".compat", ".text", ".data"], "exactly the four sections")
    data_start = sections[".data"].VirtualAddress
    expected = {
        ".setup": (0x1000, 0x3000, 0x3000, 0x42000040),
        ".compat": (0x4000, head - 0x4000, head - 0x4000, 0x42000040),
        ".text": (head, data_start - head, data_start - head, 0x60000020),
    }
    for name, (va, vsize, rsize, flags) in expected.items():
        s = sections[name]
        check((s.VirtualAddress, s.Misc_VirtualSize, s.SizeOfRawData, s.PointerToRawData, s.Characteristics)
              == (va, vsize, rsize, va, flags), "section %s" % name)
    d = sections[".data"]
    check(d.PointerToRawData == d.VirtualAddress and d.PointerToRawData + d.SizeOfRawData == len(data)
          and d.Characteristics == 0xC0000040 and d.Misc_VirtualSize > d.SizeOfRawData, "section .data")
    check(pe.OPTIONAL_HEADER.SizeOfImage == d.VirtualAddress + d.Misc_VirtualSize, "SizeOfImage = end of .data")
    check(pe.OPTIONAL_HEADER.BaseOfCode == head and pe.OPTIONAL_HEADER.SizeOfCode == data_start - head,
          "BaseOfCode and SizeOfCode")
    entry = pe.OPTIONAL_HEADER.AddressOfEntryPoint
    check(head <= entry < data_start, "AddressOfEntryPoint inside .text")
    # 32-bit firmware reads one i386 entry, then the end of the table.
    check(struct.unpack_from("<BBH", data, 0x4000) == (1, 8, 0x14C) and head <= u32(data, 0x4004) < data_start
          and data[0x4008] == 0, "one compat_entry_table entry into .text")

    objdump = subprocess.run(["objdump", "-x", image_path], capture_output=True, text=True)
    check(objdump.returncode == 0 and "pei-x86-64" in objdump.stdout, "objdump -x reads it as pei-x86-64")

    # The payload frame decodes, with the zstd tool, to the unpacked size:
    # the kernel ELF, then the relocation lists.
    start = head + u32(data, 0x248)
    length = u32(data, 0x24C)
    check(length == info["kernel_payload_length"], "payload_byte_length matches the payload builder")
    payload = data[start:start + length]
    check(payload[:4] == b"\x28\xb5\x2f\xfd" and payload[4] == 0x04 and payload[5] == 0x88,
          "one zstd frame: checksum, no content size, window 2^27")
    check(u32(payload, length - 4) == info["kernel_unpacked_size"], "size trailer = kernel_unpacked_size")
    with tempfile.NamedTemporaryFile(suffix=".zst") as frame:
        frame.write(payload[:-4])
        frame.flush()
        decoded = subprocess.run(["zstd", "-d", "-c", "-q", "--long=27", frame.name], capture_output=True)
    unpacked = decoded.stdout
    check(decoded.returncode == 0 and len(unpacked) == info["kernel_unpacked_size"], "zstd decodes to kernel_unpacked_size")
    kernel = open(kernel_path, "rb").read()
    elf_length = struct.unpack_from("<Q", kernel, 0x28)[0] + struct.unpack_from("<HH", kernel, 0x3A)[0] * struct.unpack_from("<H", kernel, 0x3C)[0]
    check(unpacked[:elf_length] == kernel[:elf_length], "unpacked data begins with the kernel ELF")
    # Read the three lists downward from the end: they must fill exactly the
    # bytes behind the ELF.
    position, zeros = len(unpacked) - 4, 0
    while zeros < 3 and position >= elf_length:
        if u32(unpacked, position) == 0:
            zeros += 1
        position -= 4
    check(zeros == 3 and position + 4 == elf_length, "unpacked data ends with the three relocation lists")
    span = u32(data, 0x260)
    memory_span = pe.OPTIONAL_HEADER.SizeOfImage - head
    check(span == memory_span or span >= 2 * memory_span, "inplace_unpack_span = image_memory_span or >= twice it")

    print("image checks: %s" % ("all passed" if not failures else "%d failed" % len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
