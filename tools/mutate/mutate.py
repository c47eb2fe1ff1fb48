#!/usr/bin/env python3
"""Mutation testing of the image: every mutant that the operators make of the
image's sources is built into a host image (and an ARM image) in a tree of
its own, and the suite is run on it: first on the host image; a mutant that
the host run misses goes on to the ARM run.

Each worker has a copy of the sources, configured with the host preset in
its own build folder, and rebuilds only the two image targets for each
mutant. The tests and tools come from the main build folder, which is
brought up to date first; they load the image named by KORVI_HOST_IMAGE and
KORVI_ARM_IMAGE (phone/built_images.h) or given by --image.

Results: results.tsv and results.json, and summary.txt, in the output folder
(default build/mutate), each written whole under a temporary name and then
renamed. Exit status: 0 when every mutant that built was killed, 1 when one
survived, 2 for bad options or a suite that fails on the unmutated images.
"""

import argparse
import collections
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import operators  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))

# The image's folders. The web image's own files are left out: neither image
# that the suite runs is built from them.
IMAGE_DIRS = ["firmware", "tasks", "config", "ui", "core"]
WEB_ONLY = {"firmware/web_backend.cpp", "firmware/trampolines_web.cpp"}
# Files of one image only: a mutant there goes through that image's run alone.
HOST_ONLY = {"firmware/host_backend.cpp", "firmware/trampolines_x86.S", "firmware/word_backend.h"}
ARM_ONLY = {"firmware/arm_backend.S", "firmware/trampolines_arm.S"}


def image_files():
    files = []
    for d in IMAGE_DIRS:
        for name in sorted(os.listdir(os.path.join(ROOT, d))):
            rel = f"{d}/{name}"
            if rel in WEB_ONLY or not name.endswith((".cpp", ".h", ".S")):
                continue
            files.append(rel)
    return files


def all_mutants(files):
    out = []
    for rel in files:
        with open(os.path.join(ROOT, rel), encoding="utf-8") as f:
            out.extend(operators.mutants_of(rel, f.read()))
    return out


def sample(mutants, n, seed):
    """n mutants spread over the files: the files in a seeded order, one
    mutant of each in turn, each file's mutants in a seeded order."""
    rng = random.Random(seed)
    by_file = collections.OrderedDict()
    for m in mutants:
        by_file.setdefault(m.file, []).append(m)
    files = list(by_file)
    rng.shuffle(files)
    for f in files:
        rng.shuffle(by_file[f])
    picked = []
    while len(picked) < n and any(by_file.values()):
        for f in files:
            if by_file[f] and len(picked) < n:
                picked.append(by_file[f].pop())
    return picked


# ---------------------------------------------------------------- processes


def run(cmd, cwd=None, env=None, timeout=None, log=None):
    """Runs cmd in its own process group; gives (status, output, seconds).
    status is None on a time-out (the whole group is killed)."""
    t0 = time.monotonic()
    p = subprocess.Popen(cmd, cwd=cwd, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                         stdin=subprocess.DEVNULL, start_new_session=True)
    try:
        out, _ = p.communicate(timeout=timeout)
        status = p.returncode
    except subprocess.TimeoutExpired:
        os.killpg(p.pid, signal.SIGKILL)
        out, _ = p.communicate()
        status = None
    text = out.decode("utf-8", "replace")
    if log:
        with open(log, "a", encoding="utf-8") as f:
            f.write(f"$ {' '.join(cmd)}\n{text}\n[status {status}]\n")
    return status, text, time.monotonic() - t0


# ---------------------------------------------------------------- the suite on an image


class Suite:
    """The tests that load the image, for one kind of image, as commands."""

    def __init__(self, build):
        self.build = build
        self.tests = os.path.join(build, "tests", "korvi_tests")
        self.phone = os.path.join(build, "tools", "korvi-phone", "korvi-phone")
        self.fuzz = os.path.join(build, "tools", "korvi-fuzz", "korvi-fuzz")
        self.bcfg = os.path.join(build, "tools", "korvi-bcfg", "korvi-bcfg")
        sdir = os.path.join(ROOT, "tests", "scenarios")
        self.scenarios = sorted(os.path.join(sdir, s) for s in os.listdir(sdir) if s.endswith(".scn"))

    def commands(self, kind, host_image, arm_image, work, related=()):
        """(name, argv, check) in the order they run: the quick and broad
        first, and the unit tests of the mutant's own file before the rest."""
        image = host_image if kind == "host" else arm_image
        tag = "Host" if kind == "host" else "Arm"
        cmds = []
        gtest = [self.tests, "--gtest_fail_fast"]
        own = ":".join(f"*/{r}.*{tag}" for r in related)
        if related:
            cmds.append(("korvi_tests", gtest + [f"--gtest_filter={own}"], None))
        for s in self.scenarios:
            cmds.append((f"scenario {os.path.basename(s)}", [self.phone, "--script", s, "--image", image], None))
        cmds.append(("demo", [self.phone, "--image", image], "all held, no phone fault"))
        cmds.append(("korvi_tests", gtest + [f"--gtest_filter=*{tag}" + (f"-{own}" if related else "")], None))
        if kind == "host":
            cmds.append(("korvi-fuzz host", [self.fuzz, "--image", "host", "--seed", "1", "--events", "4000"], None))
            cmds.append(("korvi-bcfg cli", ["cmake", f"-DBCFG={self.bcfg}", f"-DPHONE={self.phone}",
                                            f"-DWORK={work}/bcfg-cli", "-P",
                                            os.path.join(ROOT, "tests", "cli", "korvi_bcfg_check.cmake")], None))
        else:
            cmds.append(("korvi-fuzz arm", [self.fuzz, "--image", "arm", "--seed", "2", "--events", "2000"], None))
            cmds.append(("korvi-fuzz both", [self.fuzz, "--image", "both", "--seed", "3", "--events", "1500"], None))
        return cmds

    def run(self, kind, host_image, arm_image, work, limit, related=()):
        """Gives ("passed" | "failed" | "timeout", what failed first, seconds)."""
        env = dict(os.environ, KORVI_HOST_IMAGE=host_image, KORVI_ARM_IMAGE=arm_image,
                   TMPDIR=os.path.join(work, "tmp"))
        shutil.rmtree(os.path.join(work, "tmp"), ignore_errors=True)
        shutil.rmtree(os.path.join(work, "bcfg-cli"), ignore_errors=True)
        os.makedirs(os.path.join(work, "tmp"))
        t0 = time.monotonic()
        for name, argv, expect in self.commands(kind, host_image, arm_image, work, related):
            left = limit - (time.monotonic() - t0)
            if left <= 0:
                return "timeout", name, time.monotonic() - t0
            status, out, _ = run(argv, cwd=work, env=env, timeout=left)
            if status is None:
                return "timeout", name, time.monotonic() - t0
            if status != 0 or (expect and expect not in out):
                return "failed", name + first_failure(out, status), time.monotonic() - t0
        return "passed", "", time.monotonic() - t0


def first_failure(out, status=1):
    """What failed first, in a few words, from a command's output."""
    if status < 0:
        # Ended by a signal: the test that was running, if the output says.
        runs = re.findall(r"^\[ RUN      \] (\S+)", out, re.M)
        return f": signal {-status}" + (f" in {runs[-1]}" if runs else "")
    m = re.search(r"^\[  FAILED  \] (\S+)", out, re.M)
    if m:
        return ": " + m.group(1).rstrip(",")
    for line in out.splitlines():
        if re.search(r"FAILED|fault|error|Error", line):
            return ": " + line.strip()[:160]
    return ""


# ---------------------------------------------------------------- workers


def cmake_build(build, target, jobs, timeout, log):
    return run(["cmake", "--build", build, "--target", target, "-j", str(jobs)], timeout=timeout, log=log)


class Worker:
    def __init__(self, index, out_dir, jobs):
        self.dir = os.path.join(out_dir, "work", f"w{index}")
        self.src = os.path.join(self.dir, "src")
        self.build = os.path.join(self.src, "build", "host")
        self.host_image = os.path.join(self.build, "image", "korvi.so")
        self.arm_image = os.path.join(self.build, "arm-image", "korvi.elf")
        self.jobs = jobs
        self.log = os.path.join(self.dir, "log.txt")
        self.originals = {}

    def setup(self, files):
        """A fresh copy of the sources, configured and with both images built."""
        shutil.rmtree(self.dir, ignore_errors=True)
        os.makedirs(self.dir)
        for rel in files:
            dst = os.path.join(self.src, rel)
            os.makedirs(os.path.dirname(dst), exist_ok=True)
            shutil.copy2(os.path.join(ROOT, rel), dst)
        for rel in image_files():
            with open(os.path.join(self.src, rel), encoding="utf-8") as f:
                self.originals[rel] = f.read()
        status, out, _ = run(["cmake", "--preset", "host"], cwd=self.src, log=self.log)
        if status != 0:
            raise RuntimeError(f"configuring {self.src} failed:\n{out[-2000:]}")
        for target in ("korvi_image", "korvi_arm_image"):
            status, out, _ = cmake_build(self.build, target, self.jobs, None, self.log)
            if status != 0:
                raise RuntimeError(f"building {target} in {self.build} failed:\n{out[-2000:]}")

    def write(self, rel, text):
        path = os.path.join(self.src, rel)
        tmp = path + ".mutating"
        with open(tmp, "w", encoding="utf-8") as f:
            f.write(text)
        os.replace(tmp, path)
        # Newer than anything built before, so that make rebuilds from it.
        now = time.time_ns()
        os.utime(path, ns=(now, now))

    def test(self, m, suite, limits):
        """Builds and runs one mutant; gives its record."""
        rec = {"id": m.id, "file": m.file, "line": m.line, "op": m.op,
               "original": m.original_line, "mutated": m.mutated_line}
        t0 = time.monotonic()
        open(self.log, "w").close()
        self.write(m.file, m.apply(self.originals[m.file]))
        try:
            status, phase, detail = self._test(m, suite, limits)
        finally:
            self.write(m.file, self.originals[m.file])
        rec.update(status=status, phase=phase, detail=detail, seconds=round(time.monotonic() - t0, 1))
        return rec

    def _test(self, m, suite, limits):
        for image in (self.host_image, self.arm_image):
            if os.path.exists(image):
                os.remove(image)
        # The host image is always built, so that it matches the sources even
        # for a mutant of the ARM image alone (the ARM run compares the two).
        st, out, _ = cmake_build(self.build, "korvi_image", self.jobs, limits["build"], self.log)
        if st is None:
            return "timeout", "host build", ""
        if st != 0 or not os.path.exists(self.host_image):
            return "build_failure", "host build", compile_error(out)
        if m.file not in ARM_ONLY:
            res, what, _ = suite.run("host", self.host_image, self.arm_image, self.dir, limits["host"],
                                     related_suites(m.file))
            if res != "passed":
                return ("killed" if res == "failed" else "timeout"), "host", what
            if m.file in HOST_ONLY:
                return "survived", "host", ""
        st, out, _ = cmake_build(self.build, "korvi_arm_image", self.jobs, limits["build"], self.log)
        if st is None:
            return "timeout", "arm build", ""
        if st != 0 or not os.path.exists(self.arm_image):
            return "build_failure", "arm build", compile_error(out)
        res, what, _ = suite.run("arm", self.host_image, self.arm_image, self.dir, limits["arm"],
                                 related_suites(m.file))
        if res != "passed":
            return ("killed" if res == "failed" else "timeout"), "arm", what
        return "survived", "arm", ""


def related_suites(rel):
    """The test suites of tests/<name>_test.cpp for an image file <name>.cpp:
    run first, they kill most of its mutants soonest."""
    stem = os.path.splitext(os.path.basename(rel))[0]
    path = os.path.join(ROOT, "tests", f"{stem}_test.cpp")
    if not os.path.exists(path):
        return ()
    with open(path, encoding="utf-8") as f:
        return tuple(sorted(set(re.findall(r"^TEST_[PF]\((\w+),", f.read(), re.M))))


def compile_error(out):
    for line in out.splitlines():
        if "error" in line:
            return line.strip()[-200:]
    return ""


# ---------------------------------------------------------------- results


def write_atomic(path, text):
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


FIELDS = ["id", "status", "phase", "file", "line", "op", "seconds", "original", "mutated", "detail"]


def write_results(out_dir, records, header):
    records = sorted(records, key=lambda r: (r["file"], r["line"], r["op"], r["id"]))
    rows = ["\t".join(FIELDS)]
    for r in records:
        rows.append("\t".join(str(r.get(k, "")).replace("\t", " ") for k in FIELDS))
    write_atomic(os.path.join(out_dir, "results.tsv"), "\n".join(rows) + "\n")
    write_atomic(os.path.join(out_dir, "results.json"),
                 json.dumps({"run": header, "mutants": records}, indent=1, ensure_ascii=False) + "\n")
    write_atomic(os.path.join(out_dir, "summary.txt"), summary(records, header))


def summary(records, header):
    by_status = collections.Counter(r["status"] for r in records)
    built = sum(v for k, v in by_status.items() if k != "build_failure")
    killed = by_status["killed"] + by_status["timeout"]
    lines = [f"mutation run: {header.get('command', '')}",
             f"started {header.get('started', '')}, {header.get('minutes', '?')} minutes, "
             f"{header.get('jobs', '?')} workers",
             f"mutants: {len(records)}; built: {built}; killed: {by_status['killed']}; "
             f"time-outs: {by_status['timeout']}; survived: {by_status['survived']}; "
             f"build failures: {by_status['build_failure']}",
             f"score (killed and time-outs / built): {killed}/{built}"
             + (f" = {100.0 * killed / built:.1f} %" if built else ""),
             "", "by operator (mutants, built, survived):"]
    def counts(key, width):
        """One line per value of the record's key: mutants, built, survived."""
        table = collections.OrderedDict()
        for r in sorted(records, key=lambda r: r[key]):
            c = table.setdefault(r[key], [0, 0, 0])
            c[0] += 1
            c[1] += r["status"] != "build_failure"
            c[2] += r["status"] == "survived"
        return [f"  {name:{width}} {n:5} {b:5} {s:5}" for name, (n, b, s) in table.items()]

    lines += counts("op", 20)
    lines += ["", "by file (mutants, built, survived):"]
    lines += counts("file", 28)
    surv = [r for r in records if r["status"] == "survived"]
    lines += ["", f"survivors ({len(surv)}):"]
    for r in sorted(surv, key=lambda r: (r["file"], r["line"])):
        lines.append(f"  {r['id']} {r['file']}:{r['line']} {r['op']}: {r['mutated']}")
    return "\n".join(lines) + "\n"


# ---------------------------------------------------------------- main


def main():
    ap = argparse.ArgumentParser(prog="mutate.sh", description=__doc__.split("\n\n")[0])
    ap.add_argument("--jobs", type=int, default=4, help="mutants built and run at once (default 4)")
    ap.add_argument("--build-jobs", type=int, default=2, help="make -j of each worker's image build (default 2)")
    ap.add_argument("--sample", type=int, metavar="N", help="a seeded sample of N mutants spread over the files")
    ap.add_argument("--seed", type=int, default=1, help="seed of --sample (default 1)")
    ap.add_argument("--files", nargs="+", metavar="FILE", help="only mutants of these image files")
    ap.add_argument("--ops", nargs="+", metavar="OP", help="only mutants of these operators")
    ap.add_argument("--ids", nargs="+", metavar="ID", help="only these mutants")
    ap.add_argument("--list", action="store_true", help="show the mutants and their counts, run nothing")
    ap.add_argument("--out", default=os.path.join(ROOT, "build", "mutate"), help="output folder")
    ap.add_argument("--build-dir", default=os.path.join(ROOT, "build", "host"),
                    help="the configured host build of the tests and tools (default build/host)")
    ap.add_argument("--timeout-factor", type=float, default=5.0,
                    help="a run's time limit, as a multiple of the unmutated run's time (default 5)")
    args = ap.parse_args()
    args.out = os.path.abspath(args.out)
    args.build_dir = os.path.abspath(args.build_dir)

    files = image_files()
    if args.files:
        want = [os.path.relpath(os.path.abspath(f), ROOT) if os.path.exists(f) else f for f in args.files]
        bad = [f for f in want if f not in files]
        if bad:
            print(f"mutate.sh: --files: {bad[0]} is not one of the image's sources", file=sys.stderr)
            return 2
        files = [f for f in files if f in want]
    mutants = all_mutants(files)
    if args.ops:
        known = {m.op for m in mutants}
        bad = [o for o in args.ops if o not in known]
        if bad:
            print(f"mutate.sh: --ops: no mutant of operator {bad[0]}", file=sys.stderr)
            return 2
        mutants = [m for m in mutants if m.op in args.ops]
    if args.ids:
        mutants = [m for m in mutants if m.id in args.ids]
        if len(mutants) != len(set(args.ids)):
            print("mutate.sh: --ids: an id names no mutant", file=sys.stderr)
            return 2
    if args.sample is not None:
        if args.sample < 1:
            print("mutate.sh: --sample must be at least 1", file=sys.stderr)
            return 2
        mutants = sample(mutants, args.sample, args.seed)
    if args.jobs < 1 or args.build_jobs < 1:
        print("mutate.sh: --jobs and --build-jobs must be at least 1", file=sys.stderr)
        return 2

    if args.list:
        for m in mutants:
            print(f"{m.id} {m.file}:{m.line} {m.op}: {m.mutated_line}")
        counts = collections.Counter(m.op for m in mutants)
        print(f"{len(mutants)} mutants: " + ", ".join(f"{k} {v}" for k, v in sorted(counts.items())))
        return 0
    if not mutants:
        print("mutate.sh: no mutants to run", file=sys.stderr)
        return 2

    started = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())
    t_start = time.monotonic()
    os.makedirs(args.out, exist_ok=True)
    log = os.path.join(args.out, "base-build.log")
    open(log, "w").close()
    # The tests and tools, and the unmutated images, brought up to date.
    print(f"mutate: building the tests and tools in {os.path.relpath(args.build_dir, ROOT)}", flush=True)
    st, out, _ = run(["cmake", "--build", args.build_dir, "-j", str(min(8, args.jobs * args.build_jobs))], log=log)
    if st != 0:
        print(f"mutate.sh: the build of the tests failed (see {log})", file=sys.stderr)
        return 2
    suite = Suite(args.build_dir)
    base_work = os.path.join(args.out, "work", "base")
    os.makedirs(base_work, exist_ok=True)
    base_host = os.path.join(args.build_dir, "image", "korvi.so")
    base_arm = os.path.join(args.build_dir, "arm-image", "korvi.elf")

    # The suite must pass on the unmutated images; their times set the limits.
    print("mutate: the suite on the unmutated images", flush=True)
    limits = {"build": 300}
    for kind in ("host", "arm"):
        res, what, secs = suite.run(kind, base_host, base_arm, base_work, 1800)
        if res != "passed":
            print(f"mutate.sh: the {kind} run fails on the unmutated image ({what})", file=sys.stderr)
            return 2
        limits[kind] = max(60.0, args.timeout_factor * secs)
        print(f"mutate:   {kind} run {secs:.1f} s, limit {limits[kind]:.0f} s", flush=True)

    copy = subprocess.run(["git", "ls-files", "-co", "--exclude-standard"], cwd=ROOT, capture_output=True,
                          text=True, check=True).stdout.split()
    copy = [f for f in copy if os.path.isfile(os.path.join(ROOT, f))]
    jobs = min(args.jobs, len(mutants))
    workers = [Worker(i, args.out, args.build_jobs) for i in range(jobs)]
    print(f"mutate: {jobs} build trees", flush=True)
    errors = []

    def setup(w):
        try:
            w.setup(copy)
        except Exception as e:  # reported below
            errors.append(str(e))
    threads = [threading.Thread(target=setup, args=(w,)) for w in workers]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        print(f"mutate.sh: {errors[0]}", file=sys.stderr)
        return 2

    header = {"command": " ".join(["scripts/mutate.sh"] + sys.argv[1:]), "started": started, "jobs": jobs,
              "limits_seconds": {k: round(v) for k, v in limits.items()}}
    queue = list(reversed(mutants))
    records = []
    lock = threading.Lock()
    total = len(mutants)

    def work(w):
        while True:
            with lock:
                if not queue:
                    return
                m = queue.pop()
            rec = w.test(m, suite, limits)
            with lock:
                records.append(rec)
                done = len(records)
                mark = {"killed": "killed", "survived": "SURVIVED", "build_failure": "no build",
                        "timeout": "time-out"}[rec["status"]]
                print(f"[{done}/{total}] {mark:8} {m.id} {m.file}:{m.line} {m.op} ({rec['seconds']} s)",
                      flush=True)
                if done % 25 == 0:
                    header["minutes"] = round((time.monotonic() - t_start) / 60, 1)
                    write_results(args.out, records, header)

    threads = [threading.Thread(target=work, args=(w,)) for w in workers]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    header["minutes"] = round((time.monotonic() - t_start) / 60, 1)
    write_results(args.out, records, header)
    text = summary(records, header)
    print(text.split("\nby operator")[0])
    surv = [r for r in records if r["status"] == "survived"]
    for r in surv:
        print(f"survived: {r['id']} {r['file']}:{r['line']} {r['op']}: {r['mutated']}")
    print(f"mutate: results in {os.path.relpath(args.out, ROOT)}/results.tsv, summary.txt")
    return 1 if surv else 0


if __name__ == "__main__":
    sys.exit(main())
