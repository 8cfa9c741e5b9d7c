#!/usr/bin/python3
"""Interface checksums for modules, from our description of the kernel interfaces.

Every `extern "C"` declaration in the kernel_api headers is an interface the
kernel proper exports. Its checksum covers the declaration and, recursively,
the definition of every record, alias or constant it names. A header's
constants (constexpr and #define) and inline functions go with its records
and aliases: reaching any of them takes in all of those too, and what they
name in turn, so that a record reached only through an inline accessor, and
the flag, feature-bit and size values that callers put in or take out of the
records, count as well. A change to any of these changes the checksum of
each interface that reaches it. Parameter names do not count, in inline
bodies neither. "module_layout" covers the records the loader itself reads
from a module.

  module_versions.py modpost --headers DIR --object X.o --name NAME --vermagic TEXT --output X.mod.cpp
                     [--kernel-checksums TABLE]
      writes the module's record, its "__versions" table (one entry per
      imported interface) and the trailing ".modinfo" keys.
  module_versions.py kernel-table --headers DIR --vermagic TEXT --output FILE.cpp [--kernel-checksums TABLE]
      writes the kernel proper's own table of every interface's checksum.

TABLE is the checksum table a kernel proper's build exports: one interface a
line, its checksum (hexadecimal, up to 64 bits, "0x" optional) and its name.
Given, its checksums are used instead of those made from DIR, and a module
that imports an interface the table lacks is refused.
"""

import argparse
import hashlib
import os
import re
import struct
import sys

MODULE_LAYOUT = "module_layout"
MODULE_LAYOUT_RECORDS = ["module", "kernel_param", "kernel_param_ops", "modversion_info"]
KEYWORDS = {
    "const", "volatile", "unsigned", "signed", "int", "char", "short", "long", "void", "bool",
    "struct", "extern", "alignas", "static", "inline", "constexpr", "noreturn", "no_unique_address",
}
TOKEN = re.compile(r'\s+|//[^\n]*|/\*.*?\*/|"(?:\\.|[^"\\])*"|[A-Za-z_]\w*|0[xX][0-9a-fA-F]+\w*|\d\w*|.',
                   re.S)


class header_error(Exception):
    pass


DEFINE = re.compile(r"^[ \t]*#[ \t]*define[ \t]+([A-Za-z_]\w*)(\(?)(.*)$", re.M)


def strip_directives(text):
    return re.sub(r"^[ \t]*#.*?(?<!\\)$", "", text, flags=re.M | re.S)


def tokenize(text):
    tokens = []
    for m in TOKEN.finditer(strip_directives(text)):
        t = m.group(0)
        if t.isspace() or t.startswith("//") or t.startswith("/*"):
            continue
        tokens.append(t)
    return tokens


def skip_to(tokens, i, stop):
    """Index just past the first `stop` at bracket depth 0 from i."""
    depth = 0
    while i < len(tokens):
        t = tokens[i]
        if t in "({[":
            depth += 1
        elif t in ")}]":
            depth -= 1
        if t == stop and depth == 0:
            return i + 1
        i += 1
    raise header_error("unterminated statement")


class definition:
    """A named record, alias, constant or inline function and the header it is in."""

    def __init__(self, kind, tokens, header):
        self.kind, self.tokens, self.header = kind, tokens, header


def parse_header(path, definitions, declarations):
    with open(path) as f:
        text = f.read()
    for m in DEFINE.finditer(text):
        if m.group(2):
            raise header_error(f"{path}: cannot describe the macro {m.group(1)}(")
        tokens = ["#define", m.group(1)] + tokenize(m.group(3))
        add_definition(definitions, m.group(1), definition("define", tokens, path))
    tokens = tokenize(text)
    i = 0
    while i < len(tokens):
        t = tokens[i]
        if t == "struct":
            j = i + 1
            while tokens[j] not in ("{", ";"):
                j += 1
            if tokens[j] == ";":  # forward declaration
                i = j + 1
                continue
            name = tokens[j - 1]
            end = skip_to(tokens, j, ";")
            add_definition(definitions, name, definition("record", tokens[i:end], path))
            i = end
        elif t == "using":
            end = skip_to(tokens, i, ";")
            add_definition(definitions, tokens[i + 1], definition("record", tokens[i:end], path))
            i = end
        elif t == "constexpr":
            end = skip_to(tokens, i, ";")
            name = tokens[tokens.index("=", i) - 1]
            add_definition(definitions, name, definition("constant", tokens[i:end], path))
            i = end
        elif t == "static_assert":
            i = skip_to(tokens, i, ";")
        elif t == "inline":
            end = skip_to(tokens, tokens.index("{", i), "}")
            name = tokens[tokens.index("(", i) - 1]
            add_definition(definitions, name, definition("inline", tokens[i:end], path))
            i = end
        elif t == "extern" and tokens[i + 1] == '"C"':
            end = skip_to(tokens, i, ";")
            decl = tokens[i + 2:end]
            paren = decl.index("(") if "(" in decl else None
            name = decl[paren - 1] if paren is not None else decl[-2]
            if name in declarations:
                raise header_error(f"{path}: {name} declared twice")
            declarations[name] = decl
            i = end
        else:
            raise header_error(f"{path}: cannot describe a statement starting with '{t}'")


def add_definition(definitions, name, d):
    if name in definitions:
        raise header_error(f"{d.header}: {name} defined twice")
    definitions[name] = d


def canonical(tokens, definitions):
    """Tokens without parameter names: identifiers inside parentheses that
    name no type, except a pointer member's own name, `(*name)`."""
    out = []
    depth = 0
    for k, t in enumerate(tokens):
        if t == "(":
            depth += 1
        elif t == ")":
            depth -= 1
        elif depth > 0 and re.match(r"[A-Za-z_]", t) and t not in KEYWORDS and t not in definitions:
            pointer_name = (depth == 1 and tokens[k - 1] == "*" and tokens[k - 2] == "("
                            and k + 1 < len(tokens) and tokens[k + 1] == ")")
            if not pointer_name:
                continue
        out.append(t)
    return out


def inline_canonical(tokens, definitions):
    """An inline function's tokens with its parameters numbered, not named."""
    start = tokens.index("(")
    end = skip_to(tokens, start, ")") - 1
    names = {}
    segment = []
    depth = 0
    for t in tokens[start + 1:end] + [","]:
        if t == "," and depth == 0:
            last = segment[-1] if segment else ""
            if (len(segment) > 1 and re.match(r"[A-Za-z_]\w*$", last) and last not in KEYWORDS
                    and last not in definitions):
                names[last] = f"${len(names)}"
            segment = []
            continue
        depth += t in "([{"
        depth -= t in ")]}"
        segment.append(t)
    return [names.get(t, t) for t in tokens]


def words_of(d, definitions):
    if d.kind == "record":
        return canonical(d.tokens, definitions)
    if d.kind == "inline":
        return inline_canonical(d.tokens, definitions)
    return d.tokens


def checksum(decl, definitions, header_groups):
    text = []
    seen = set()
    headers_seen = set()

    def expand(words):
        text.append(" ".join(words))
        for w in words:
            if w in definitions and w not in seen:
                seen.add(w)
                d = definitions[w]
                expand(words_of(d, definitions))
                if d.header not in headers_seen:
                    headers_seen.add(d.header)
                    expand(list(header_groups[d.header]))

    expand(canonical(decl, definitions))
    digest = hashlib.sha256(" ; ".join(text).encode()).digest()
    return struct.unpack("<Q", digest[:8])[0]


def interface_checksums(header_dir):
    definitions, declarations = {}, {}
    for name in sorted(os.listdir(header_dir)):
        if name.endswith(".h"):
            parse_header(os.path.join(header_dir, name), definitions, declarations)
    # In header order: constants and inline functions go with their header.
    groups = {}
    for name, d in definitions.items():
        groups.setdefault(d.header, [])
        if d.kind in ("constant", "define", "inline"):
            groups[d.header].append(name)
    sums = {name: checksum(decl, definitions, groups) for name, decl in declarations.items()}
    missing = [r for r in MODULE_LAYOUT_RECORDS if r not in definitions]
    if missing:
        raise header_error(f"module_layout records not described: {missing}")
    sums[MODULE_LAYOUT] = checksum([MODULE_LAYOUT] + MODULE_LAYOUT_RECORDS, definitions, groups)
    return sums


def read_checksum_table(path):
    """{name: checksum} from a kernel proper's checksum table."""
    table = {}
    try:
        with open(path) as f:
            lines = f.read().splitlines()
    except OSError as e:
        raise header_error(f"kernel checksum table {path}: {e.strerror}")
    for number, line in enumerate(lines, 1):
        fields = line.split()
        if not fields:
            continue
        where = f"{path}:{number}"
        if len(fields) != 2:
            raise header_error(f"{where}: expected a checksum and a name, found {line.strip()!r}")
        text, name = fields
        if not re.fullmatch(r"(0[xX])?[0-9a-fA-F]{1,16}", text):
            raise header_error(f"{where}: {text!r} is not a hexadecimal checksum of at most 64 bits")
        if name in table:
            raise header_error(f"{where}: a second checksum for {name}")
        table[name] = int(text, 16)
    return table


def elf_symbols(path):
    """(name, defined) for each global symbol of an ELF64 relocatable."""
    data = open(path, "rb").read()
    if data[:4] != b"\x7fELF" or data[4] != 2 or data[5] != 1:
        raise header_error(f"{path}: not a little-endian ELF64 file")
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum = struct.unpack_from("<HH", data, 0x3a)
    sections = [struct.unpack_from("<IIQQQQIIQQ", data, shoff + k * shentsize) for k in range(shnum)]
    result = []
    for sh in sections:
        if sh[1] != 2:  # SHT_SYMTAB
            continue
        strtab = sections[sh[6]]
        for off in range(sh[4] + sh[9], sh[4] + sh[5], sh[9]):
            st_name, st_info, _, st_shndx = struct.unpack_from("<IBBH", data, off)
            if st_info >> 4 == 0:  # local
                continue
            start = strtab[4] + st_name
            name = data[start:data.index(b"\0", start)].decode()
            result.append((name, st_shndx != 0))
    return result


def c_string(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def modpost(args):
    sums = interface_checksums(args.headers)
    symbols = elf_symbols(args.object)
    defined = {n for n, d in symbols if d}
    for entry in ("init_module", "cleanup_module"):
        if entry not in defined:
            raise header_error(f"{args.object}: {entry} is not defined")
    imports = sorted({n for n, d in symbols if not d} - {"__this_module"})
    unknown = [n for n in imports if n not in sums]
    if unknown:
        raise header_error(f"{args.object}: imports that no kernel interface describes: {unknown}")
    if len(args.name) >= 56:
        raise header_error("module name too long")
    if args.kernel_checksums:
        sums = read_checksum_table(args.kernel_checksums)
        lacking = [n for n in [MODULE_LAYOUT] + imports if n not in sums]
        if lacking:
            raise header_error(f"kernel checksum table {args.kernel_checksums} lacks interfaces that "
                               f"{os.path.basename(args.object)} needs: {', '.join(lacking)}")

    lines = [
        f"// Made by module_versions.py from {os.path.basename(args.object)}.",
        '#include "drivers/net/kernel_api/module.h"',
        "",
        'extern "C" int init_module(void);',
        'extern "C" void cleanup_module(void);',
        "",
        'extern "C" {',
        'module __this_module __attribute__((section(".gnu.linkonce.this_module"), aligned(64))) = {',
        f"    .name = {c_string(args.name)},",
        "    .init = init_module,",
        "    .exit = cleanup_module,",
        "};",
        "}",
        "",
        'static const modversion_info module_versions[] __asm__("____versions")',
        '    __attribute__((section("__versions"), used, aligned(8))) = {',
    ]
    for name in [MODULE_LAYOUT] + imports:
        lines.append(f"    {{0x{sums[name]:016x}ull, {c_string(name)}}},")
    lines += [
        "};",
        "",
        'static const char module_build_info[] __asm__("module_build_info")',
        '    __attribute__((section(".modinfo"), used, aligned(1))) =',
        '    "depends=\\0"',
        '    "intree=Y\\0"',
        f'    "name=" {c_string(args.name)} "\\0"',
        '    "retpoline=Y\\0"',
        f'    "vermagic=" {c_string(args.vermagic)};',
    ]
    with open(args.output, "w") as f:
        f.write("\n".join(lines) + "\n")


def kernel_table(args):
    if args.kernel_checksums:
        sums = read_checksum_table(args.kernel_checksums)
    else:
        sums = interface_checksums(args.headers)
    lines = [
        "// Made by module_versions.py: the kernel proper's interface checksums.",
        '#include "drivers/net/symbol_versions.h"',
        "",
        f"const char kernel_vermagic[] = {c_string(args.vermagic)};",
        "",
        "const kernel_symbol_version kernel_symbol_versions[] = {",
    ]
    for name in sorted(sums):
        lines.append(f"    {{{c_string(name)}, 0x{sums[name]:016x}ull}},")
    lines += ["};", "", f"const unsigned kernel_symbol_version_count = {len(sums)};"]
    with open(args.output, "w") as f:
        f.write("\n".join(lines) + "\n")


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="mode", required=True)
    p = sub.add_parser("modpost")
    p.add_argument("--headers", required=True)
    p.add_argument("--object", required=True)
    p.add_argument("--name", required=True)
    p.add_argument("--vermagic", required=True)
    p.add_argument("--output", required=True)
    p.add_argument("--kernel-checksums")
    k = sub.add_parser("kernel-table")
    k.add_argument("--headers", required=True)
    k.add_argument("--vermagic", required=True)
    k.add_argument("--output", required=True)
    k.add_argument("--kernel-checksums")
    args = parser.parse_args()
    try:
        (modpost if args.mode == "modpost" else kernel_table)(args)
    except (header_error, ValueError, IndexError) as e:
        sys.exit(f"module_versions.py: {e}")


if __name__ == "__main__":
    main()
