#!/usr/bin/python3
"""Boots bootimage in QEMU through a real loader or the test loader and
reads the test kernel's serial report (COM1). Roads:
  grub-bios       GRUB for BIOS from an ISO (-cdrom), its `linux` command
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
inside boot_entry_32 (read through the QEMU monitor) and QEMU keeps running."""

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
GRUB_PLATFORM = {"grub-bios": "i386-pc", "grub-efi-x64": "x86_64-efi", "grub-efi-ia32": "i386-efi"}
ROADS = sorted(GRUB_PLATFORM) + ["loader"]
VERDICT = re.compile(r"^handoff: (\d+) passed, (\d+) failed\s*$", re.M)
INFO = re.compile(r"^info ([a-z0-9_]+): (.*?)\s*$", re.M)
KERNEL_LINK_BASE = 0x1000000
BOOT_ENTRY_64_OFFSET = 0x200
HEADER_OFFSET = 0x1f1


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


def rebuilt_frame(frame, variant, room):
    kernel = subprocess.run(["zstd", "-d", "-q", "-c"], input=frame, check=True, capture_output=True).stdout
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


def make_iso(road, image, cmdline, workdir):
    root = os.path.join(workdir, "iso")
    os.makedirs(os.path.join(root, "boot", "grub"), exist_ok=True)
    shutil.copy(image, os.path.join(root, "boot", "bootimage"))
    with open(os.path.join(root, "boot", "grub", "grub.cfg"), "w") as cfg:
        cfg.write("set timeout=0\nset default=0\n")
        cfg.write('menuentry "bootimage" {\n  linux /boot/bootimage %s\n  boot\n}\n' % cmdline)
    iso = os.path.join(workdir, "boot.iso")
    subprocess.run(["grub-mkrescue", "-d", "/usr/lib/grub/" + GRUB_PLATFORM[road], "-o", iso, root],
                   check=True, capture_output=True)
    return iso


def loader_append(args):
    words = ["entry=%s" % args.entry, "head=%#x" % args.head, "block=%s" % args.block,
             "paging=%s" % args.paging, "node=%s" % args.node]
    return " ".join(words) + " -- " + args.cmdline


def qemu_command(args, image, workdir, logs, monitor):
    common = ["-m", args.memory, "-display", "none", "-serial", "file:" + logs[0],
              "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04", "-no-reboot",
              "-qmp", "unix:%s,server=on,wait=off" % monitor]
    if args.cpu:
        common += ["-cpu", args.cpu]
    common += args.qemu_option
    if args.road == "loader":
        return ["qemu-system-x86_64", "-kernel", args.loader, "-initrd", image,
                "-append", loader_append(args), *common, "-serial", "file:" + logs[1]]
    iso = make_iso(args.road, image, args.cmdline, workdir)
    if args.road in OVMF:
        code, vars_template, binary = OVMF[args.road]
        vars_copy = os.path.join(workdir, "vars.fd")
        shutil.copy(vars_template, vars_copy)
        firmware = ["-drive", "if=pflash,format=raw,unit=0,readonly=on,file=" + code,
                    "-drive", "if=pflash,format=raw,unit=1,file=" + vars_copy]
        machine = ["-machine", "q35"]
    else:
        binary, firmware, machine = "qemu-system-x86_64", [], []
    return [binary, *machine, *firmware, "-cdrom", iso, *common]


def screen_text(monitor, workdir):
    """VGA text memory (0xb8000, 80x25 cells) saved through the monitor."""
    dump = os.path.join(workdir, "vga.bin")
    monitor.execute("pmemsave", val=0xb8000, size=4000, filename=dump)
    if not os.path.exists(dump):
        return ""
    cells = open(dump, "rb").read()
    return "\n".join("".join(chr(cells[(row * 80 + col) * 2]) for col in range(80)).rstrip() for row in range(25))


def road_expectations(args):
    """info values that follow from how the image was entered."""
    words = args.cmdline.split()
    expected = {}
    if args.road != "loader" or args.entry == "32":
        expected.update(entry_tr="0x20", entry_cr0="0x80050033")
    if args.road == "loader":
        expected.update(loader_id="0xff", command_line=args.cmdline.strip() or "(none)")
        if args.entry == "64":
            expected["entry_tr"] = "0x0"  # as the loader left it
        if "nokaslr" in words:
            output = max((args.head + 0x1fffff) & ~0x1fffff, KERNEL_LINK_BASE)
            expected["physical_base"] = "%#x" % output
        # The loader leaves every cleared range zero (or has it sanitised);
        # only the image's own RSDP store may show there.
        expected["block_unkept_nonzero"] = only_image_writes
    else:
        expected["efi_loader_tag"] = {"grub-bios": "none", "grub-efi-x64": "EL64", "grub-efi-ia32": "EL32"}[args.road]
    if any(w.startswith("earlyprintk=serial,ttyS0,115200") for w in words):
        expected.update(uart_port="0x3f8", uart_divisor="1")
    for item in args.expect:
        key, _, value = item.partition("=")
        expected[key] = value
    return expected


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


def judge_report(log, expected):
    verdicts = VERDICT.findall(log)
    if len(verdicts) != 1:
        return "no single verdict line from the test kernel"
    passed, failed = map(int, verdicts[0])
    if failed != 0 or passed == 0:
        return "the test kernel reports %d passed, %d failed" % (passed, failed)
    info = dict(INFO.findall(log))
    wrong = ["%s is %s, expected %s" % (key, info.get(key, "(missing)"),
                                        getattr(value, "__name__", value))
             for key, value in sorted(expected.items()) if not matches(info.get(key), value)]
    return "; ".join(wrong) or None


def halted_in_entry_32(monitor, head):
    """True when the processor sits on a HLT inside [head, head + 0x200)."""
    registers = monitor.human("info registers")
    eip = re.search(r"EIP=([0-9a-f]+)", registers)
    halted = re.search(r"HLT=1", registers)
    return bool(eip and halted and head <= int(eip.group(1), 16) < head + BOOT_ENTRY_64_OFFSET), registers


def run(args, workdir):
    image = args.image or os.path.join(args.build, "bootimage")
    if args.bad_payload:
        changed = os.path.join(workdir, "bootimage." + args.bad_payload)
        with_bad_payload(image, changed, args.bad_payload)
        image = changed
    logs = [os.path.join(workdir, "com1.log"), os.path.join(workdir, "com2.log")]
    monitor_path = os.path.join(workdir, "qmp.sock")
    command = qemu_command(args, image, workdir, logs, monitor_path)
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
    sys.stdout.write(log)
    if args.road == "loader":
        print("--- test loader (COM2) ---\n" + read_text(logs[1]), end="")
    if screen:
        print("--- VGA text screen ---\n" + screen)

    if args.expect_silent_halt:
        if log:
            return "COM1 shows output"
        if not still_running:
            return "QEMU stopped (status %s)" % process.returncode
        if halt_seen is None:
            return "not halted inside boot_entry_32:\n" + registers
        return None
    if texts:
        missing = [t for t in texts if t not in log] + \
                  (["%s (screen)" % t for t in texts if t not in screen] if args.screen else [])
        return ("missing: " + ", ".join(repr(m) for m in missing)) if missing else None
    if args.timeout and time.time() >= deadline:
        print("timed out after %s s" % args.timeout)
    return judge_report(log, road_expectations(args))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True)
    parser.add_argument("--image", help="bootimage to boot (default <build>/bootimage)")
    parser.add_argument("--road", default="grub-bios", choices=ROADS)
    parser.add_argument("--cmdline", default="nokaslr earlyprintk=serial,ttyS0,115200")
    parser.add_argument("--cpu")
    parser.add_argument("--memory", default="1G")
    parser.add_argument("--timeout", type=float, default=240)
    parser.add_argument("--loader", help="test loader ELF (default <build>/tests/loader/test_loader.elf)")
    parser.add_argument("--entry", default="32", choices=["32", "64"])
    parser.add_argument("--head", type=lambda text: int(text, 0), default=0x100000)
    parser.add_argument("--block", default="filled", choices=["filled", "copied"])
    parser.add_argument("--paging", default="4", choices=["4", "5"], help="depth of the loader's tables (64-bit entry)")
    parser.add_argument("--node", default="none", choices=["none", "high"])
    parser.add_argument("--expect", action="append", default=[], metavar="KEY=VALUE",
                        help="an info value the report must show")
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

    testing = os.path.join(args.build, "Testing")
    workdir = tempfile.mkdtemp(prefix="boot-%s-" % args.road, dir=testing if os.path.isdir(testing) else None)
    problem = run(args, workdir)
    print("RESULT: " + ("pass" if problem is None else "FAIL: " + problem) + "  (run folder %s)" % workdir)
    if problem is None and not args.keep:
        shutil.rmtree(workdir, ignore_errors=True)
    return 0 if problem is None else 1


if __name__ == "__main__":
    sys.exit(main())
