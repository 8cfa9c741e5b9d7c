"""Feeds check-freestanding small programs compiled with the image's own
flags, each breaking one rule, and checks that it rejects each under the
right rule and names the place; clean code must pass without a word.

usage: checker_cases.py CHECKER CXX LD WORKDIR -- FREESTANDING_FLAGS...
"""
import os
import subprocess
import sys

CLEAN = r"""
struct pair { int a, b; };
int helper(int);
static const int table[] = {3, 1, 4, 1, 5, 9, 2, 6};
static int counter;
int dispatch(int op, pair* p) {
  switch (op) {  // large enough for a jump table
    case 0: return p->a + table[p->b & 7];
    case 1: return p->a - p->b;
    case 2: return helper(p->a);
    case 3: return p->a * p->b;
    case 4: return ++counter;
    case 5: return p->a << 2;
    case 6: return -p->b;
    default: return 0;
  }
}
int helper(int x) { return x + table[x & 7]; }
extern "C" void _start() {}
"""

# name, source, extra flags (those starting with -Wl, go to the image link
# only), mode, checker arguments, then the expected report: nothing for a
# clean pass, else for each line that must be reported the texts it holds.
CASES = [
    ("clean object", CLEAN, ["-g"], "objects", []),
    ("clean image with debug information", CLEAN, ["-g"], "image", []),
    ("SSE by inline assembly",
     'void f() { asm volatile("pxor %%xmm0, %%xmm0" ::: "memory"); }',
     [], "objects", [], ["pxor", "xmm0", "SSE instruction", "section .text"]),
    ("SSE by floating point",
     "double scale(double x) { return x * 3.5; }",
     ["-msse2"], "objects", [], ["mulsd", "SSE instruction"]),
    ("x87 by long double",
     "long double half(long double x) { return x / 2; }",
     ["-m80387"], "objects", [], ["fld", "x87 instruction"]),
    ("FPU state save",
     'void f(void* area) { asm volatile("fxsave (%0)" :: "r"(area) : "memory"); }',
     [], "objects", [], ["fxsave", "FPU/vector state instruction"]),
    ("red zone in a leaf function",
     "int leaf(int a, int b) { volatile int slot[4]; slot[0] = a; slot[3] = b; return slot[0] + slot[3]; }",
     ["-mred-zone"], "objects", [], ["(%rsp)", "red zone", "leaf"]),
    ("stack below %rsp allocated first",
     'void f() { asm volatile("lea -0x10(%%rsp), %%rsp; movq $0, 8(%%rsp); lea 0x10(%%rsp), %%rsp" ::: "memory"); }',
     [], "objects", []),
    ("stack protector",
     "void fill(char*); int guarded() { char buffer[64]; fill(buffer); return buffer[1]; }",
     ["-fstack-protector-all"], "objects", [],
     ["__stack_chk_fail", "stack protector"], ["%fs:0x28", "stack protector"]),
    ("128-bit division",
     "unsigned __int128 quotient(unsigned __int128 a, unsigned __int128 b) { return a / b; }",
     [], "objects", [], ["__udivti3", "division helper call", "quotient"]),
    ("128-bit remainder",
     "__int128 remainder(__int128 a, __int128 b) { return a % b; }",
     [], "objects", [], ["__modti3", "division helper call"]),
    ("global constructor",
     "int compute(); int value = compute();",
     [], "objects", [], ["section .init_array", "global constructor"]),
    ("global destructor",
     "struct closer { ~closer(); }; closer instance;",
     ["-fno-use-cxa-atexit"], "objects", [], ["global destructor"]),
    ("RTTI",
     "struct shape { virtual int sides(); }; int shape::sides() { return 0; }",
     ["-frtti"], "objects", [], ["_ZTI5shape", "RTTI"]),
    ("exceptions",
     "void risky(); int guarded() { try { risky(); } catch (...) { return 1; } return 0; }",
     ["-fexceptions"], "objects", [], ["section .gcc_except_table", "exceptions"]),
    ("unwind tables",
     "int plain(int x) { return x + 1; }",
     ["-fasynchronous-unwind-tables"], "objects", [], ["section .eh_frame", "unwind tables"]),
    ("GOT access with default visibility",
     '__attribute__((visibility("default"))) extern int shared_value; int read_it() { return shared_value; }',
     ["-fPIC"], "objects", [], ["GOTPCREL", "shared_value", "GOT", "read_it"]),
    ("pointer-holding initialised data",
     'int target; int* pointer = &target; extern "C" void _start() {}',
     [], "image", [], ["R_X86_64_64 against target", "section .data", "pointer", "absolute relocation"]),
    ("pointer-holding data in a skipped section",
     'int target; __attribute__((section(".setup"))) int* pointer = &target; extern "C" void _start() {}',
     [], "image", ["--skip-section", ".setup"]),
    ("pointer-holding data in a section not skipped",
     'int target; __attribute__((section(".setup"))) int* pointer = &target; extern "C" void _start() {}',
     [], "image", ["--skip-section", ".other"], ["section .setup", "absolute relocation"]),
    ("absolute address of an absolute symbol",
     'extern char fixed_mark[]; unsigned long mark = (unsigned long)fixed_mark; extern "C" void _start() {}',
     [], "image", []),
    ("GOT in the linked image",
     '__attribute__((visibility("default"))) int shared_value = 1;'
     ' int read_it() { return shared_value; } extern "C" void _start() { read_it(); }',
     ["-fPIC", "-Wa,-mrelax-relocations=no", "-Wl,--no-relax"], "image", [], ["section .got", "GOT"]),
]


def compile_and_check(checker, cxx, ld, workdir, flags, case):
    name, source, extra, mode, checker_args, *expected = case
    stem = os.path.join(workdir, "".join(c if c.isalnum() else "_" for c in name))
    with open(stem + ".cpp", "w") as f:
        f.write(source + "\n")
    link_flags = [part for flag in extra if flag.startswith("-Wl,") for part in flag[4:].split(",")]
    compile_flags = [flag for flag in extra if not flag.startswith("-Wl,")]
    subprocess.run([cxx, *flags, *compile_flags, "-c", stem + ".cpp", "-o", stem + ".o"], check=True)
    target = stem + ".o"
    if mode == "image":
        target = stem + ".elf"
        subprocess.run([ld, "-q", "-static", "-e", "_start", "--defsym", "fixed_mark=0x1234",
                        *link_flags, "-o", target, stem + ".o"], check=True)
    result = subprocess.run([sys.executable, checker, mode, target, *checker_args], capture_output=True, text=True)
    lines = result.stdout.splitlines()
    if not expected:
        if result.returncode != 0 or lines:
            return f"rejected clean code (exit {result.returncode}):\n{result.stdout}{result.stderr}"
        return None
    if result.returncode != 1:
        return f"exit {result.returncode} instead of 1:\n{result.stdout}{result.stderr}"
    for texts in expected:
        if not any(line.startswith(target + ": ") and all(text in line for text in texts) for line in lines):
            return f"no line naming {target} with {texts}:\n{result.stdout}"
    return None


def check_without_emit_relocs(checker, cxx, ld, workdir, flags):
    stem = os.path.join(workdir, "linked_without_emit_relocs")
    with open(stem + ".cpp", "w") as f:
        f.write(CLEAN)
    subprocess.run([cxx, *flags, "-c", stem + ".cpp", "-o", stem + ".o"], check=True)
    subprocess.run([ld, "-static", "-e", "_start", "-o", stem + ".elf", stem + ".o"], check=True)
    result = subprocess.run([sys.executable, checker, "image", stem + ".elf"], capture_output=True, text=True)
    if result.returncode != 1 or "not linked with --emit-relocs" not in result.stdout:
        return f"an image without its relocations must fail (exit {result.returncode}):\n{result.stdout}"
    return None


def check_unreadable(checker, workdir):
    path = os.path.join(workdir, "not_an_object.o")
    with open(path, "w") as f:
        f.write("text\n")
    result = subprocess.run([sys.executable, checker, "objects", path], capture_output=True, text=True)
    if result.returncode != 1 or "cannot be checked" not in result.stdout:
        return f"a file it cannot read must fail (exit {result.returncode}):\n{result.stdout}"
    return None


def main(argv):
    separator = argv.index("--")
    checker, cxx, ld, workdir = argv[:separator]
    flags = argv[separator + 1:]
    os.makedirs(workdir, exist_ok=True)
    failures = 0
    outcomes = [(case[0], compile_and_check(checker, cxx, ld, workdir, flags, case)) for case in CASES]
    outcomes.append(("image without kept relocations", check_without_emit_relocs(checker, cxx, ld, workdir, flags)))
    outcomes.append(("unreadable input", check_unreadable(checker, workdir)))
    for name, problem in outcomes:
        print(f"{'FAIL' if problem else 'ok  '} {name}")
        if problem:
            failures += 1
            print("     " + problem.replace("\n", "\n     "))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
