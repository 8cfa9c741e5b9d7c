#!/usr/bin/python3
"""Checks a built bootimage with tools that know nothing of how it was made:
pefile for the PE view, zlib's CRC-32, objdump, nm for the linked image's
symbols, and the zstd command-line tool for the payload.
Usage: check_image.py BOOTIMAGE PAYLOAD_INFO KERNEL_ELF IMAGE_ELF"""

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


def u64(data, off):
    return struct.unpack_from("<Q", data, off)[0]


def elf_symbols(path):
    listing = subprocess.run(["nm", path], capture_output=True, text=True, check=True).stdout
    symbols = {}
    for line in listing.splitlines():
        fields = line.split()
        if len(fields) == 3:
            symbols[fields[2]] = int(fields[0], 16)
    return symbols


def disassembly(path):
    """Each function's instructions as (raw bytes, text), by objdump."""
    listing = subprocess.run(["objdump", "-d", "-w", path], capture_output=True, text=True, check=True).stdout
    functions, current = {}, None
    for line in listing.splitlines():
        if line.endswith(">:") and " <" in line:
            current = functions.setdefault(line.split(" <", 1)[1][:-2], [])
        elif current is not None and line.startswith(" ") and line.count("\t") >= 2:
            _, raw, text = line.split("\t", 2)
            current.append((raw.strip(), text.strip()))
    return functions


def symbol_of_either(symbols, *names):
    for name in names:
        if name in symbols:
            return symbols[name]
    return None


def main():
    image_path, info_path, kernel_path, image_elf_path = sys.argv[1:5]
    symbols = elf_symbols(image_elf_path)
    data = open(image_path, "rb").read()
    info = {}
    for line in open(info_path):
        if "=" in line:
            key, value = line.strip().split("=", 1)
            info[key] = int(value, 0)

    # The CRC trailer makes the standard CRC-32 of the whole file all ones.
    check(zlib.crc32(data) == 0xFFFFFFFF, "CRC-32 of the whole file is 0xffffffff")
    check(data[0:2] == b"MZ" and u32(data, 0x38) == 0x818223CD and u32(data, 0x3C) == 0x40, "MZ header")
    check(all(b == 0 for b in data[2:0x38]), "MZ header zero from 0x2 to 0x37 (no DOS program)")
    check(data[0x40:0x44] == b"PE\0\0", "PE signature at 0x40")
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
    # The image's own values, and 0 in every field a loader fills or that
    # this system leaves unused.
    fixed = {
        0x1F2: (2, 1), 0x1F8: (2, 0), 0x1FA: (2, 0xFFFF), 0x1FC: (2, 0), 0x208: (4, 0), 0x20C: (2, 0x1000),
        0x210: (1, 0), 0x211: (1, 0x01), 0x212: (2, 0x8000), 0x214: (4, 0x100000), 0x218: (4, 0), 0x21C: (4, 0),
        0x220: (4, 0), 0x224: (2, 0x5C00), 0x226: (1, 0), 0x227: (1, 0), 0x228: (4, 0), 0x22C: (4, 0x7FFFFFFF),
        0x230: (4, 0x200000), 0x234: (1, 1), 0x235: (1, 0x15), 0x236: (2, 0x7F), 0x238: (4, 0x7FF),
        0x23C: (4, 0), 0x240: (8, 0), 0x250: (8, 0), 0x258: (8, 0x1000000),
    }
    readers = {1: u8, 2: u16, 4: u32, 8: u64}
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

    # The handover entries: the 32-bit one at _head + efi_handover_entry_offset,
    # the 64-bit one 0x200 further, by the image's own symbols.
    handover = head + u32(data, 0x264)
    check(handover == symbol_of_either(symbols, "efi_handover_entry_32", "handover_entry_32"),
          "_head + efi_handover_entry_offset is the 32-bit handover entry")
    check(handover + 0x200 == symbol_of_either(symbols, "efi_handover_entry_64", "handover_entry_64"),
          "_head + efi_handover_entry_offset + 0x200 is the 64-bit handover entry")
    check(symbols.get("_head") == head and symbols.get("boot_entry_64") == head + 0x200,
          "the boot-protocol entries at _head and _head + 0x200")

    # PE view.
    pe = pefile.PE(data=data)
    check(pe.FILE_HEADER.Machine == 0x8664 and pe.OPTIONAL_HEADER.Magic == 0x20B, "PE32+ for x86-64")
    coff = pe.FILE_HEADER
    check((coff.NumberOfSections, coff.TimeDateStamp, coff.PointerToSymbolTable, coff.NumberOfSymbols,
           coff.SizeOfOptionalHeader, coff.Characteristics) == (4, 0, 0, 1, 0xA0, 0x0206),
          "COFF header: 4 sections, time stamp 0, no symbol table, 1 symbol, 0xa0 optional header, 0x206")
    optional = pe.OPTIONAL_HEADER
    check((optional.MajorLinkerVersion, optional.MinorLinkerVersion) == (2, 0x14), "linker version 2.0x14")
    check((optional.MajorImageVersion, optional.MinorImageVersion) == (3, 0), "image version 3.0")
    check((optional.MajorOperatingSystemVersion, optional.MinorOperatingSystemVersion,
           optional.MajorSubsystemVersion, optional.MinorSubsystemVersion) == (0, 0, 0, 0),
          "operating system and subsystem versions 0")
    check(optional.SizeOfHeaders == 0x1000, "SizeOfHeaders 0x1000")
    check((optional.SectionAlignment, optional.FileAlignment) == (0x1000, 0x200),
          "section alignment 0x1000, file alignment 0x200")
    check((optional.ImageBase, optional.SizeOfUninitializedData, optional.CheckSum, optional.Reserved1,
           optional.SizeOfStackReserve, optional.SizeOfStackCommit, optional.SizeOfHeapReserve,
           optional.SizeOfHeapCommit, optional.LoaderFlags) == (0,) * 9,
          "ImageBase, SizeOfUninitializedData, CheckSum, stack and heap sizes, LoaderFlags 0")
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
    check(optional.SizeOfInitializedData == d.Misc_VirtualSize, "SizeOfInitializedData = virtual size of .data")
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
    # The copy ends at output + span; from relocated_entry's page on it holds
    # what the kernel proper is entered on, which must lie above what the
    # kernel clears.
    handoff_page = (symbols["relocated_entry"] - head) & ~0xFFF
    check(span - memory_span + handoff_page >= info["kernel_footprint_size"],
          "the hand-off pages of the copy lie at or above output + kernel_footprint_size")

    # What SEV start-up learns before the image copies itself must travel
    # with the copy, not lie in the zero-filled data cleared after it.
    for name in ("guest_encryption_status", "memory_encryption_mask", "negotiated_ghcb_version", "guest_vmpl",
                 "svsm_calling_area", "svsm_calling_area_address", "cpuid_page_copy", "snp_cpuid_std_max",
                 "snp_cpuid_hyp_max", "snp_cpuid_ext_max", "cc_blob_address"):
        check(name in symbols and symbols["_data"] <= symbols[name] < symbols["zero_filled_data"],
              "%s lies in the copied data" % name)

    # The #VC path in the image: the vector-29 stubs call their handlers,
    # the GHCB exchanges reach VMGEXIT, and the machine interface's port
    # I/O, CPUID and RDTSC are the encodings the host tests' simulated #VC
    # hands the handlers.
    code = disassembly(image_elf_path)
    for stub, handler in (("vc_entry_stub_early", "vc_cpuid_msr_protocol"), ("vc_entry_stub_ghcb", "vc_emulate_with_ghcb")):
        check(any("call" in text and "<%s>" % handler in text for _, text in code.get(stub, [])),
              "%s calls %s" % (stub, handler))
    check(any(raw == "f3 0f 01 d9" for raw, _ in code.get("machine_vmgexit", [])), "machine_vmgexit holds VMGEXIT (f3 0f 01 d9)")
    for caller in ("ghcb_exit_call", "ghcb_msr_cpuid", "ghcb_msr_terminate"):
        check(any("call" in text and "<machine_vmgexit>" in text for _, text in code.get(caller, [])),
              "%s executes VMGEXIT" % caller)
    for function, raw_bytes in (("machine_inb", "ec"), ("machine_outb", "ee"), ("machine_outw", "66 ef"),
                                ("machine_cpuid", "0f a2"), ("machine_read_tsc", "0f 31")):
        check(any(raw == raw_bytes for raw, _ in code.get(function, [])), "%s executes %s" % (function, raw_bytes))

    print("image checks: %s" % ("all passed" if not failures else "%d failed" % len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
