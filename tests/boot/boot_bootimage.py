#!/usr/bin/python3
"""Boots bootimage in QEMU through a real loader and reads the test kernel's
serial report. Roads:
  grub-bios       GRUB for BIOS from an ISO (-cdrom), its `linux` command
  grub-efi-x64    GRUB for x86-64 EFI under OVMF x64
  grub-efi-ia32   GRUB for ia32 EFI under OVMF ia32
Exit status 0 only when the report ends in `handoff: N passed, 0 failed`.
With --expect-text the run passes when the serial log (or, with --screen, the
VGA text memory) shows the text instead."""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

OVMF = {
    "grub-efi-x64": ("/usr/share/OVMF/OVMF_CODE_4M.fd", "/usr/share/OVMF/OVMF_VARS_4M.fd", "qemu-system-x86_64"),
    "grub-efi-ia32": ("/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd", "/usr/share/OVMF/OVMF32_VARS_4M.fd", "qemu-system-i386"),
}
GRUB_PLATFORM = {"grub-bios": "i386-pc", "grub-efi-x64": "x86_64-efi", "grub-efi-ia32": "i386-efi"}
VERDICT = re.compile(r"^handoff: (\d+) passed, (\d+) failed\s*$", re.M)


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


def qemu_command(road, iso, serial_log, workdir, cpu, memory, monitor):
    if road in OVMF:
        code, vars_template, binary = OVMF[road]
        vars_copy = os.path.join(workdir, "vars.fd")
        shutil.copy(vars_template, vars_copy)
        firmware = ["-drive", "if=pflash,format=raw,unit=0,readonly=on,file=" + code,
                    "-drive", "if=pflash,format=raw,unit=1,file=" + vars_copy]
        machine = ["-machine", "q35"]
    else:
        binary, firmware, machine = "qemu-system-x86_64", [], []
    command = [binary, *machine, *firmware, "-cdrom", iso, "-m", memory, "-display", "none",
               "-serial", "file:" + serial_log, "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04",
               "-no-reboot", "-monitor", "unix:%s,server,nowait" % monitor]
    if cpu:
        command += ["-cpu", cpu]
    return command


def screen_text(monitor, workdir):
    """VGA text memory (0xb8000, 80x25 cells) saved through the QEMU monitor."""
    dump = os.path.join(workdir, "vga.bin")
    subprocess.run(["/usr/bin/python3", "-c", (
        "import socket,sys,time\n"
        "s=socket.socket(socket.AF_UNIX);s.connect(sys.argv[1]);time.sleep(0.2)\n"
        "s.sendall(('pmemsave 0xb8000 4000 %s\\n' % sys.argv[2]).encode());time.sleep(0.5)\n"), monitor, dump],
        check=False)
    if not os.path.exists(dump):
        return ""
    cells = open(dump, "rb").read()
    return "\n".join("".join(chr(cells[(row * 80 + col) * 2]) for col in range(80)).rstrip() for row in range(25))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True)
    parser.add_argument("--image")
    parser.add_argument("--road", default="grub-bios", choices=sorted(GRUB_PLATFORM))
    parser.add_argument("--cmdline", default="nokaslr earlyprintk=serial,ttyS0,115200")
    parser.add_argument("--cpu")
    parser.add_argument("--memory", default="1G")
    parser.add_argument("--timeout", type=float, default=240)
    parser.add_argument("--expect-text", help="pass when this text appears instead of a verdict")
    parser.add_argument("--screen", action="store_true", help="also look for --expect-text on the VGA screen")
    args = parser.parse_args()
    image = args.image or os.path.join(args.build, "bootimage")

    workdir = tempfile.mkdtemp(prefix="boot-%s-" % args.road, dir=os.path.join(args.build, "Testing") if os.path.isdir(os.path.join(args.build, "Testing")) else None)
    serial_log = os.path.join(workdir, "serial.log")
    monitor = os.path.join(workdir, "monitor.sock")
    iso = make_iso(args.road, image, args.cmdline, workdir)
    command = qemu_command(args.road, iso, serial_log, workdir, args.cpu, args.memory, monitor)
    print("+ " + " ".join(command), flush=True)
    process = subprocess.Popen(command)
    deadline = time.time() + args.timeout
    log, screen = "", ""
    while time.time() < deadline and process.poll() is None:
        time.sleep(0.5)
        log = open(serial_log, errors="replace").read() if os.path.exists(serial_log) else ""
        if VERDICT.search(log) or (args.expect_text and args.expect_text in log):
            break
    if args.screen and process.poll() is None:
        screen = screen_text(monitor, workdir)
    if process.poll() is None:
        time.sleep(1)  # let the kernel leave through the debug-exit device
        process.kill()
    process.wait()
    log = open(serial_log, errors="replace").read() if os.path.exists(serial_log) else ""
    sys.stdout.write(log)
    if screen:
        print("--- VGA text screen ---\n" + screen)

    if args.expect_text:
        found = args.expect_text in log and (not args.screen or args.expect_text in screen)
        print("expected text %s" % ("found" if found else "NOT found"))
        return 0 if found else 1
    verdicts = VERDICT.findall(log)
    if len(verdicts) != 1:
        print("no verdict line from the test kernel (QEMU status %s)" % process.returncode)
        return 1
    passed, failed = map(int, verdicts[0])
    return 0 if failed == 0 and passed > 0 else 1


if __name__ == "__main__":
    sys.exit(main())
