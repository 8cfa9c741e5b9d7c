#!/usr/bin/python3
"""Boot cost of bootimage in instructions, counted under QEMU with
-icount shift=0, where the guest's time-stamp counter advances by exactly one
per executed instruction. The test loader reads the counter last before it
jumps to boot_entry_32 and prints it on COM2 (with what printing that line
costs); the test kernel reads it first thing at its entry and reports
`entry_tsc`. So

    boot instructions = entry_tsc - tsc_final - tsc_line_cost

counts the image from its entry to the kernel's entry (plus the loader's
few-instruction jump). Beside it, the instructions the distribution's libzstd
spends decoding the same payload frame on the host (valgrind's callgrind,
collecting inside ZSTD_decompressDCtx only), their ratio, and
inplace_unpack_span / max(kernel_unpacked_size, kernel_footprint_size).

  boot_cost.py --build BUILD            the image of BUILD (default test kernel)
  boot_cost.py --build BUILD --large    also a bootimage carrying the 40 MiB
                                        benchmark kernel, built in BUILD/boot-cost-large
  boot_cost.py --build BUILD --efi      also the EFI stub road on OVMF x64 (-kernel):
                                        from the PE entry to the kernel's entry, counted
                                        with BUILD/entry_counter/bootimage (the image whose
                                        PE entry reports the counter on QEMU's debug port
                                        0xe9: stub: tsc_entry, tsc_line_cost, tsc_final),
                                        beside the boot-protocol road's figure and their ratio
Not a test: it reports numbers. A benchmark figure, not a time."""

import argparse
import os
import re
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
RUNNER = os.path.join(HERE, "boot_bootimage.py")
PYTHON = "/usr/bin/python3"
ROOT = os.path.dirname(os.path.dirname(HERE))

HOST_DECODER = r"""
#include <stdio.h>
#include <stdlib.h>
#include <zstd.h>
int main(int argc, char** argv) {
  FILE* f = fopen(argv[1], "rb");
  fseek(f, 0, SEEK_END);
  long n = ftell(f);
  fseek(f, 0, SEEK_SET);
  void* in = malloc(n);
  if (fread(in, 1, n, f) != (size_t)n) return 2;
  size_t capacity = strtoul(argv[2], 0, 0);
  void* out = malloc(capacity);
  ZSTD_DCtx* context = ZSTD_createDCtx();
  size_t r = ZSTD_decompressDCtx(context, out, capacity, in, n);
  if (ZSTD_isError(r)) { fprintf(stderr, "%s\n", ZSTD_getErrorName(r)); return 1; }
  printf("%zu\n", r);
  return 0;
}
"""


def read_info(path):
    values = {}
    for line in open(path):
        key, _, value = line.strip().partition("=")
        if value:
            values[key] = int(value, 0)
    return values


def guest_count(build, image, loader, cmdline, timeout):
    command = [PYTHON, RUNNER, "--build", build, "--image", image, "--road", "loader", "--loader", loader,
               "--entry", "32", "--head", "0x100000", "--cmdline", cmdline, "--timeout", str(timeout),
               "--qemu-option=-icount", "--qemu-option=shift=0"]
    result = subprocess.run(command, capture_output=True, text=True)
    out = result.stdout

    def number(pattern):
        match = re.search(pattern, out, re.M)
        if not match:
            sys.exit("boot run gave no %r:\n%s%s" % (pattern, out, result.stderr))
        return int(match.group(1), 16)

    if result.returncode != 0:
        sys.exit("boot run failed:\n" + out + result.stderr)
    entry = number(r"^info entry_tsc: (0x[0-9a-f]+)")
    final = number(r"^loader: tsc_final (0x[0-9a-f]+)")
    line_cost = number(r"^loader: tsc_line_cost (0x[0-9a-f]+)")
    return entry - final - line_cost


def host_count(payload_path, unpacked_size, workdir):
    """Instructions inside ZSTD_decompressDCtx for the payload's frame, or None."""
    if not os.path.exists("/usr/bin/valgrind"):
        return None
    payload = open(payload_path, "rb").read()
    frame = os.path.join(workdir, "frame.zst")
    open(frame, "wb").write(payload[:-4])  # without the u32 size trailer
    source = os.path.join(workdir, "decode.c")
    program = os.path.join(workdir, "decode")
    open(source, "w").write(HOST_DECODER)
    subprocess.run(["cc", "-O2", source, "-o", program, "-lzstd"], check=True)
    out_file = os.path.join(workdir, "callgrind.out")
    subprocess.run(["valgrind", "--tool=callgrind", "--toggle-collect=ZSTD_decompressDCtx",
                    "--callgrind-out-file=" + out_file, program, frame, str(unpacked_size)],
                   check=True, capture_output=True)
    for line in open(out_file):
        if line.startswith("summary:") or line.startswith("totals:"):
            return int(line.split()[1])
    return None


def report(name, build, image, loader, cmdline, timeout, runs):
    info = read_info(os.path.join(build, "generated", "payload.info"))
    header = open(image, "rb").read(0x270)
    span = struct.unpack_from("<I", header, 0x260)[0]
    counts = [guest_count(build, image, loader, cmdline, timeout) for _ in range(runs)]
    with tempfile.TemporaryDirectory() as workdir:
        host = host_count(os.path.join(build, "generated", "payload.bin"), info["kernel_unpacked_size"], workdir)
    print("%s: payload %d bytes, unpacked %d bytes" % (name, info["kernel_payload_length"], info["kernel_unpacked_size"]))
    print("  boot instructions, image entry to kernel entry: %s" % ", ".join(str(c) for c in counts))
    if host:
        print("  host libzstd decode of the same frame (callgrind, ZSTD_decompressDCtx): %d instructions" % host)
        print("  ratio boot / host decode: %.2f" % (counts[0] / host))
    needed = max(info["kernel_unpacked_size"], info["kernel_footprint_size"])
    print("  inplace_unpack_span / max(kernel_unpacked_size, kernel_footprint_size) = %#x / %#x = %.3f"
          % (span, needed, span / needed))


EFI_COUNTER_PORT = 0xe9


def efi_guest_count(build, cmdline, timeout):
    """Instructions from firmware_image_entry to the kernel's entry, OVMF x64
    starting the entry-counter image through its -kernel road: the kernel's
    entry_tsc - tsc_final - tsc_line_cost, the stub's counter report left out."""
    subprocess.run(["ninja", "-C", build, "bootimage_entry_counter"], check=True, stdout=subprocess.DEVNULL)
    with tempfile.TemporaryDirectory() as workdir:
        counter_log = os.path.join(workdir, "entry_counter.log")
        command = [PYTHON, RUNNER, "--build", build, "--image", os.path.join(build, "entry_counter", "bootimage"),
                   "--road", "ovmf-x64-kernel", "--cmdline", cmdline, "--timeout", str(timeout),
                   "--qemu-option=-icount", "--qemu-option=shift=0",
                   "--qemu-option=-chardev", "--qemu-option=file,id=entry_counter,path=" + counter_log,
                   "--qemu-option=-device", "--qemu-option=isa-debugcon,iobase=%#x,chardev=entry_counter" % EFI_COUNTER_PORT]
        result = subprocess.run(command, capture_output=True, text=True)
        counter = open(counter_log).read() if os.path.exists(counter_log) else ""
    if result.returncode != 0:
        sys.exit("EFI boot run failed:\n" + result.stdout + result.stderr)
    values = {}
    for name, text in (("entry_tsc", result.stdout), ("tsc_final", counter), ("tsc_line_cost", counter)):
        match = re.search(r"(?:info |stub: )%s:? (0x[0-9a-f]+)" % name, text)
        if not match:
            sys.exit("EFI boot run gave no %s:\n%s%s" % (name, result.stdout, counter))
        values[name] = int(match.group(1), 16)
    return values["entry_tsc"] - values["tsc_final"] - values["tsc_line_cost"]


def efi_report(build, loader, cmdline, timeout, runs):
    """The EFI stub road's count beside the boot-protocol road's, same image
    and kernel, same command line."""
    protocol = [guest_count(build, os.path.join(build, "bootimage"), loader, cmdline, timeout) for _ in range(runs)]
    efi = [efi_guest_count(build, cmdline, timeout) for _ in range(runs)]
    print("EFI stub road, OVMF x64 -kernel, PE entry to kernel entry: %s" % ", ".join(str(c) for c in efi))
    print("boot-protocol road, test loader, boot_entry_32 to kernel entry: %s" % ", ".join(str(c) for c in protocol))
    print("  ratio EFI / boot-protocol: %.3f" % (efi[0] / protocol[0]))


def large_build(build):
    """A bootimage carrying the benchmark kernel (tests/benchmarks), in its own folder."""
    subprocess.run(["ninja", "-C", build, "benchmark_kernel"], check=True)
    kernel = os.path.join(build, "tests", "benchmarks", "benchmark_kernel.elf")
    side = os.path.join(build, "boot-cost-large")
    subprocess.run(["cmake", "-S", ROOT, "-B", side, "-G", "Ninja", "-DBOOTIMAGE_KERNEL_ELF=" + kernel],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["ninja", "-C", side, "bootimage"], check=True, stdout=subprocess.DEVNULL)
    return side


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True)
    parser.add_argument("--loader", help="test loader ELF (default <build>/tests/loader/test_loader.elf)")
    parser.add_argument("--cmdline", default="nokaslr earlyprintk=serial,ttyS0,115200")
    parser.add_argument("--large", action="store_true", help="also the 40 MiB benchmark kernel")
    parser.add_argument("--efi", action="store_true",
                        help="also the EFI stub road (OVMF x64 -kernel) for the image of BUILD")
    parser.add_argument("--runs", type=int, default=2, help="boots per image (the count is deterministic)")
    parser.add_argument("--timeout", type=float, default=900)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    loader = args.loader or os.path.join(build, "tests", "loader", "test_loader.elf")
    report("default test kernel", build, os.path.join(build, "bootimage"), loader, args.cmdline, args.timeout, args.runs)
    if args.efi:
        efi_report(build, loader, args.cmdline, args.timeout, args.runs)
    if args.large:
        side = large_build(build)
        report("benchmark kernel", side, os.path.join(side, "bootimage"), loader, args.cmdline, args.timeout, args.runs)
    return 0


if __name__ == "__main__":
    sys.exit(main())
