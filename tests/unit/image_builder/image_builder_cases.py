#!/usr/bin/python3
"""Runs image-builder on synthetic inputs: a flat image with the fixed header
values it checks, an ELF whose symbol table gives the positions (absolute
symbols linked with --defsym) and a payload info file. The good layout must
be accepted; each bad one must fail with its rule named and write nothing.

usage: image_builder_cases.py IMAGE_BUILDER CC LD WORKDIR"""

import os
import struct
import subprocess
import sys

# Positions of a small image with _head at 0x5000.
GOOD = {
    "_head": 0x5000, "setup_image_end": 0x4800, "setup_end_marker": 0x47FC, "compat_entry_table": 0x4000,
    "build_banner": 0x300, "boot_entry_32": 0x5000, "boot_entry_64": 0x5200, "kernel_payload_start": 0x5400,
    "kernel_payload_end": 0x5500, "relocated_entry": 0x5600, "image_info": 0x6800,
    "firmware_image_entry": 0x6400, "firmware_image_entry_32": 0x6600,
    # Both names the handover entries have had.
    "efi_handover_entry_32": 0x6000, "efi_handover_entry_64": 0x6200,
    "handover_entry_32": 0x6000, "handover_entry_64": 0x6200,
    "_data": 0x7000, "_data_file_end": 0x7200, "_image_memory_end": 0x9000,
}

# The same image with _head below the .compat table; the file reaches past it.
HEAD_LOW = dict(GOOD, **{
    "_head": 0x1000, "setup_image_end": 0x1000, "setup_end_marker": 0xFFC, "boot_entry_32": 0x1000,
    "boot_entry_64": 0x1200, "kernel_payload_start": 0x1400, "kernel_payload_end": 0x1500,
    "relocated_entry": 0x1600, "efi_handover_entry_32": 0x1800, "efi_handover_entry_64": 0x1A00,
    "handover_entry_32": 0x1800, "handover_entry_64": 0x1A00, "firmware_image_entry": 0x1C00,
    "firmware_image_entry_32": 0x1D00, "image_info": 0x1E00,
    "_data": 0x5000, "_data_file_end": 0x5200, "_image_memory_end": 0x6000,
})
# ... and a file that ends before the .compat table.
HEAD_LOW_SHORT = dict(HEAD_LOW, **{"_data": 0x2000, "_data_file_end": 0x2200, "_image_memory_end": 0x3000})

INFO = {"kernel_unpacked_size": "0x1000", "kernel_payload_length": "0x100", "kernel_footprint_size": "0x1000",
        "decompression_margin": "0x100"}

# name, positions, info changes, expected texts (None: accepted).
CASES = [
    ("good layout", GOOD, {}, None),
    ("_head below the .compat table", HEAD_LOW, {}, ["layout rule broken: _head lies above the .compat table"]),
    (".compat table past the end of the file", HEAD_LOW_SHORT, {},
     ["layout rule broken: the .compat table lies inside the file"]),
    ("footprint past the kernel mapping area", GOOD, {"kernel_footprint_size": "0x3f000001"},
     ["kernel too large for the kernel mapping area", "footprint 0x3f000001 bytes"]),
    ("unpacked data past the kernel mapping area", GOOD, {"kernel_unpacked_size": "0x3f200000"},
     ["kernel too large for the kernel mapping area", "unpacked data 0x3f200000 bytes"]),
    ("info value not a number", GOOD, {"kernel_unpacked_size": "0xzz"},
     ['kernel_unpacked_size has the value "0xzz", not a number']),
    ("info value with trailing text", GOOD, {"decompression_margin": "0x100k"},
     ['decompression_margin has the value "0x100k", not a number']),
    ("info value negative", GOOD, {"kernel_footprint_size": "-1"},
     ['kernel_footprint_size has the value "-1", not a number']),
    ("info value empty", GOOD, {"kernel_payload_length": ""}, ['kernel_payload_length has the value "", not a number']),
    ("info value too large", GOOD, {"kernel_payload_length": "0x10000000000000000"},
     ['kernel_payload_length has the value "0x10000000000000000", not a number']),
]


def flat_image(positions):
    data = bytearray(positions["_data_file_end"])
    data[0x1FE:0x200] = struct.pack("<H", 0xAA55)
    data[0x202:0x206] = b"HdrS"
    data[0x206:0x208] = struct.pack("<H", 0x020F)
    compat = positions["compat_entry_table"]
    if compat + 9 <= len(data):
        data[compat:compat + 4] = bytes([1, 8, 0x4C, 0x01])
    return bytes(data)


def main():
    builder, cc, ld, workdir = sys.argv[1:5]
    os.makedirs(workdir, exist_ok=True)
    empty_source = os.path.join(workdir, "empty.s")
    empty_object = os.path.join(workdir, "empty.o")
    open(empty_source, "w").write("\t.section .note.GNU-stack,\"\",@progbits\n")
    subprocess.run([cc, "-c", "-o", empty_object, empty_source], check=True)

    failures = 0
    for index, (name, positions, info_changes, expected) in enumerate(CASES):
        base = os.path.join(workdir, "case%d" % index)
        elf, raw, info, out = base + ".elf", base + ".raw", base + ".info", base + ".out"
        for path in (out,):
            if os.path.exists(path):
                os.remove(path)
        subprocess.run([ld, "-o", elf, "-e", "0", empty_object] +
                       ["--defsym=%s=0x%x" % (k, v) for k, v in positions.items()], check=True)
        open(raw, "wb").write(flat_image(positions))
        facts = dict(INFO, **info_changes)
        open(info, "w").write("".join("%s=%s\n" % item for item in facts.items()))
        run = subprocess.run([builder, "--raw", raw, "--elf", elf, "--payload-info", info, "--out", out],
                             capture_output=True, text=True)
        report = run.stdout + run.stderr
        if expected is None:
            ok = run.returncode == 0 and os.path.getsize(out) == len(flat_image(positions))
        else:
            ok = run.returncode == 1 and all(text in report for text in expected) and not os.path.exists(out)
        print("case %s: %s" % (name, "pass" if ok else "FAIL (exit %d) %s" % (run.returncode, report.strip())))
        failures += not ok
    print("image-builder cases: %s" % ("all passed" if not failures else "%d failed" % failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
