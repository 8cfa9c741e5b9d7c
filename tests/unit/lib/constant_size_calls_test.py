"""check-constant-size-calls against small functions compiled with the
image's freestanding flags, where the compiler calls the routines: a
constant-size call (direct, as a tail jump, of size zero) must fail the
check; a call whose size is not known, or known only on some of the paths
reaching it, and an inline built-in copy must pass.
Usage: constant_size_calls_test.py CHECKER COMPILER [FLAG...]"""
import os
import subprocess
import sys
import tempfile

PROLOGUE = "typedef unsigned long size_t;\nvoid* memcpy(void*, const void*, size_t);\n" \
           "void* memset(void*, int, size_t);\nvoid* memmove(void*, const void*, size_t);\n"

# (name, function body, the check must fail)
CASES = [
    ("fixed-size copy", "void f(char* d, const char* s) { memcpy(d, s, 8); d[8] = 0; }", True),
    ("fixed-size fill as a tail jump", "void* f(char* d) { return memset(d, 0, 16); }", True),
    ("move of size zero", "void f(char* d, const char* s) { memmove(d, s, 0); d[1] = 0; }", True),
    ("large fixed-size copy", "void f(char* d, const char* s) { memcpy(d, s, 65536); d[0] = 0; }", True),
    ("size from the caller", "void f(char* d, const char* s, size_t n) { memcpy(d, s, n); d[0] = 0; }", False),
    ("size fixed on one path only",
     "void f(char* d, const char* s, size_t n, int c) { if (c) n = 8; memcpy(d, s, n); d[0] = 0; }", False),
    ("built-in fixed-size copy", "void f(char* d, const char* s) { __builtin_memcpy(d, s, 8); d[8] = 0; }", False),
]


def main(checker, compiler, flags):
    failures = 0
    with tempfile.TemporaryDirectory() as folder:
        for index, (name, body, must_fail) in enumerate(CASES):
            source = os.path.join(folder, "case%d.c" % index)
            obj = source[:-2] + ".o"
            open(source, "w").write(PROLOGUE + body + "\n")
            subprocess.run([compiler, *flags, "-c", source, "-o", obj], check=True)
            result = subprocess.run([sys.executable, checker, obj], capture_output=True, text=True)
            failed = result.returncode != 0
            verdict = "ok" if failed == must_fail else "WRONG"
            failures += verdict != "ok"
            print("%-32s check %s: %s\n%s" % (name, "fails" if failed else "passes", verdict, result.stdout), end="")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2], sys.argv[3:]))
