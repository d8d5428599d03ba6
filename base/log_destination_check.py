#!/usr/bin/env python3
"""Checks log files, links, flushing, system calls, a full disk and syslog
from outside, with tools that share no code with the library.

  log_destination_check.py PROBE files      names against uname -n, id -un,
                                            the pid and Python's strftime;
                                            headers; links with readlink;
                                            modes with stat; each line in
                                            just its files
  log_destination_check.py PROBE unparsed   before flags are parsed: stderr
                                            only, one warning, no file
  log_destination_check.py PROBE rotate     max_log_size 1: the files hold
                                            every line once, in order
  log_destination_check.py PROBE flush      INFO reaches the file after
                                            logbufsecs, WARNING at once
  log_destination_check.py PROBE strace     O_EXCL, fchmod and no chmod,
                                            DONTNEED at each 256 KiB crossing
  log_destination_check.py PROBE fulldisk   a 256 KiB tmpfs in a private
                                            mount namespace fills and empties
  log_destination_check.py PROBE syslog     a datagram socket bound over
                                            /dev/log; then an empty /dev

The time zone is fixed (TZ) for the probe and for Python. A missing tool
skips (exit 77) unless CI=true, where it fails; a mount namespace or mount
that is not permitted skips.
"""
import os
import re
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import time

SKIP = 77
ZONE = "EST5EDT,M3.2.0,M11.1.0"
PROG = "log_destination_probe"
HEADER_LINES = 6
RECORD = re.compile(r"^([IWEF])\d{4} \d\d:\d\d:\d\d\.\d{6} [ \d]{7} "
                    r"log_destination_probe\.cc:\d+\] (\S+) (\d+) \.*$")


def fail(message):
    sys.exit("FAIL: " + message)


def skip(message):
    if os.environ.get("CI") == "true":
        fail(message)
    print("skipping: " + message)
    sys.exit(SKIP)


def not_permitted(message):
    """What this machine does not allow skips, on CI too."""
    print("skipping: " + message)
    sys.exit(SKIP)


def need(tool):
    path = shutil.which(tool)
    if path is None:
        skip("%s is not installed" % tool)
    return path


def tool_output(*args):
    return subprocess.run(args, check=True, capture_output=True,
                          text=True).stdout.strip()


os.environ["TZ"] = ZONE
time.tzset()


STDERR_FILES = []


class Probe:
    """The probe program, driven one command at a time."""

    def __init__(self, probe, flags, wrapper=(), stderr_path=None):
        self.stderr_path = stderr_path or tempfile.mktemp(prefix="probe-err")
        STDERR_FILES.append(self.stderr_path)
        self.stderr = open(self.stderr_path, "wb")
        self.proc = subprocess.Popen(list(wrapper) + [probe] + list(flags),
                                     stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE,
                                     stderr=self.stderr, text=True)
        first = self.proc.stdout.readline()
        if not first.startswith("pid "):
            self.close()
            fail("probe did not start: %r %r" % (first, self.errors()))
        self.pid = int(first.split()[1])

    def run(self, command):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()
        answer = self.proc.stdout.readline()
        if not answer:
            fail("probe died at %r: %r" % (command, self.errors()))
        return answer.rstrip("\n")

    def close(self):
        self.proc.stdin.close()
        try:
            status = self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            fail("probe hangs")
        self.stderr.close()
        if status != 0:
            fail("probe exited with %d: %r" % (status, self.errors()))

    def errors(self):
        if not self.stderr.closed:
            self.stderr.flush()
        with open(self.stderr_path, "rb") as f:
            return f.read().decode(errors="replace")


def records(path, torn_allowed=0):
    """(severity letter, tag, number) of each record line of a log file;
    up to torn_allowed lines may be cut short (a full disk's doing)."""
    with open(path) as f:
        lines = f.read().split("\n")
    if lines[-1] != "":
        fail("%s does not end with a newline" % path)
    out = []
    for line in lines[HEADER_LINES:-1]:
        m = RECORD.match(line)
        if m:
            out.append((m.group(1), m.group(2), int(m.group(3))))
        elif torn_allowed > 0 and re.match(r"^[IWEF]\d", line):
            torn_allowed -= 1
        else:
            fail("%s: foreign or torn line %r" % (path, line))
    return out


def log_files(directory, severity):
    pattern = re.compile(r"^%s\..*\.log\.%s\.\d{8}-\d{6}\.\d+$" %
                         (re.escape(PROG), severity))
    return sorted(os.path.join(directory, n) for n in os.listdir(directory)
                  if pattern.match(n))


# ---- files ----------------------------------------------------------------


def check_files(probe):
    host = tool_output("uname", "-n")
    user = tool_output("id", "-un")
    work = tempfile.mkdtemp()
    logs, links = os.path.join(work, "logs"), os.path.join(work, "links")
    os.mkdir(logs)
    os.mkdir(links)
    os.umask(0o022)
    before = time.time()
    p = Probe(probe, ["--log_dir=" + logs, "--log_link=" + links])
    p.run("log 0 1 0 info")
    p.run("log 1 1 0 warning")
    p.run("log 2 1 0 error")
    paths = {s: p.run("path %d" % i)
             for i, s in enumerate(("INFO", "WARNING", "ERROR", "FATAL"))}
    p.close()
    after = time.time()

    stamps = {time.strftime("%Y%m%d-%H%M%S", time.localtime(t))
              for t in range(int(before) - 1, int(after) + 2)}
    if paths["FATAL"] != "":
        fail("a FATAL file without a FATAL record: %r" % paths["FATAL"])
    expected_lines = {"INFO": ["info", "warning", "error"],
                      "WARNING": ["warning", "error"], "ERROR": ["error"]}
    for severity, tags in expected_lines.items():
        path = paths[severity]
        name = os.path.basename(path)
        prefix = "%s.%s.%s.log.%s." % (PROG, host, user, severity)
        if os.path.dirname(path) != logs or not name.startswith(prefix):
            fail("%s: unexpected name %r (expected %s...)" %
                 (severity, path, prefix))
        stamp, pid = name[len(prefix):].rsplit(".", 1)
        if stamp not in stamps or int(pid) != p.pid:
            fail("%s: time part %s.%s, expected one of %s and pid %d" %
                 (name, stamp, pid, sorted(stamps), p.pid))
        with open(path) as f:
            header = f.read().split("\n")[:HEADER_LINES]
        created = time.strftime(
            "%Y/%m/%d %H:%M:%S", time.strptime(stamp, "%Y%m%d-%H%M%S"))
        if (header[0] != "Log file created at: " + created or
                header[1] != "Running on machine: " + host or
                not header[2].startswith("Binary: ") or
                not header[3].startswith("Binary: Built at ") or
                not header[4].startswith("Binary: Built for ") or
                header[5] != "Log line format: [IWEF]mmdd hh:mm:ss.uuuuuu "
                             "threadid file:line] msg"):
            fail("%s: header %r" % (name, header))
        got = [tag for _, tag, _ in records(path)]
        if got != tags:
            fail("%s holds %r, expected %r" % (severity, got, tags))
        link = os.path.join(logs, "%s.%s" % (PROG, severity))
        if tool_output("readlink", link) != name:
            fail("%s -> %s, expected %s" %
                 (link, tool_output("readlink", link), name))
        extra = os.path.join(links, "%s.%s" % (PROG, severity))
        if tool_output("readlink", extra) != path:
            fail("%s -> %s, expected %s" %
                 (extra, tool_output("readlink", extra), path))
        if tool_output("stat", "-c", "%a", path) != "644":
            fail("%s: mode %s under umask 022" %
                 (name, tool_output("stat", "-c", "%a", path)))

    # Chosen permissions escape the umask.
    os.umask(0o077)
    chosen = os.path.join(work, "chosen")
    os.mkdir(chosen)
    p = Probe(probe, ["--log_dir=" + chosen])
    p.run("permissions 0664")
    p.run("log 0 1 0 info")
    path = p.run("path 0")
    p.close()
    os.umask(0o022)
    if tool_output("stat", "-c", "%a", path) != "664":
        fail("permissions 0664 under umask 077 gave %s" %
             tool_output("stat", "-c", "%a", path))
    shutil.rmtree(work)
    print("files: names, headers, links, modes and contents as expected")


# ---- unparsed ---------------------------------------------------------------


def check_unparsed(probe):
    logs = tempfile.mkdtemp()
    p = Probe(probe, ["--unparsed", "--log_dir=" + logs])
    p.run("log 0 2 0 early")
    p.run("log 2 1 0 late")
    p.close()
    lines = p.errors().splitlines()
    warning = "WARNING: Logging before InitTavro() is written to STDERR"
    if lines[0] != warning or lines.count(warning) != 1:
        fail("expected one warning first: %r" % lines)
    tags = [RECORD.match(line).group(2) for line in lines[1:]]
    if tags != ["early", "early", "late"]:
        fail("records on stderr: %r" % lines)
    if os.listdir(logs):
        fail("files before flags are parsed: %r" % os.listdir(logs))

    p = Probe(probe, ["--unparsed", "--silent_init", "--log_dir=" + logs])
    p.run("log 0 1 0 quiet")
    p.run("log 1 1 0 loud")
    p.close()
    if "quiet" in p.errors() or "loud" not in p.errors():
        fail("silent_init: %r" % p.errors())
    shutil.rmtree(logs)
    check_environment_defaults(probe)
    print("unparsed: standard error only, one warning, no files; "
          "flag defaults from the environment")


def check_environment_defaults(probe):
    cases = [
        ({}, {"log_dir": "", "max_log_size": "1800", "stderrthreshold": "2",
              "logtostderr": "false", "alsologtostderr": "false"}),
        ({"TEST_TMPDIR": "/t"}, {"log_dir": "/t"}),
        ({"TAVRO_LOG_DIR": "/l", "TEST_TMPDIR": "/t"}, {"log_dir": "/l"}),
        ({"TAVRO_LOG_DIR": "", "TEST_TMPDIR": "/t"}, {"log_dir": "/t"}),
        ({"TAVRO_MAX_LOG_MB": "4096"}, {"max_log_size": "4096"}),
        ({"CORRAL_TASK_HANDLE": ""}, {"stderrthreshold": "3"}),
        ({"TAVRO_LOGTOSTDERR": "true", "TAVRO_ALSOLOGTOSTDERR": "1"},
         {"logtostderr": "true", "alsologtostderr": "true"}),
    ]
    clean = {k: v for k, v in os.environ.items()
             if k not in ("TEST_TMPDIR", "TAVRO_LOG_DIR", "TAVRO_MAX_LOG_MB",
                          "CORRAL_TASK_HANDLE", "TAVRO_LOGTOSTDERR",
                          "TAVRO_ALSOLOGTOSTDERR")}
    for env, flags in cases:
        os.environ.clear()
        os.environ.update(clean, **env)
        p = Probe(probe, ["--unparsed"])
        for name, value in flags.items():
            got = p.run("flag " + name)
            if got != value:
                fail("with %r: --%s=%r, expected %r" % (env, name, got, value))
        p.close()
    # A size beyond int32 is refused like any unparsable default.
    for value in ("4294967297", "2147483648", "x"):
        os.environ.clear()
        os.environ.update(clean, TAVRO_MAX_LOG_MB=value)
        result = subprocess.run([probe], capture_output=True, text=True,
                                input="")
        expected = ("ERROR: error parsing env variable 'TAVRO_MAX_LOG_MB' "
                    "with value '%s'" % value)
        if result.returncode != 1 or result.stderr.strip() != expected:
            fail("TAVRO_MAX_LOG_MB=%s: status %d, %r" %
                 (value, result.returncode, result.stderr))
    os.environ.clear()
    os.environ.update(clean)


# ---- rotate -----------------------------------------------------------------


def check_rotate(probe):
    logs = tempfile.mkdtemp()
    p = Probe(probe, ["--log_dir=" + logs, "--max_log_size=1"])
    batches, per_batch = 0, 400
    end = time.time() + 3.5
    while time.time() < end:
        p.run("log 0 %d 1000 b%d" % (per_batch, batches))
        batches += 1
        p.run("sleep 50")
    p.close()
    files = log_files(logs, "INFO")
    if len(files) < 3:
        fail("expected at least 3 files, got %r" % files)
    seen = []
    for path in files:
        seen += [(tag, n) for _, tag, n in records(path)]
    expected = [("b%d" % b, n) for b in range(batches)
                for n in range(per_batch)]
    if seen != expected:
        fail("rotated files lost, repeated or reordered lines")
    for path in files[:-1]:
        if os.path.getsize(path) < 1 << 20:
            fail("%s rotated below 1 MiB" % path)
    shutil.rmtree(logs)
    print("rotate: %d files hold all %d lines once, in order" %
          (len(files), len(expected)))


# ---- flush ------------------------------------------------------------------


def check_flush(probe):
    logs = tempfile.mkdtemp()
    p = Probe(probe, ["--log_dir=" + logs, "--logbufsecs=1"])

    def tags(severity):
        path = p.run("path %d" % severity)
        return [tag for _, tag, _ in records(path)]

    p.run("log 0 1 0 first")  # a new file is flushed at once
    p.run("log 0 1 0 buffered")
    if tags(0) != ["first"]:
        fail("INFO line flushed before logbufsecs: %r" % tags(0))
    p.run("sleep 1200")
    p.run("log 0 1 0 later")
    if tags(0) != ["first", "buffered", "later"]:
        fail("INFO lines not flushed after logbufsecs: %r" % tags(0))
    p.run("log 0 1 0 held")
    p.run("log 1 1 0 warning")
    if tags(1) != ["warning"] or tags(0)[-2:] != ["held", "warning"]:
        fail("WARNING not written at once: %r %r" % (tags(1), tags(0)))
    p.close()
    shutil.rmtree(logs)
    print("flush: INFO after logbufsecs, WARNING at once")


# ---- strace -----------------------------------------------------------------


def check_strace(probe):
    strace = need("strace")
    logs = tempfile.mkdtemp()
    trace = os.path.join(logs, "trace")
    line_size = 333
    count = 3000
    p = Probe(probe, ["--log_dir=" + logs],
              wrapper=[strace, "-f", "-qq", "-o", trace, "-e",
                       "trace=openat,fadvise64,fchmod,chmod"])
    p.run("permissions 0640")
    p.run("log 1 %d %d s" % (count, line_size))
    paths = [p.run("path 0"), p.run("path 1")]
    p.close()
    with open(trace) as f:
        calls = [line.split(None, 1)[1] for line in f if line.strip()]
    if any(c.startswith("chmod(") for c in calls):
        fail("chmod by path: %r" % [c for c in calls if "chmod" in c])
    page = os.sysconf("SC_PAGE_SIZE")
    for path in paths:
        opens = [c for c in calls if c.startswith('openat(AT_FDCWD, "%s"' % path)]
        if len(opens) != 1 or "O_EXCL" not in opens[0]:
            fail("%s opened as %r" % (path, opens))
        fd = int(opens[0].rsplit("=", 1)[1])
        if not any(c.startswith("fchmod(%d, 0640)" % fd) for c in calls):
            fail("no fchmod of %s (fd %d)" % (path, fd))
        # Every WARNING line is flushed: the file grows line by line.
        with open(path, "rb") as f:
            data = f.read()
        lines = data.split(b"\n")
        length = len(b"\n".join(lines[:HEADER_LINES])) + 1
        expected = []
        flushed = length
        for line in lines[HEADER_LINES:-1]:
            length += len(line) + 1
            flushed += len(line) + 1
            if length >> 18 > (length - flushed) >> 18:
                expected.append(length // page * page)
            flushed = 0
        got = [int(m.group(1)) for m in
               (re.match(r"fadvise64\(%d, 0, (\d+), POSIX_FADV_DONTNEED\)" % fd, c)
                for c in calls) if m]
        if got != expected:
            fail("%s: DONTNEED lengths %r, expected %r" % (path, got, expected))
        if not expected:
            fail("%s: too small to cross 256 KiB" % path)
    shutil.rmtree(logs)
    print("strace: O_EXCL, fchmod only, DONTNEED at each 256 KiB crossing")


# ---- fulldisk ---------------------------------------------------------------


def in_mount_namespace(mode, probe):
    """Runs this script's mode again in a private mount namespace."""
    unshare = need("unshare")
    need("mount")
    if subprocess.run([unshare, "-m", "true"]).returncode != 0:
        not_permitted("no private mount namespace here")
    result = subprocess.run([unshare, "-m", "--propagation", "private",
                             sys.executable, __file__, probe, mode + "-inner"])
    sys.exit(result.returncode)


def mount(*args):
    if subprocess.run(["mount"] + list(args)).returncode != 0:
        not_permitted("mount %s is not permitted" % " ".join(args))


def check_fulldisk(probe):
    disk = tempfile.mkdtemp()
    mount("-t", "tmpfs", "-o", "size=256k", "tmpfs", disk)
    filler = os.path.join(disk, "filler")
    with open(filler, "wb") as f:
        f.write(b"\0" * (128 << 10))
    p = Probe(probe, ["--log_dir=" + disk, "--stop_logging_if_full_disk",
                      "--logbufsecs=1"])
    started = time.time()
    p.run("log 2 600 300 full")
    os.unlink(filler)
    p.run("sleep 1100")
    p.run("log 2 30 300 after")
    p.close()
    if time.time() - started > 30:
        fail("logging to a full disk took %.1f s" % (time.time() - started))
    for severity in ("INFO", "WARNING", "ERROR"):
        (path,) = log_files(disk, severity)
        # The line that met the full disk may be cut short; the next one
        # starts on a line of its own.
        got = records(path, torn_allowed=1)
        full = [n for _, tag, n in got if tag == "full"]
        after = [n for _, tag, n in got if tag == "after"]
        if len(full) >= 600 or full != sorted(full):
            fail("%s: %d of 600 lines while full" % (severity, len(full)))
        if after not in (list(range(30)), list(range(1, 30))):
            fail("%s: after freeing space: %r" % (severity, after))
    subprocess.run(["umount", disk])
    os.rmdir(disk)
    print("fulldisk: lines dropped while full, written again once freed")


# ---- syslog -----------------------------------------------------------------


def check_syslog(probe):
    dev = tempfile.mkdtemp()
    server = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    server.bind(os.path.join(dev, "log"))
    server.settimeout(10)
    mount("--bind", dev, "/dev")
    texts = ["info text", "warning text", "error text", "fatal text"]
    p = Probe(probe, ["--logtostderr"])
    for severity, text in enumerate(texts):
        p.run("syslog %d %s" % (severity, text))
    p.close()
    for severity, text in enumerate(texts):
        message = server.recv(4096).decode()
        m = re.match(r"^<(\d+)>.* %s\[(\d+)\]: (.*)$" % PROG, message)
        if not m:
            fail("syslog datagram %r" % message)
        if ((int(m.group(1)), int(m.group(2)), m.group(3)) !=
                ([14, 12, 11, 8][severity], p.pid, text)):
            fail("syslog datagram %r for severity %d" % (message, severity))
    for text in texts:
        if "] " + text not in p.errors():
            fail("%r missing on stderr: %r" % (text, p.errors()))

    # No logger and no console: the records still reach stderr.
    empty = tempfile.mkdtemp()
    mount("--bind", empty, "/dev")
    p = Probe(probe, ["--logtostderr"])
    for severity, text in enumerate(texts):
        p.run("syslog %d %s" % (severity, text))
    p.close()
    for text in texts:
        if "] " + text not in p.errors():
            fail("without /dev/log, %r missing on stderr" % text)
    subprocess.run(["umount", "/dev"])
    subprocess.run(["umount", "/dev"])
    server.close()
    shutil.rmtree(dev)
    os.rmdir(empty)
    print("syslog: priorities 14, 12, 11, 8 with name and pid; "
          "without /dev/log stderr still")


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    probe, mode = sys.argv[1], sys.argv[2]
    checks = {"files": check_files, "unparsed": check_unparsed,
              "rotate": check_rotate, "flush": check_flush,
              "strace": check_strace, "fulldisk-inner": check_fulldisk,
              "syslog-inner": check_syslog}
    if mode in ("fulldisk", "syslog"):
        in_mount_namespace(mode, probe)
    elif mode in checks:
        checks[mode](probe)
        for path in STDERR_FILES:
            os.unlink(path)
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
