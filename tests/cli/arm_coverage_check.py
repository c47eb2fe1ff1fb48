#!/usr/bin/env python3
"""The ARM coverage plumbing, end to end: korvi-phone with KORVI_ARM_COVERAGE
records what ran, runs that end at once merge into one file, and the report
reads it.

  arm_coverage_check.py KORVI_PHONE ARM_IMAGE REPORT_SCRIPT WORK

1. A copy of the image whose main is five instructions of its own:
   mov r0, #0; cmp r0, #1; moveq r0, #5; movne r0, #6; bx lr. After
   "install" exactly those that executed are marked: not the moveq (its
   condition failed), and nothing of main after the bx lr.
2. The image itself, two scenarios at once into one file: one only sends the
   idle task 0x6000, the other only opens the switcher. The file must hold
   what each of them alone ran (main, MyIDLECSM_onMessage, maincsm_oncreate),
   never what neither ran (bm_menu_onkey), and still the copy's bitmap.
"""

import os
import shutil
import struct
import subprocess
import sys

PATCH = [0xE3A00000, 0xE3500001, 0x03A00005, 0x13A00006, 0xE12FFF1E]
RAN = [True, True, False, True, True]


def fail(why):
    print(f"arm_coverage_check: {why}", file=sys.stderr)
    sys.exit(1)


def symbol_offset(elf, name):
    """(file offset, address) of the function `name`."""
    shoff, = struct.unpack_from("<I", elf, 0x20)
    shentsize, shnum = struct.unpack_from("<HH", elf, 0x2E)
    phoff, = struct.unpack_from("<I", elf, 0x1C)
    phentsize, phnum = struct.unpack_from("<HH", elf, 0x2A)
    sections = [struct.unpack_from("<10I", elf, shoff + i * shentsize) for i in range(shnum)]
    for s in sections:
        if s[1] != 2:  # SHT_SYMTAB
            continue
        strtab = sections[s[6]][4]
        for off in range(s[4], s[4] + s[5], 16):
            st_name, value, _, info, _, _ = struct.unpack_from("<IIIBBH", elf, off)
            end = elf.index(b"\0", strtab + st_name)
            if elf[strtab + st_name:end].decode() == name and info & 0xF == 2:  # STT_FUNC
                for i in range(phnum):
                    p = struct.unpack_from("<8I", elf, phoff + i * phentsize)
                    if p[0] == 1 and p[2] <= value < p[2] + p[4]:
                        return p[1] + value - p[2], value
    fail(f"no function {name} in the image")


def bitmap(path):
    """{hash: (link, words, bits)} of the coverage file."""
    with open(path) as f:
        lines = f.read().splitlines()
    if lines[0] != "korvi-arm-coverage 1":
        fail(f"{path}: line 1 is {lines[0]!r}")
    out = {}
    for line in lines[1:]:
        _, h, link, words, bits = line.split()
        out[h] = (int(link, 16), int(words), bytes.fromhex(bits))
    return out


def ran(entry, address):
    link, words, bits = entry
    i = (address - link) // 4
    return 0 <= i < words and bool(bits[i // 8] >> (i % 8) & 1)


def run_phone(phone, image, script, cov, work):
    path = os.path.join(work, os.path.basename(script[0]))
    with open(path, "w") as f:
        f.write(script[1])
    env = dict(os.environ, KORVI_ARM_COVERAGE=cov)
    return subprocess.Popen([phone, "--script", path, "--image", image, "--root", os.path.join(work, script[0] + ".d")],
                            env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)


def main():
    phone, image, report, work = sys.argv[1:5]
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    cov = os.path.join(work, "coverage.bits")

    # 1. The copy with a main of its own.
    with open(image, "rb") as f:
        elf = bytearray(f.read())
    offset, main_addr = symbol_offset(elf, "main")
    for i, word in enumerate(PATCH):
        struct.pack_into("<I", elf, offset + 4 * i, word)
    copy = os.path.join(work, "patched.elf")
    with open(copy, "wb") as f:
        f.write(elf)
    p = run_phone(phone, copy, ("patched", "install\n"), cov, work)
    p.communicate()
    if not os.path.exists(cov):
        fail("a run with KORVI_ARM_COVERAGE wrote no coverage file")
    images = bitmap(cov)
    if len(images) != 1:
        fail(f"one image ran, the file has {len(images)}")
    copy_hash, entry = next(iter(images.items()))
    for i, expected in enumerate(RAN + [False, False]):
        if ran(entry, main_addr + 4 * i) != expected:
            fail(f"instruction {i} of the copy's main ({main_addr + 4 * i:#x}) is "
                 f"{'not ' if expected else ''}marked; marked: "
                 f"{[ran(entry, main_addr + 4 * j) for j in range(len(RAN) + 2)]}")

    # 2. Two scenarios at once on the image, merged.
    runs = [run_phone(phone, image, s, cov, work) for s in
            [("message.scn", "app A\ninstall\nmessage idle 0x6000\n"),
             ("switcher.scn", "app A\ninstall\nhold ENTER\nexpect top switcher\n")]]
    for r in runs:
        out, _ = r.communicate()
        if r.returncode != 0:
            fail(f"a scenario failed (status {r.returncode}): {out}")
    if copy_hash not in bitmap(cov):
        fail("the merge dropped the copy's bitmap")
    check = subprocess.run([sys.executable, report, "--elf", image, "--bits", cov,
                            "--out", os.path.join(work, "report.txt"),
                            "--expect-run", "main", "--expect-run", "MyIDLECSM_onMessage",
                            "--expect-run", "maincsm_oncreate", "--expect-unrun", "bm_menu_onkey"],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if check.returncode != 0:
        fail(f"the report of the merged file (status {check.returncode}): {check.stdout}")
    print(check.stdout, end="")


if __name__ == "__main__":
    main()
