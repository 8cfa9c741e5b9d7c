"""Fails when a routine of the image's own library calls itself or another of
the copy and fill routines: the compiler turning a copy or fill loop into a
call to memcpy/memset would make them recurse for ever in the image."""
import re
import subprocess
import sys

COPY_AND_FILL = {"memcpy", "memmove", "memset"}


def target_name(target):
    name = re.split(r"[+-]0x", target)[0]
    return name[len(".text."):] if name.startswith(".text.") else name


def main(objects):
    faults = []
    for path in objects:
        listing = subprocess.run(["objdump", "-dr", "--no-show-raw-insn", "-w", path],
                                 check=True, capture_output=True, text=True).stdout
        function = None
        for line in listing.splitlines():
            label = re.match(r"^[0-9a-f]+ <(.+)>:$", line)
            if label:
                function = label.group(1)
                continue
            reloc = re.search(r"\b[0-9a-f]+: (R_X86_64_\w+)\s+(\S+)", line)
            if reloc and function:
                callee = target_name(reloc.group(2))
                if callee == function or callee in COPY_AND_FILL:
                    faults.append(f"{path}: {function} refers to {callee} ({reloc.group(1)})")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
