#!/usr/bin/python3
"""Boot cost of bootimage in instructions, counted under QEMU (-icount
shift=0) through the test loader, beside the instructions the distribution's
libzstd spends decoding the same payload frame on the host.

For each kernel and each CPU model (named; by default one with BMI2, "max",
and one without, "qemu64") it boots once with "nokaslr", so the placement is
fixed (output 0x1000000, virtual base 0xffffffff81000000, no relocation),
and with --random once more without it, printing the placement it got. Every
boot runs with tests/boot/phase_count_plugin.so, which counts the image's
instructions from boot_entry_32 to its jump into the kernel by phase:
relocation copy, zero-filled clear, table pool, page faults, decode,
placement, relocation, and the rest; and how many of them ran in zstd's BMI2
code (the path the library chose from CPUID). The loader's time-stamp lines
give the same count a second way: under -icount shift=0 the guest's TSC
advances by one per instruction, so entry_tsc - tsc_final - tsc_line_cost
counts the image plus the loader's jump and the kernel's first instructions.

The reference is the host libzstd decode (valgrind's callgrind, collecting
inside ZSTD_decompressDCtx only). QEMU, -icount and callgrind all count a
REP string instruction once per iteration; both sides are also given with
each REP instruction counted once (the C library's large fills are REP
STOSB, counted per byte).

  boot_cost.py --build BUILD [--large] [--cpu MODEL ...] [--random] [--entry 64] [--efi]

Entered at 32 bits (as GRUB does), the image keeps the tables it built for
0-4 GiB and takes no page fault; at 64 bits it maps the output on demand.
With "nokaslr" the payload lies inside the output (zstd decodes in place);
the reference decodes between two separate buffers.

--large adds the 46 MiB benchmark kernel (BUILD/large_kernel, built by the
bootimage_large_kernel target). The goal for that kernel on a BMI2 model:
boot instructions at most 1.05x the reference. --efi also counts the EFI stub road: OVMF x64 starts BUILD/entry_counter/
bootimage (its PE entry reports the counter on QEMU's debug port 0xe9), from
the PE entry to the kernel's entry, beside the boot-protocol road. Not a test:
it reports numbers, from instruction counts, not times."""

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
KERNEL_LINK_BASE = 0x1000000
GOAL = 1.05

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

BMI_MNEMONIC = re.compile(r"^(?:shlx|shrx|sarx|bzhi|rorx|mulx|pdep|pext|andn|bextr|blsi|blsmsk|blsr)\b")

PHASES = ("relocation copy", "zero-filled clear", "table pool", "page faults", "decode", "placement",
          "relocation", "rest")


def read_info(path):
    values = {}
    for line in open(path):
        key, _, value = line.strip().partition("=")
        if value:
            values[key] = int(value, 0)
    return values


# ---- the image's code ------------------------------------------------------------

def disassemble(elf):
    """{function name: [(address, instruction text)]} from the linked image."""
    listing = subprocess.run(["objdump", "-d", "-w", "--no-show-raw-insn", elf], check=True,
                             capture_output=True, text=True).stdout
    functions, current = {}, None
    for line in listing.splitlines():
        label = re.match(r"^([0-9a-f]+) <(.+)>:$", line)
        if label:
            current = functions.setdefault(label.group(2), [])
            continue
        insn = re.match(r"^\s*([0-9a-f]+):\t(.*)$", line)
        if insn and current is not None:
            current.append((int(insn.group(1), 16), re.sub(r"\s+", " ", insn.group(2).strip())))
    return functions


def symbol_values(elf):
    values = {}
    for line in subprocess.run(["nm", elf], check=True, capture_output=True, text=True).stdout.splitlines():
        fields = line.split()
        if len(fields) == 3:
            values[fields[2]] = int(fields[0], 16)
    return values


def function(functions, pattern):
    names = [name for name in functions if re.search(pattern, name)]
    if len(names) != 1:
        sys.exit("boot_cost: %d functions match %r in the image: %s" % (len(names), pattern, names))
    return functions[names[0]]


def call_windows(functions, caller, callee):
    """[call, return address) of every call from caller to callee."""
    insns = function(functions, caller)
    windows = [(address, insns[i + 1][0]) for i, (address, text) in enumerate(insns[:-1])
               if re.match(r"call \S+ <[^>]*%s[^>]*>$" % callee, text)]
    if not windows:
        sys.exit("boot_cost: no call from %s to %s in the image" % (caller, callee))
    return windows


def instruction_window(functions, name, mnemonic):
    """[instruction, next instruction) of the one instruction starting with mnemonic."""
    insns = function(functions, name)
    found = [(address, insns[i + 1][0]) for i, (address, text) in enumerate(insns[:-1]) if text.startswith(mnemonic)]
    if len(found) != 1:
        sys.exit("boot_cost: %d '%s' instructions in %s" % (len(found), mnemonic, name))
    return found[0]


def plugin_arguments(elf, image, head, entry, out_path):
    """The plugin's markers at the addresses this boot runs them: before the
    relocation copy from head, after it from the copy's _head."""
    functions = disassemble(elf)
    symbols = symbol_values(elf)
    header = open(image, "rb").read(0x270)
    load_alignment = struct.unpack_from("<I", header, 0x230)[0]
    span = struct.unpack_from("<I", header, 0x260)[0]
    output = max((head + load_alignment - 1) // load_alignment * load_alignment, KERNEL_LINK_BASE)
    copy_head = output + span - symbols["image_memory_span"]

    def at(base, address):
        return base + address - symbols["_head"]

    words = ["out=" + out_path, "start=%#x" % at(head, symbols["boot_entry_" + entry])]
    jumps = [address for address, text in function(functions, r"^relocated_entry$") if text.startswith("jmp *")]
    if len(jumps) != 1:
        sys.exit("boot_cost: relocated_entry has %d indirect jumps, not its one into the kernel" % len(jumps))
    words.append("stop=%#x" % at(copy_head, jumps[0]))

    def phase(name, window, base, key="phase"):
        words.append("%s=%s:%#x:%#x" % (key, name.replace(" ", "_"), at(base, window[0]), at(base, window[1])))

    phase("relocation copy", instruction_window(functions, r"^boot_entry_64$", "rep movs"), head)
    phase("zero-filled clear", instruction_window(functions, r"^relocated_entry$", "rep stos"), copy_head)
    for window in call_windows(functions, r"^construct_boot_page_tables$", "memset"):
        phase("table pool", window, copy_head)
    stub = function(functions, r"^page_fault_entry_stub$")
    returns = [address for address, text in stub if text.startswith("iretq")]
    phase("page faults", (stub[0][0], returns[-1]), copy_head, "phase_through")
    view = r"unpack_payload_view"
    for name, callee in (("decode", "zstd_glue_decompress"), ("placement", "place_segments"),
                         ("relocation", "apply_relocations")):
        for window in call_windows(functions, view, callee):
            phase(name, window, copy_head)
    # zstd's BMI2 path: the functions that hold BMI1/BMI2 instructions, and
    # among them its Huffman assembly.
    for name, insns in functions.items():
        if any(BMI_MNEMONIC.match(text) for _, text in insns):
            region = "huffman_assembly" if name.endswith("_fast_asm_loop") else "bmi2_code"
            words.append("region=%s:%#x:%#x" % (region, at(copy_head, insns[0][0]), at(copy_head, insns[-1][0] + 1)))
    return words, output, copy_head


# ---- counting ------------------------------------------------------------------

def read_counts(path):
    counts = {"phases": {}, "regions": {}}
    for line in open(path):
        fields = line.split()
        if fields[0] == "total":
            counts["total"], counts["repeats"] = int(fields[1]), int(fields[2])
        elif fields[0] == "phase":
            counts["phases"][fields[1].replace("_", " ")] = (int(fields[2]), int(fields[3]))
        elif fields[0] == "region":
            counts["regions"][fields[1]] = int(fields[2])
        elif fields[0] == "open_phases":
            counts["open"] = int(fields[1])
    return counts


def boot(args, build, image, elf, cpu, cmdline, plugin, workdir):
    """One boot under -icount with the plugin: (counts, TSC count, info values)."""
    out_path = os.path.join(workdir, "counts-%s.txt" % re.sub(r"\W", "_", cpu + cmdline))
    if os.path.exists(out_path):
        os.remove(out_path)
    words, _, _ = plugin_arguments(elf, image, args.head, args.entry, out_path)
    command = [PYTHON, RUNNER, "--build", build, "--image", image, "--road", "loader", "--loader", args.loader,
               "--entry", args.entry, "--head", hex(args.head), "--cpu", cpu, "--memory", "1G", "--cmdline", cmdline,
               "--timeout", str(args.timeout), "--qemu-option=-icount", "--qemu-option=shift=0",
               "--qemu-option=-plugin", "--qemu-option=" + ",".join([plugin] + words)]
    result = subprocess.run(command, capture_output=True, text=True)
    out = result.stdout
    if result.returncode != 0 or not os.path.exists(out_path):
        sys.exit("boot_cost: boot on %s failed:\n%s%s" % (cpu, out[-4000:], result.stderr[-2000:]))

    def number(pattern):
        match = re.search(pattern, out, re.M)
        if not match:
            sys.exit("boot_cost: the boot gave no %r:\n%s" % (pattern, out[-4000:]))
        return int(match.group(1), 16)

    tsc = (number(r"^info entry_tsc: (0x[0-9a-f]+)") - number(r"^loader: tsc_final (0x[0-9a-f]+)")
           - number(r"^loader: tsc_line_cost (0x[0-9a-f]+)"))
    info = dict(re.findall(r"^info ([a-z0-9_]+): (.*?)\s*$", out, re.M))
    return read_counts(out_path), tsc, info


def host_reference(payload_path, unpacked_size, workdir):
    """(instructions inside ZSTD_decompressDCtx, of them REP iterations after
    each first), or None without valgrind."""
    if not os.path.exists("/usr/bin/valgrind"):
        return None
    frame = os.path.join(workdir, "frame.zst")
    open(frame, "wb").write(open(payload_path, "rb").read()[:-4])  # without the u32 size trailer
    source = os.path.join(workdir, "decode.c")
    program = os.path.join(workdir, "decode")
    open(source, "w").write(HOST_DECODER)
    subprocess.run(["cc", "-O2", source, "-o", program, "-lzstd"], check=True)
    out_file = os.path.join(workdir, "callgrind.out")
    subprocess.run(["valgrind", "--tool=callgrind", "--toggle-collect=ZSTD_decompressDCtx", "--dump-instr=yes",
                    "--collect-jumps=yes", "--compress-pos=no", "--compress-strings=no",
                    "--callgrind-out-file=" + out_file, program, frame, str(unpacked_size)],
                   check=True, capture_output=True)
    total, repeats, jump = None, 0, None
    for line in open(out_file):
        if line.startswith(("summary:", "totals:")):
            total = int(line.split()[1])
        # A jump line names its count and target; the next line is its
        # source. A REP instruction's further iterations jump to itself.
        match = re.match(r"^(?:jump=(\d+)|jcnd=(\d+)/\d+) (0x[0-9a-f]+)", line)
        if match:
            jump = (int(match.group(1) or match.group(2)), match.group(3))
            continue
        if jump and line.split()[:1] == [jump[1]]:
            repeats += jump[0]
        jump = None
    return (total, repeats) if total else None


# ---- the report ------------------------------------------------------------------

def ratio(a, b):
    return "%.3f" % (a / b) if b else "-"


def report_boot(cpu, cmdline, counts, tsc, info, reference):
    total, repeats = counts["total"], counts["repeats"]
    bmi2 = counts["regions"].get("bmi2_code", 0)
    assembly = counts["regions"].get("huffman_assembly", 0)
    print("  CPU model %s, command line \"%s\": placement physical_base=%s virtual_base=%s" %
          (cpu, cmdline, info.get("physical_base", "?"), info.get("virtual_base", "?")))
    print("    zstd path: %s (instructions run in functions with BMI1/BMI2 instructions: %d in C, %d in the "
          "Huffman assembly)" % ("BMI2" if bmi2 + assembly else "without BMI2", bmi2, assembly))
    print("    boot instructions, the entry to the jump into the kernel: %d (REP once: %d); "
          "by the TSC lines: %d" % (total, total - repeats, tsc))
    if counts.get("open"):
        print("    (%d phase windows still open at the jump: the breakdown is suspect)" % counts["open"])
    print("    %-18s %14s %8s %14s" % ("phase", "instructions", "share", "REP repeats"))
    for name in PHASES:
        count, phase_repeats = counts["phases"].get(name, (0, 0))
        print("    %-18s %14d %7.2f%% %14d" % (name, count, 100.0 * count / total, phase_repeats))
    if reference:
        ref_total, ref_repeats = reference
        decode = counts["phases"].get("decode", (0, 0))
        placement = counts["phases"].get("placement", (0, 0))
        print("    boot / reference: %s as counted, %s with REP once on both sides" %
              (ratio(total, ref_total), ratio(total - repeats, ref_total - ref_repeats)))
        print("    decode / reference: %s; decode + placement / reference: %s" %
              (ratio(decode[0], ref_total), ratio(decode[0] + placement[0], ref_total)))
    return total, bool(bmi2 + assembly)


def report(name, build, image_dir, args, plugin):
    image = os.path.join(image_dir, "bootimage")
    elf = os.path.join(image_dir, "elf", "bootimage.elf")
    info = read_info(os.path.join(image_dir, "generated", "payload.info"))
    span = struct.unpack_from("<I", open(image, "rb").read(0x270), 0x260)[0]
    with tempfile.TemporaryDirectory() as workdir:
        reference = host_reference(os.path.join(image_dir, "generated", "payload.bin"),
                                   info["kernel_unpacked_size"], workdir)
        print("%s: payload %d bytes, unpacked %d bytes" % (name, info["kernel_payload_length"],
                                                            info["kernel_unpacked_size"]))
        if reference:
            print("  reference, host libzstd decode of the same frame (callgrind, ZSTD_decompressDCtx): "
                  "%d instructions as counted, %d with REP once (%d REP iterations after the first)"
                  % (reference[0], reference[0] - reference[1], reference[1]))
        lines = ["nokaslr " + args.cmdline] + ([args.cmdline] if args.random else [])
        results = {}
        for cpu in args.cpu:
            for cmdline in lines:
                counts, tsc, boot_info = boot(args, build, image, elf, cpu, cmdline, plugin, workdir)
                results[(cpu, cmdline)] = report_boot(cpu, cmdline, counts, tsc, boot_info, reference)
    needed = max(info["kernel_unpacked_size"], info["kernel_footprint_size"])
    print("  inplace_unpack_span / max(kernel_unpacked_size, kernel_footprint_size) = %#x / %#x = %.3f"
          % (span, needed, span / needed))
    return reference, results


EFI_COUNTER_PORT = 0xe9


def efi_guest_count(args, build, cpu, cmdline):
    """Instructions from firmware_image_entry to the kernel's entry, OVMF x64
    starting the entry-counter image through its -kernel road: the kernel's
    entry_tsc - tsc_final - tsc_line_cost, the stub's counter report left out."""
    subprocess.run(["ninja", "-C", build, "bootimage_entry_counter"], check=True, stdout=subprocess.DEVNULL)
    with tempfile.TemporaryDirectory() as workdir:
        counter_log = os.path.join(workdir, "entry_counter.log")
        command = [PYTHON, RUNNER, "--build", build, "--image", os.path.join(build, "entry_counter", "bootimage"),
                   "--road", "ovmf-x64-kernel", "--cpu", cpu, "--cmdline", cmdline, "--timeout", str(args.timeout),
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


def efi_report(args, build, plugin):
    """The EFI stub road's count beside the boot-protocol road's, same image
    and kernel, same command line and CPU model."""
    cpu, cmdline = args.cpu[0], "nokaslr " + args.cmdline
    image, elf = os.path.join(build, "bootimage"), os.path.join(build, "elf", "bootimage.elf")
    with tempfile.TemporaryDirectory() as workdir:
        protocol = boot(args, build, image, elf, cpu, cmdline, plugin, workdir)[1]
    efi = efi_guest_count(args, build, cpu, cmdline)
    print("EFI stub road on %s, OVMF x64 -kernel, PE entry to kernel entry: %d" % (cpu, efi))
    print("boot-protocol road on %s, test loader, image entry to kernel entry: %d" % (cpu, protocol))
    print("  ratio EFI / boot-protocol: %s" % ratio(efi, protocol))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True)
    parser.add_argument("--loader", help="test loader ELF (default <build>/tests/loader/test_loader.elf)")
    parser.add_argument("--plugin", help="the counting plugin (default <build>/tests/boot/phase_count_plugin.so)")
    parser.add_argument("--cmdline", default="earlyprintk=serial,ttyS0,115200",
                        help="command line besides \"nokaslr\"")
    parser.add_argument("--cpu", action="append", help="QEMU CPU model, repeatable (default: max and qemu64)")
    parser.add_argument("--head", type=lambda text: int(text, 0), default=0x100000, help="where the loader puts _head")
    parser.add_argument("--entry", default="32", choices=["32", "64"],
                        help="entry the loader takes (32: the image keeps its 0-4 GiB tables, so nothing below "
                             "4 GiB faults; 64: the output is mapped on demand, by page faults)")
    parser.add_argument("--large", action="store_true", help="also the 46 MiB benchmark kernel")
    parser.add_argument("--random", action="store_true", help="also a boot without nokaslr")
    parser.add_argument("--efi", action="store_true",
                        help="also the EFI stub road (OVMF x64 -kernel) beside the boot-protocol road, on the first --cpu")
    parser.add_argument("--timeout", type=float, default=900)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    args.loader = args.loader or os.path.join(build, "tests", "loader", "test_loader.elf")
    args.cpu = args.cpu or ["max", "qemu64"]
    plugin = args.plugin or os.path.join(build, "tests", "boot", "phase_count_plugin.so")
    targets = ["bootimage", "test_loader", "phase_count_plugin"] + (["bootimage_large_kernel"] if args.large else [])
    subprocess.run(["ninja", "-C", build, "-j6"] + targets, check=True, stdout=subprocess.DEVNULL)
    report("default test kernel", build, build, args, plugin)
    if args.efi:
        efi_report(args, build, plugin)
    if args.large:
        reference, results = report("benchmark kernel", build, os.path.join(build, "large_kernel"), args, plugin)
        if reference:
            for (cpu, cmdline), (total, bmi2) in results.items():
                if cmdline.startswith("nokaslr"):
                    verdict = ("met" if total <= GOAL * reference[0] else "missed") if bmi2 else "no goal without BMI2"
                    print("  boot / reference on %s at the default placement: %s (goal on a BMI2 model: at most %.2f; %s)"
                          % (cpu, ratio(total, reference[0]), GOAL, verdict))
    return 0


if __name__ == "__main__":
    sys.exit(main())
