#!/usr/bin/env python3
"""Checks log records against tools that share no code with the library.

  logging_probe_check.py PROBE encode   value encoding through protoc
                                        --decode_raw; printed numbers against
                                        Python's %-formatting
  logging_probe_check.py PROBE prefix   the line prefix against Python's clock
                                        in two time zones
  logging_probe_check.py PROBE threads  8 threads x 20000 records through a
                                        pipe: every line whole, every
                                        thread's records complete and in order
  logging_probe_check.py PROBE fatal    the fatal stack trace's addresses
                                        through addr2line
  logging_probe_check.py PROBE status   the status file's system calls
                                        through strace

A missing tool skips (exit 77) unless CI=true, where it fails.
"""
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

SKIP = 77


def need(tool):
    path = shutil.which(tool)
    if path is None:
        if os.environ.get("CI") == "true":
            sys.exit("%s is missing" % tool)
        print("skipping: %s is not installed" % tool)
        sys.exit(SKIP)
    return path


def fail(message):
    sys.exit("FAIL: " + message)


# Before flags are parsed, the first record on standard error is preceded by
# this line, once.
EARLY_WARNING = "WARNING: Logging before InitTavro() is written to STDERR"


def without_early_warning(lines):
    if not lines or lines[0] != EARLY_WARNING:
        fail("expected the early-logging warning first: %r" % lines[:2])
    return lines[1:]


# ---- encode -------------------------------------------------------------------


def parse_decode_raw(text):
    """protoc --decode_raw output as nested lists of (field, value)."""
    root = []
    stack = [root]
    for line in text.splitlines():
        line = line.strip()
        if not line:
            continue
        if line == "}":
            stack.pop()
            continue
        m = re.match(r"^(\d+) \{$", line)
        if m:
            child = []
            stack[-1].append((int(m.group(1)), child))
            stack.append(child)
            continue
        m = re.match(r"^(\d+): (.*)$", line)
        if not m:
            fail("unexpected protoc line: %r" % line)
        stack[-1].append((int(m.group(1)), parse_scalar(m.group(2))))
    return root


def parse_scalar(text):
    if text.startswith('"'):
        # protoc writes C escapes: octal, \n, \", \\.
        body = text[1:-1].encode("latin-1")
        return body.decode("unicode_escape").encode("latin-1")
    if text.startswith("0x"):
        return int(text, 16)
    return int(text)


def double_bits(value):
    return struct.unpack("<Q", struct.pack("<d", value))[0]


U64 = (1 << 64) - 1
# std::setprecision goes through the stream like any other value and leaves
# an empty text item.
EMPTY = (7, [(1, b"")])

# name: (top-level items the encoding must hold, printed text)
ENCODE_CASES = {
    "int_min": ([(7, [(2, -2**31 & U64)])], "%d" % -2**31),
    "int64_min": ([(7, [(2, -2**63 & U64)])], "%d" % -2**63),
    "int64_max": ([(7, [(2, 2**63 - 1)])], "%d" % (2**63 - 1)),
    "uint64_max": ([(7, [(3, U64)])], "%d" % U64),
    "zero": ([(7, [(2, 0)])], "0"),
    "hex": ([(7, [(2, 255), (15, [(3, 16)])])], "%#x" % 255),
    # C prints octal with a leading 0, Python with 0o.
    "oct": ([(7, [(3, 8), (15, [(3, 8)])])], "0%o" % 8),
    "bool_true": ([(7, [(5, 1)])], "true"),
    "bool_false": ([(7, [(5, 0)])], "false"),
    "char": ([(7, [(1, b"q")])], "q"),
    "double": ([(7, [(4, double_bits(3.14159265358979))])],
               "%.6g" % 3.14159265358979),
    "double_precision": (
        [EMPTY, (7, [(4, double_bits(2.0 / 3)), (15, [(1, 3)])])],
        "%.3g" % (2.0 / 3)),
    "double_fixed": (
        [EMPTY, (7, [(4, double_bits(1234.5678)), (15, [(1, 2), (2, 1)])])],
        "%.2f" % 1234.5678),
    "double_scientific": (
        [EMPTY, (7, [(4, double_bits(0.000123)), (15, [(1, 4), (4, 1)])])],
        "%.4e" % 0.000123),
    "double_precision_cap": (
        [EMPTY, (7, [(4, double_bits(0.1)), (15, [(1, 127)])])],
        "%.127g" % 0.1),
    "literal": ([(7, [(6, b"Go, literal")])], "Go, literal"),
    "non_constant_array": ([(7, [(1, b"mutable")])], "mutable"),
    "std_string": ([(7, [(1, b"built at run time")])], "built at run time"),
    "manipulator_endl": ([(7, [(1, b"\n")])], ""),
    "pointer": ([(7, [(3, 0xbeef), (15, [(3, 16)])])], "%#x" % 0xbeef),
}


def check_encode(probe):
    protoc = need("protoc")
    out = subprocess.run([probe, "encode"], check=True, capture_output=True,
                         text=True).stdout
    seen = set()
    for line in out.splitlines():
        name, encoded_hex, message_hex = line.split("\t")
        encoded = bytes.fromhex(encoded_hex)
        message = bytes.fromhex(message_hex).decode("latin-1")
        decoded = subprocess.run([protoc, "--decode_raw"], input=encoded,
                                 check=True, capture_output=True).stdout
        items = parse_decode_raw(decoded.decode("latin-1"))
        want_items, want_text = ENCODE_CASES[name]
        if items != want_items:
            fail("%s: protoc shows %r, expected %r" % (name, items,
                                                      want_items))
        if message != want_text:
            fail("%s: printed %r, Python prints %r" % (name, message,
                                                       want_text))
        seen.add(name)
    if seen != set(ENCODE_CASES):
        fail("cases missing from the probe: %s" %
             sorted(set(ENCODE_CASES) - seen))
    print("encode: %d cases agree with protoc and Python" % len(seen))


# ---- prefix -------------------------------------------------------------------

PREFIX = re.compile(r"^([IWEF])(\d\d)(\d\d) (\d\d):(\d\d):(\d\d)\.(\d{6}) "
                    r"([ \d]{7}) ([^ :]+):(\d+)\] (.*)$")


def check_prefix(probe):
    # POSIX rules need no zone files.
    for zone in ("UTC0", "EST5EDT,M3.2.0,M11.1.0", "NZST-12NZDT,M9.5.0,M4.1.0/3"):
        env = dict(os.environ, TZ=zone)
        result = subprocess.run([probe, "prefix"], check=True,
                                capture_output=True, text=True, env=env)
        os.environ["TZ"] = zone
        time.tzset()
        now = time.time()
        tid, line = (int(x) for x in result.stdout.split())
        records = without_early_warning(result.stderr.splitlines())
        if len(records) != 1:
            fail("%s: expected one record, got %r" % (zone, records))
        m = PREFIX.match(records[0])
        if not m:
            fail("%s: malformed prefix: %r" % (zone, records[0]))
        month, day, hour, minute, second = (int(m.group(i))
                                            for i in range(2, 7))
        year = time.localtime(now).tm_year
        stamp = time.mktime((year, month, day, hour, minute, second, 0, 0,
                             -1)) + int(m.group(7)) / 1e6
        if abs(stamp - now) > 1.0:
            fail("%s: record time %s is %.3f s from Python's clock" %
                 (zone, records[0][:22], stamp - now))
        if m.group(1) != "I" or int(m.group(8)) != tid:
            fail("%s: severity or thread id wrong in %r (thread %d)" %
                 (zone, records[0], tid))
        if m.group(9) != "logging_probe.cc" or int(m.group(10)) != line:
            fail("%s: file or line wrong in %r (line %d)" %
                 (zone, records[0], line))
        if m.group(11) != "probe record":
            fail("%s: message wrong in %r" % (zone, records[0]))
    print("prefix: time, thread, file and line agree in three zones")


# ---- threads ------------------------------------------------------------------


def check_threads(probe, threads=8, records=20000):
    proc = subprocess.Popen([probe, "threads", str(threads), str(records)],
                            stderr=subprocess.PIPE)
    line_re = re.compile(rb"^I\d{4} [\d:.]{15} [ \d]{7} logging_probe\.cc:\d+\] "
                         rb"thread (\d+) record (\d+) padding (\.*)$")
    next_record = [0] * threads
    if proc.stderr.readline().rstrip(b"\n").decode() != EARLY_WARNING:
        fail("expected the early-logging warning first")
    for raw in proc.stderr:
        m = line_re.match(raw.rstrip(b"\n"))
        if not m or not raw.endswith(b"\n"):
            fail("torn or foreign line: %r" % raw)
        t, i = int(m.group(1)), int(m.group(2))
        if len(m.group(3)) != t * 7 % 50:
            fail("line of thread %d lost bytes: %r" % (t, raw))
        if i != next_record[t]:
            fail("thread %d: record %d after %d" % (t, i, next_record[t] - 1))
        next_record[t] += 1
    if proc.wait() != 0:
        fail("probe exited with %d" % proc.returncode)
    if next_record != [records] * threads:
        fail("records per thread: %r" % next_record)
    print("threads: %d x %d records whole and in order" % (threads, records))


# ---- fatal --------------------------------------------------------------------


def check_fatal(probe):
    addr2line = need("addr2line")
    result = subprocess.run([probe, "fatal"], capture_output=True, text=True)
    if result.returncode != -signal.SIGABRT:
        fail("fatal record ended with %d, not SIGABRT" % result.returncode)
    lines = without_early_warning(result.stderr.splitlines())
    if not lines[0].endswith("] probe fatal at depth 1"):
        fail("unexpected first line %r" % lines[0])
    if lines[1] != "*** Check failure stack trace: ***":
        fail("no trace header: %r" % lines[1:3])
    addresses = []
    for line in lines[2:]:
        m = re.match(r"^    @ +(0x[0-9a-f]+)$", line)
        if not m:
            fail("malformed trace line %r" % line)
        # A return address points after the call; its call site is before.
        addresses.append("%#x" % (int(m.group(1), 16) - 1))
    out = subprocess.run([addr2line, "-f", "-C", "-e", probe] + addresses,
                         check=True, capture_output=True, text=True).stdout
    # Drop the suffix of a specialized copy ("f(int) [clone .constprop.0]").
    functions = [re.sub(r" \[clone [^]]*\]$", "", f)
                 for f in out.splitlines()[0::2]]
    named = [f for f in functions if f != "??"]
    want = ["(anonymous namespace)::FailingFunction(int)",
            "(anonymous namespace)::CallerOfFailingFunction()"]
    if named[:2] != want:
        fail("the trace resolves to %r, expected %r first" % (named, want))
    print("fatal: the trace resolves to %s" % " <- ".join(named[:3]))


# ---- status -------------------------------------------------------------------


def check_status(probe):
    strace = need("strace")
    with tempfile.TemporaryDirectory() as folder:
        trace = os.path.join(folder, "trace")
        env = dict(os.environ, TAVRO_STATUS_DIR=folder)
        subprocess.run([strace, "-f", "-o", trace, "-e", "trace=openat,rename",
                        probe, "status", "7 of 10"], check=True, env=env,
                       capture_output=True)
        calls = [line for line in open(trace) if folder in line]
        status = os.path.join(folder, "STATUS")
        temporary = status + ".new"
        opened = [i for i, c in enumerate(calls)
                  if 'openat(' in c and '"%s"' % temporary in c]
        renamed = [i for i, c in enumerate(calls)
                   if 'rename("%s", "%s")' % (temporary, status) in c]
        if len(opened) != 1 or len(renamed) != 1 or opened[0] > renamed[0]:
            fail("expected an open of STATUS.new, then the rename: %r" % calls)
        flags = calls[opened[0]]
        for flag in ("O_WRONLY", "O_CREAT", "O_TRUNC", "O_NOFOLLOW",
                     "O_CLOEXEC"):
            if flag not in flags:
                fail("STATUS.new opened without %s: %s" % (flag, flags))
        with open(status) as f:
            if f.read() != "7 of 10":
                fail("status file holds the wrong text")
    print("status: STATUS.new opened without following links, then renamed")


def main():
    probe, what = sys.argv[1], sys.argv[2]
    {"encode": check_encode, "prefix": check_prefix,
     "threads": check_threads, "fatal": check_fatal,
     "status": check_status}[what](probe)


if __name__ == "__main__":
    main()
