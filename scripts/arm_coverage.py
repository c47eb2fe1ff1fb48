#!/usr/bin/env python3
"""The instruction coverage report of the ARM image.

Reads the bitmaps that the emulator wrote with KORVI_ARM_COVERAGE=FILE
(emu/coverage.h has the format), picks the one of the image given (by the
hash of its code segments, so a patched copy's bitmap is never taken for it),
and writes per function the instructions run out of its instructions and the
ranges never run, each with its source lines from the image's debug
information. Instructions are those the disassembler shows in .text; the
literal pools between functions are data and are left out.

  arm_coverage.py --elf korvi.elf --bits FILE [--out REPORT]
                  [--expect-run FUNCTION]... [--expect-unrun FUNCTION]...

Prints the total on one line. --expect-run: the function's first instruction
must have run; --expect-unrun: none of its instructions may have. Exit status
0, 1 when an expectation fails or the file has no bitmap of this image, 2 on
bad arguments or a file that cannot be read.
"""

import argparse
import os
import re
import struct
import subprocess
import sys
import tempfile

HEADER = "korvi-arm-coverage 1"
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


class Bad(Exception):
    """A file that cannot be read or is not what it should be: one line, status 2."""


def code_segments(elf):
    """(link address, [bytes of each executable segment in address order]), as emu/elf_image.cpp reads them."""
    if len(elf) < 52 or elf[:4] != b"\x7fELF" or elf[4] != 1 or elf[5] != 1:
        raise Bad("not a 32-bit little-endian ELF file")
    phoff, = struct.unpack_from("<I", elf, 0x1C)
    phentsize, phnum = struct.unpack_from("<HH", elf, 0x2A)
    loads = []
    for i in range(phnum):
        p_type, offset, vaddr, _, filesz, memsz, flags, _ = struct.unpack_from("<8I", elf, phoff + i * phentsize)
        if p_type == 1:  # PT_LOAD
            loads.append((vaddr, offset, filesz, memsz, flags))
    if not loads:
        raise Bad("no loadable segment")
    loads.sort()
    code = [elf[o:o + f] + bytes(m - f) for v, o, f, m, fl in loads if fl & 1]  # PF_X
    return loads[0][0], code


def code_hash(code):
    h = 0xCBF29CE484222325
    for segment in code:
        for b in segment:
            h = ((h ^ b) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return h


def read_bits(path):
    """{hash: (link, words, bits)} of the coverage file."""
    try:
        with open(path, encoding="ascii") as f:
            lines = f.read().splitlines()
    except (OSError, UnicodeDecodeError) as e:
        raise Bad(f"{path}: {e.strerror if isinstance(e, OSError) else 'not a coverage file'}")
    if not lines or lines[0] != HEADER:
        raise Bad(f'{path}: line 1 is not "{HEADER}"')
    images = {}
    for number, line in enumerate(lines[1:], 2):
        fields = line.split()
        try:
            if len(fields) != 5 or fields[0] != "image":
                raise ValueError
            h, link, words, bits = int(fields[1], 16), int(fields[2], 16), int(fields[3]), bytes.fromhex(fields[4])
            if len(bits) != (words + 7) // 8:
                raise ValueError
        except ValueError:
            raise Bad(f"{path}:{number}: not an image line")
        images[h] = (link, words, bits)
    return images


def disassemble(objdump, elf_path):
    """[(name, [(address, text)])] of every function in .text, instructions only."""
    out = subprocess.run([objdump, "-d", "-C", "-j", ".text", elf_path], capture_output=True, text=True)
    if out.returncode != 0:
        raise Bad(f"{objdump}: {out.stderr.strip()}")
    functions = []
    for line in out.stdout.splitlines():
        head = re.match(r"^([0-9a-f]{8}) <(.*)>:$", line)
        if head:
            functions.append((head.group(2), []))
            continue
        insn = re.match(r"^\s+([0-9a-f]+):\t([0-9a-f]{8}) \t(.*)$", line)
        if insn and functions and not insn.group(3).startswith("."):  # .word: a literal pool
            text = re.sub(r"\s+", " ", insn.group(3).split("@")[0]).strip()
            functions[-1][1].append((int(insn.group(1), 16), text))
    return [(n, i) for n, i in functions if i]


def source_lines(addr2line, elf_path, addresses):
    """{address: "file:line"} of the innermost source line of each address."""
    if not addresses:
        return {}
    out = subprocess.run([addr2line, "-e", elf_path, "-a"] + [f"0x{a:x}" for a in addresses],
                         capture_output=True, text=True)
    if out.returncode != 0:
        raise Bad(f"{addr2line}: {out.stderr.strip()}")
    lines = out.stdout.splitlines()
    found = {}
    for i in range(0, len(lines) - 1, 2):
        place = lines[i + 1].split(" (discriminator")[0]
        path, _, number = place.rpartition(":")
        if os.path.isabs(path):
            rel = os.path.relpath(path, ROOT)
            path = rel if not rel.startswith("..") else os.path.basename(path)
        found[int(lines[i], 16)] = f"{path}:{number}"
    return found


def compress(places):
    """"a.cpp:3, 4, 5, b.cpp:9" from ["a.cpp:3", "a.cpp:4", ...], in the order first met."""
    by_file, order = {}, []
    for p in places:
        path, _, number = p.rpartition(":")
        if path not in by_file:
            by_file[path] = []
            order.append(path)
        if number.isdigit() and int(number) not in by_file[path]:
            by_file[path].append(int(number))
    parts = []
    for path in order:
        numbers = sorted(by_file[path])
        spans, i = [], 0
        while i < len(numbers):
            j = i
            while j + 1 < len(numbers) and numbers[j + 1] == numbers[j] + 1:
                j += 1
            spans.append(str(numbers[i]) if i == j else f"{numbers[i]}-{numbers[j]}")
            i = j + 1
        parts.append(f"{path}:{','.join(spans) if spans else '?'}")
    return ", ".join(parts)


def base_name(name):
    return name.split("(")[0].split("::")[-1]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--elf", required=True)
    ap.add_argument("--bits", required=True)
    ap.add_argument("--out")
    ap.add_argument("--objdump", default="arm-none-eabi-objdump")
    ap.add_argument("--addr2line", default="arm-none-eabi-addr2line")
    ap.add_argument("--expect-run", action="append", default=[], metavar="FUNCTION")
    ap.add_argument("--expect-unrun", action="append", default=[], metavar="FUNCTION")
    args = ap.parse_args()
    try:
        with open(args.elf, "rb") as f:
            elf = f.read()
    except OSError as e:
        raise Bad(f"{args.elf}: {e.strerror}")
    try:
        link, code = code_segments(elf)
    except (Bad, struct.error) as e:
        raise Bad(f"{args.elf}: {e if isinstance(e, Bad) else 'a truncated ELF file'}")
    images = read_bits(args.bits)
    h = code_hash(code)
    if h not in images:
        print(f"arm_coverage: {args.bits} has no coverage of {args.elf} (code hash {h:016x}): "
              "was the suite run with KORVI_ARM_COVERAGE on this build?", file=sys.stderr)
        return 1
    bits_link, words, bits = images[h]

    def ran(address):
        i = (address - bits_link) // 4
        return 0 <= i < words and bits[i // 8] >> (i % 8) & 1

    functions = disassemble(args.objdump, args.elf)
    unrun = [a for _, insns in functions for a, _ in insns if not ran(a)]
    places = source_lines(args.addr2line, args.elf, unrun)

    total = sum(len(i) for _, i in functions)
    run = total - len(unrun)
    whole = sum(1 for _, i in functions if all(ran(a) for a, _ in i))
    percent = 100.0 * run / total if total else 0.0
    summary = f"{run} / {total} instructions of .text run ({percent:.1f} %)"

    report = [f"Instruction coverage of the ARM image {os.path.basename(args.elf)} (code hash {h:016x})",
              f"{summary}; {whole} of {len(functions)} functions run whole.",
              "An instruction has run when it executed: reached with its condition holding.",
              "Literal pools are data and are not counted.", "", "Functions: run / instructions, address, name", ""]
    for name, insns in functions:
        n = sum(1 for a, _ in insns if ran(a))
        report.append(f"  {n:4} / {len(insns):<4} {insns[0][0]:08x}  {name}")
    report += ["", "Never run: address range, instructions, function, source lines, then each instruction", ""]
    for name, insns in functions:
        i = 0
        while i < len(insns):
            if ran(insns[i][0]):
                i += 1
                continue
            j = i
            while j + 1 < len(insns) and not ran(insns[j + 1][0]):
                j += 1
            span = insns[i:j + 1]
            report.append(f"{span[0][0]:08x}-{span[-1][0]:08x} ({len(span)})  {name}  "
                          f"{compress(places.get(a, '?:?') for a, _ in span)}")
            for a, text in span:
                report.append(f"    {a:8x}:  {text:<40} {places.get(a, '')}")
            i = j + 1
    if run == total:
        report.append("(none)")

    if args.out:
        folder = os.path.dirname(os.path.abspath(args.out))
        os.makedirs(folder, exist_ok=True)
        fd, temp = tempfile.mkstemp(dir=folder, prefix=".arm-coverage.")
        os.fchmod(fd, 0o644)
        with os.fdopen(fd, "w") as f:
            f.write("\n".join(report) + "\n")
        os.replace(temp, args.out)
    print(f"ARM image coverage: {summary}" + (f"; report in {args.out}" if args.out else ""))

    failed = False
    by_name = {}
    for name, insns in functions:
        by_name.setdefault(name, insns)
        by_name.setdefault(base_name(name), insns)
    for name in args.expect_run + args.expect_unrun:
        if name not in by_name:
            print(f"arm_coverage: no function {name} in {args.elf}", file=sys.stderr)
            return 2
    for name in args.expect_run:
        if not ran(by_name[name][0][0]):
            print(f"arm_coverage: the first instruction of {name} never ran", file=sys.stderr)
            failed = True
    for name in args.expect_unrun:
        done = [a for a, _ in by_name[name] if ran(a)]
        if done:
            print(f"arm_coverage: {name} ran ({len(done)} instructions, the first at {done[0]:08x})", file=sys.stderr)
            failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except Bad as e:
        print(f"arm_coverage: {e}", file=sys.stderr)
        sys.exit(2)
