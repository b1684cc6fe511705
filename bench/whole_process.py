#!/usr/bin/env python3
"""Whole-process benchmarks of the client and the local server, each next to a reference
measured in the same run.

  download  the client fetches a 64 MiB file ("@download" typed on its terminal): time from
            the request to the file complete on disk, and the client's peak RSS (limit
            16 MiB, a quarter of the file); reference:
            the same 64 MiB read raw from a socket into a scratch buffer, and read raw
            and written to a file
  burst     a scripted peer sends 100,000 chat lines at once; time until the last is
            shown, in the plain console, in the interactive one (with a half-typed line
            that the burst goes around) and in the full screen (read through a terminal
            emulator, since it redraws only what changed); every console line must be
            shown whole and in order, and the full screen must end with the newest lines;
            a key typed during the burst must be echoed; the front ends take turns in a
            rotating order; references: the shown lines copied onto a terminal in large
            blocks (cat of a file holding exactly them: the floor, run right before each
            front end), the wire bytes read raw from a socket and copied raw onto a
            terminal by cat, and the shown lines copied onto a terminal one write per line
  idle      each front end connected and idle for 10 s: CPU ticks and RSS; peer: irssi,
            idle on a terminal of its own (it does not speak this protocol, so it is not
            connected)
  startup   each front end from its start to its first prompt on a terminal, measured by
            bench/startup_timer; reference: printf of the same prompt, started the same way
  fanout    500 clients of a load generator on the local server, each chat line relayed to
            all: messages relayed per second and server CPU per message; reference: a raw
            relay that gathers the bytes of each wait for events and sends them to every
            connection in one send, without parsing; also a relay that sends each read to
            every connection on its own
  bigfanout 10,000 idle, logged-on clients of the load generator (--big-fanout-clients):
            the server's resident memory per connection (VmRSS after the logons less
            before, divided), and the time for one chat line to reach all of them with the
            server's CPU for it, over several rounds of one line each
            (--big-fanout-rounds); reference: the floor, a bare loop that sends the same
            bytes to every connection with one sendmsg() each (no chat room, no queues),
            run right before the server with the same load and rounds
  storm     a logon storm: 500 clients (--storm-clients) log on over 2 s, each asking for
            the user list as a client does: once per notice (the client's old rule) and by
            the client's own coalescing rule; bytes the server sent, its CPU, and the time
            until every client's list is current; then the coalescing rule alone at 2,000
            clients (--storm-big-clients; once per notice would take tens of GB there)

Everything runs on 127.0.0.1; the client only connects to port 9002, so that port must be
free (bench/run.sh runs this script in a private network namespace when it can). Every wait
has a time limit and every process started here is stopped before the script ends.
"""

import argparse
import ctypes
import ctypes.util
import errno
import fcntl
import json
import os
import re
import select
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import termios
import threading
import time

PORT = 9002
RAW_PORT = 9003
TOOLS = None  # folder of the helper programs, set by main()
CLK_TCK = os.sysconf("SC_CLK_TCK")
MIB = 1 << 20

children = []  # every process started here, stopped at the end


def log(text):
    print(text, file=sys.stderr, flush=True)


def stop_all():
    for proc in children:
        if proc.poll() is None:
            proc.terminate()
    deadline = time.monotonic() + 3
    for proc in children:
        try:
            proc.wait(timeout=max(0.1, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    children.clear()


def spawn(argv, **kwargs):
    proc = subprocess.Popen(argv, **kwargs)
    children.append(proc)
    return proc


def check_port_free(port):
    probe = socket.socket()
    probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        probe.bind(("127.0.0.1", port))
    except OSError as failure:
        sys.exit(f"port {port} on 127.0.0.1 is in use ({failure}); stop what holds it, "
                 "or run through bench/run.sh, which uses a private network namespace")
    finally:
        probe.close()


# --- /proc readings ---------------------------------------------------------------------

def cpu_ticks(pid):
    """utime + stime of the whole process, in clock ticks."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def cpu_ns(pid):
    """CPU time of all threads of the process in nanoseconds (scheduler accounting)."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                total += int(f.read().split()[0])
        except OSError:
            pass
    return total


def status_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


# --- a program on a pseudo-terminal of its own ------------------------------------------

class PtyProgram:
    def __init__(self, argv, cwd=None, env=None):
        self.master, slave = os.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))

        def make_controlling():
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)

        self.proc = spawn(argv, cwd=cwd, env=env, stdin=slave, stdout=slave, stderr=slave,
                          start_new_session=True, preexec_fn=make_controlling, close_fds=True)
        os.close(slave)
        os.set_blocking(self.master, False)
        self.output = bytearray()
        self.matched = 0

    @property
    def pid(self):
        return self.proc.pid

    def pump(self, wait, limit=None):
        """Reads what the program wrote, waiting at most `wait` seconds for the first bytes;
        stops after about `limit` bytes when given, so that a caller that acts at a point of
        the output (types a key) gets there even when the program writes faster than this
        reads."""
        ready, _, _ = select.select([self.master], [], [], wait)
        if not ready:
            return 0
        got = 0
        while True:
            try:
                chunk = os.read(self.master, 1 << 16)
            except BlockingIOError:
                return got
            except OSError as failure:
                if failure.errno == errno.EIO:  # the program has ended
                    return got
                raise
            if not chunk:
                return got
            self.output += chunk
            got += len(chunk)
            if limit is not None and got >= limit:
                return got

    def expect(self, text, timeout):
        """Waits until text appears after the previous match; raises when it does not."""
        deadline = time.monotonic() + timeout
        start = self.matched
        while True:
            at = self.output.find(text, start)
            if at >= 0:
                self.matched = at + len(text)
                return
            # A match that starts earlier would have been found already: only one that ends in
            # the next bytes is left to look for. Without this, waiting for a line at the end
            # of megabytes of output searches them all again after every read.
            start = max(self.matched, len(self.output) - len(text) + 1)
            left = deadline - time.monotonic()
            if left <= 0:
                tail = bytes(self.output[-400:])
                raise RuntimeError(f"{text!r} did not show within {timeout} s; last output: {tail!r}")
            self.pump(min(left, 0.5))

    def drain(self, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            self.pump(deadline - time.monotonic())

    def discard_output(self, seconds):
        """Reads for `seconds` and drops everything read so far, so that what is measured
        next starts from an empty output and the next expect() from its beginning."""
        self.drain(seconds)
        self.output.clear()
        self.matched = 0

    def type(self, keys):
        os.write(self.master, keys)

    def close(self, quit_keys=None):
        if quit_keys and self.proc.poll() is None:
            try:
                self.type(quit_keys)
                deadline = time.monotonic() + 5
                while self.proc.poll() is None and time.monotonic() < deadline:
                    self.pump(0.05)
            except OSError:
                pass
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=3)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        os.close(self.master)


class VTermRect(ctypes.Structure):
    _fields_ = [("start_row", ctypes.c_int), ("end_row", ctypes.c_int),
                ("start_col", ctypes.c_int), ("end_col", ctypes.c_int)]


class TerminalScreen:
    """What a person would see on a terminal of the given size, from the bytes a program
    wrote to it (libvterm, the emulator the end-to-end tests use). A full-screen program
    redraws only the cells that change, so its text is read from here, not from its bytes."""

    _lib = None

    def __init__(self, rows=24, columns=80):
        if TerminalScreen._lib is None:
            name = ctypes.util.find_library("vterm") or "libvterm.so.0"
            lib = ctypes.CDLL(name)
            lib.vterm_new.restype = ctypes.c_void_p
            lib.vterm_new.argtypes = [ctypes.c_int, ctypes.c_int]
            lib.vterm_set_utf8.argtypes = [ctypes.c_void_p, ctypes.c_int]
            lib.vterm_obtain_screen.restype = ctypes.c_void_p
            lib.vterm_obtain_screen.argtypes = [ctypes.c_void_p]
            lib.vterm_screen_enable_altscreen.argtypes = [ctypes.c_void_p, ctypes.c_int]
            lib.vterm_screen_reset.argtypes = [ctypes.c_void_p, ctypes.c_int]
            lib.vterm_input_write.restype = ctypes.c_size_t
            lib.vterm_input_write.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t]
            lib.vterm_screen_get_text.restype = ctypes.c_size_t
            lib.vterm_screen_get_text.argtypes = [ctypes.c_void_p, ctypes.c_char_p,
                                                  ctypes.c_size_t, VTermRect]
            lib.vterm_free.argtypes = [ctypes.c_void_p]
            TerminalScreen._lib = lib
        self.rows, self.columns = rows, columns
        self._vt = self._lib.vterm_new(rows, columns)
        self._lib.vterm_set_utf8(self._vt, 1)
        self._screen = self._lib.vterm_obtain_screen(self._vt)
        self._lib.vterm_screen_enable_altscreen(self._screen, 1)
        self._lib.vterm_screen_reset(self._screen, 1)
        self._buffer = ctypes.create_string_buffer(columns * 4 + 1)

    def feed(self, data):
        if data:
            self._lib.vterm_input_write(self._vt, bytes(data), len(data))

    def row(self, r):
        n = self._lib.vterm_screen_get_text(self._screen, self._buffer, len(self._buffer),
                                            VTermRect(r, r + 1, 0, self.columns))
        return self._buffer.raw[:n].rstrip(b" ")

    def text(self):
        return [self.row(r) for r in range(self.rows)]

    def close(self):
        if self._vt:
            self._lib.vterm_free(self._vt)
            self._vt = None


class WatchedScreen:
    """A PtyProgram's output shown on a TerminalScreen as it comes."""

    def __init__(self, program):
        self.program = program
        self.screen = TerminalScreen()
        self.fed = 0

    def update(self):
        """Feeds what came since the last call. The program's output must not be
        discarded while it is watched."""
        out = self.program.output
        self.screen.feed(out[self.fed:])
        self.fed = len(out)

    def find(self, text):
        """The first row that holds text, or None."""
        self.update()
        for r in range(self.screen.rows):
            if text in self.screen.row(r):
                return r
        return None

    def expect(self, text, timeout):
        deadline = time.monotonic() + timeout
        while self.find(text) is None:
            left = deadline - time.monotonic()
            if left <= 0:
                raise RuntimeError(f"{text!r} was not on the screen within {timeout} s; "
                                   f"the screen: {self.screen.text()!r}")
            self.program.pump(min(left, 0.2))


# --- the programs under test ------------------------------------------------------------

class Server:
    def __init__(self, build, files, logfile):
        self.log = open(logfile, "wb")
        self.proc = spawn([os.path.join(build, "kq7com-server"), "--port", str(PORT),
                           "--files", files], stdout=subprocess.DEVNULL, stderr=self.log)
        deadline = time.monotonic() + 10
        while b"listening on" not in open(logfile, "rb").read():
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("the server did not start: " + open(logfile).read())
            time.sleep(0.01)

    def stop(self):
        # After a large load the server may still be telling thousands of connections who
        # left (each close is announced to all the others) when it is asked to stop.
        self.proc.terminate()
        try:
            self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()


# The front ends of the client, as each is started.
FRONT_ENDS = {"plain": ["--plain"], "interactive": [], "tui": ["--tui"]}
# Resident memory each may use when idle (KiB).
IDLE_RSS_KIB = {"plain": 4096, "interactive": 4096, "tui": 8192}


def start_connected(build, workdir, front_end, name=b"bench", logging=False):
    """The client in the given front end, logged on to the local server and connected.
    The consoles get the keys a person types; the full screen, whose text is read from a
    terminal emulator, gets the name and server on its command line. With logging, the
    chat log is on (in a state folder under workdir)."""
    env, extra = client_env(workdir, logging)
    if front_end != "tui":
        argv = [os.path.join(build, "kq7com")] + FRONT_ENDS[front_end] + extra
        client = PtyProgram(argv, cwd=workdir, env=env)
        client.expect(b"Enter Your Screen Name:", 10)
        client.type(name + b"\r")
        client.expect(b"Hint: try @connect", 10)
        client.type(b"@connect\r")
        client.expect(b"Hint: try ", 10)
        client.type(b"127.0.0.1\r")
        client.expect(b"Connected!", 15)
        return client
    argv = [os.path.join(build, "kq7com"), "--tui", "--name", name.decode(), "--connect",
            f"127.0.0.1:{PORT}"] + extra
    client = PtyProgram(argv, cwd=workdir, env=env)
    watched = WatchedScreen(client)
    watched.expect(b"Connected!", 15)
    watched.screen.close()
    return client


def wire(sender, text, type_code=2):
    """One message in wire form, as the server sends it."""
    pairs = [(b"_msgTime", b"Mon, 05 Jan 2009 07:03:09 UTC"), (b"_msgVersion", b"1.0"),
             (b"msg", text)]
    out = b"{xxKQ7COMxx}-1|" + sender + b"|" + str(type_code).encode() + b"|" + \
        str(len(pairs)).encode() + b"|"
    for key, value in pairs:
        out += key + b"|" + str(len(value)).encode() + b"|" + value
    return out


def paired_ratio(measured, reference):
    """Median of the ratios of runs made back to back."""
    return statistics.median([m / r for m, r in zip(measured, reference)])


def client_env(work, logging):
    """The client's environment and extra arguments: with logging, a fresh state folder of
    its own and a settings file that turns the chat log on in every front end; without,
    no state folder at all (no HOME), so nothing is logged."""
    env = {"PATH": "/usr/bin:/bin", "TERM": "xterm"}
    if not logging:
        return env, []
    state = os.path.join(work, "log-state")
    shutil.rmtree(state, ignore_errors=True)
    config = os.path.join(work, "log-settings")
    with open(config, "w") as f:
        f.write("[log]\nenabled = on\n")
    env["XDG_STATE_HOME"] = state
    return env, ["--config", config]


def logged_lines(work, marker):
    """How many lines of the logs under the state folder client_env made hold marker."""
    total = 0
    for folder, _, names in os.walk(os.path.join(work, "log-state")):
        for name in names:
            with open(os.path.join(folder, name), "rb") as f:
                total += sum(1 for line in f if marker in line)
    return total


# --- download ---------------------------------------------------------------------------

def raw_socket_read(total, port, to_file=None):
    """Connects, reads `total` bytes into a reused buffer (and writes each read to the file
    to_file when given), returns the seconds it took."""
    buffer = bytearray(1 << 16)
    view = memoryview(buffer)
    start = time.monotonic()
    sock = connect_retrying(port)
    out = os.open(to_file, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644) if to_file else None
    got = 0
    while got < total:
        n = sock.recv_into(view)
        if n == 0:
            break
        if out is not None:
            os.write(out, view[:n])
        got += n
    if out is not None:
        os.close(out)
    elapsed = time.monotonic() - start
    sock.close()
    if got != total:
        raise RuntimeError(f"raw read got {got} bytes of {total}")
    return elapsed


def connect_retrying(port, timeout=5):
    deadline = time.monotonic() + timeout
    while True:
        try:
            return socket.create_connection(("127.0.0.1", port))
        except ConnectionRefusedError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.002)


def bench_download(build, work, repeat, size_mib):
    files = os.path.join(work, "files")
    os.makedirs(files, exist_ok=True)
    source = os.path.join(files, "big.bin")
    size = size_mib * MIB
    if not os.path.exists(source) or os.path.getsize(source) != size:
        with open(source, "wb") as f:
            f.write(os.urandom(size))
    expected = open(source, "rb").read()  # also puts the file in the page cache

    raw, raw_to_file, runs, peaks = [], [], [], []
    for _ in range(repeat):
        # Reference: socat sends the file, a plain loop reads it into a scratch buffer; and
        # again, the loop now writing each read to a file, as a download must.
        for into, times in ((None, raw), (os.path.join(work, "raw-copy.bin"), raw_to_file)):
            sender = spawn(["socat", "-u", "-b", "65536", f"OPEN:{source}",
                            f"TCP-LISTEN:{RAW_PORT},bind=127.0.0.1,reuseaddr"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(0.05)
            times.append(raw_socket_read(size, RAW_PORT, into))
            sender.wait(timeout=10)
            if into:
                os.unlink(into)

        # The client, a fresh process each time so that its peak RSS is this download's.
        server = Server(build, files, os.path.join(work, "server-download.log"))
        dl = os.path.join(work, "download-client")
        shutil.rmtree(dl, ignore_errors=True)
        os.makedirs(dl)
        client = start_connected(build, dl, "interactive")
        client.drain(0.3)
        client.type(b"@download\r")
        client.expect(b"File Name: ", 10)
        target = os.path.join(dl, "big.bin")
        start = time.monotonic()
        client.type(b"big.bin\r")
        client.expect(b"File Received: big.bin", 60)
        deadline = time.monotonic() + 60
        while not (os.path.exists(target) and os.path.getsize(target) == size):
            if time.monotonic() > deadline:
                raise RuntimeError("the downloaded file did not appear")
            time.sleep(0.0005)
        runs.append(time.monotonic() - start)
        peaks.append(status_kib(client.pid, "VmHWM"))
        with open(target, "rb") as f:
            if f.read() != expected:
                raise RuntimeError("the downloaded file differs from the original")
        client.close(b"@quit\r")
        server.stop()
    # The file is never held in memory, so the client needs no more during a download
    # than at rest; 16 MiB would catch a design that holds even a quarter of the file.
    limit_kib = 16 * 1024
    return {
        "file_bytes": size,
        "raw_seconds": raw, "raw_to_file_seconds": raw_to_file, "client_seconds": runs,
        "client_peak_rss_kib": peaks,
        "raw_median": statistics.median(raw),
        "raw_to_file_median": statistics.median(raw_to_file),
        "client_median": statistics.median(runs),
        "ratio_to_raw_to_file": paired_ratio(runs, raw_to_file),
        # Each run is timed right after its reference, so the median of the pairs' ratios
        # cancels most of the load that other programs put on the machine meanwhile.
        "ratio": paired_ratio(runs, raw), "ratio_target": 1.5,
        "peak_rss_kib": max(peaks), "peak_rss_limit_kib": limit_kib,
    }


# --- burst ------------------------------------------------------------------------------

PEER = b"peer"
PEER_PREFIX = b"[" + PEER + b"] "  # how the client shows a chat line from PEER
LINE_TEXT = b"burst line %06d: an ordinary chat line of a typical length, in order"


def shown_line_pattern():
    """A whole burst line as the client shows it, its number as the group."""
    before, after = LINE_TEXT.split(b"%06d")
    return re.compile(re.escape(PEER_PREFIX + before) + rb"(\d{6})" + re.escape(after) + rb"\r\n")


SHOWN_LINE = shown_line_pattern()


def burst_payload(count):
    return b"".join(wire(PEER, LINE_TEXT % i) for i in range(1, count + 1))


def accept_one(listener, timeout=15):
    listener.settimeout(timeout)
    conn, _ = listener.accept()
    conn.settimeout(None)
    return conn


def drain_socket(conn):
    """Reads and drops what the client sends until it closes, on a thread of its own."""
    def run():
        try:
            while conn.recv(1 << 16):
                pass
        except OSError:
            pass
    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return thread


def verify_burst(output, count):
    shown = [int(n) for n in SHOWN_LINE.findall(output)]
    if shown != list(range(1, count + 1)):
        missing = count - len(shown)
        out_of_order = sum(1 for a, b in zip(shown, shown[1:]) if b != a + 1)
        raise RuntimeError(f"burst: {len(shown)} of {count} lines shown whole "
                           f"({missing} missing, {out_of_order} out of order)")


def time_terminal_copy(argv, data, shown_bytes, what, shut_write=False):
    """Starts the copier argv on a terminal of its own; it connects to RAW_PORT and is sent
    `data` there. Returns the seconds from the start of the send until `shown_bytes` bytes
    have come off its terminal, and the copier's CPU time (ms) at that moment. shut_write
    closes the sending side once all is sent, for a copier that runs until its input ends."""
    listener = socket.create_server(("127.0.0.1", RAW_PORT))
    copier = PtyProgram(argv)
    conn = accept_one(listener)
    copier.discard_output(0.1)

    def send():
        conn.sendall(data)
        if shut_write:
            conn.shutdown(socket.SHUT_WR)
    start = time.monotonic()
    sender = threading.Thread(target=send, daemon=True)
    sender.start()
    deadline = start + 60
    while len(copier.output) < shown_bytes:
        if time.monotonic() > deadline:
            raise RuntimeError(f"{what} did not finish")
        copier.pump(0.5)
    seconds = time.monotonic() - start
    cpu_ms = cpu_ns(copier.pid) / 1e6
    sender.join(10)
    conn.close()
    listener.close()
    copier.close()
    return seconds, cpu_ms


def time_terminal_cat(path, shown_bytes):
    """Copies the file at path onto a terminal of its own with cat (large blocks); returns
    the seconds from the start until `shown_bytes` bytes have come off the terminal. The
    shell that runs cat turns echo off and waits for a line first, so that starting the
    program is not timed."""
    copier = PtyProgram(["sh", "-c", 'stty -echo && read go && exec cat "$0"', path])
    copier.discard_output(0.2)
    start = time.monotonic()
    copier.type(b"\n")
    deadline = start + 60
    while len(copier.output) < shown_bytes:
        if time.monotonic() > deadline:
            raise RuntimeError("cat onto a terminal did not finish")
        copier.pump(0.5)
    seconds = time.monotonic() - start
    copier.close()
    return seconds


# The interactive console runs the burst with this typed on its line and not yet sent, so
# that the line is taken off and drawn again around what arrives.
HALF_TYPED = b"half typed"
ECHOED_KEY = b"Z"
ECHO_AFTER_BYTES = 1 << 20


def time_client_burst(build, work, wire_file, count, last, interactive, logging=False):
    """The client on a terminal of its own, fed by a scripted peer on the client's port;
    the burst (the file wire_file) goes out through cat, a process of its own, so that
    sending it does not compete with reading the terminal here. Returns the seconds until
    the last line is shown and the client's CPU time (ms)."""
    listener = socket.create_server(("127.0.0.1", PORT))
    dl = os.path.join(work, "burst-client")
    os.makedirs(dl, exist_ok=True)
    env, extra = client_env(work, logging)
    argv = [os.path.join(build, "kq7com")] + ([] if interactive else ["--plain"]) + extra
    client = PtyProgram(argv, cwd=dl, env=env)
    client.expect(b"Enter Your Screen Name:", 10)
    client.type(b"bench\r@connect\r127.0.0.1\r")
    conn = accept_one(listener)
    drain_socket(conn)
    conn.sendall(wire(PEER, b"hello", 3))
    client.expect(b"Connected!", 15)
    if interactive:
        client.type(HALF_TYPED)
        client.expect(HALF_TYPED, 5)
    client.discard_output(0.3)
    cpu_before = cpu_ns(client.pid)
    start = time.monotonic()
    sender = spawn(["cat", wire_file], stdout=conn.fileno())
    # A key typed once a first part of the burst is on the screen: the time until its
    # echo comes off the terminal. The burst shows no "Z".
    typed_at = echo_seconds = None
    seen = 0
    deadline = start + 120
    while True:
        at = client.output.find(last, max(0, seen - len(last)))
        if typed_at is not None and echo_seconds is None:
            if client.output.find(ECHOED_KEY, max(0, seen - 1)) >= 0:
                echo_seconds = time.monotonic() - typed_at
        if at >= 0:
            break
        seen = len(client.output)
        if typed_at is None and seen >= ECHO_AFTER_BYTES:
            client.type(ECHOED_KEY)
            typed_at = time.monotonic()
        if time.monotonic() > deadline:
            raise RuntimeError("burst: the last line did not show within 120 s")
        client.pump(0.5, None if typed_at is not None else ECHO_AFTER_BYTES // 4)
    seconds = time.monotonic() - start
    cpu_ms = (cpu_ns(client.pid) - cpu_before) / 1e6
    sender.wait(10)
    client.drain(0.2)
    output = bytes(client.output)
    if echo_seconds is None and typed_at is not None and ECHOED_KEY in output:
        echo_seconds = time.monotonic() - typed_at  # after the last line: an upper bound
    if echo_seconds is None:
        raise RuntimeError("burst: the key typed during the burst was never echoed")
    verify_burst(output, count)
    if interactive and output.rfind(HALF_TYPED) < output.rfind(last):
        raise RuntimeError("burst: the typed line was not drawn again after the burst")
    # The typed key (and the half-typed line) go before "@quit".
    client.close((b"\x15" if interactive else b"\x7f") + b"@quit\r")
    conn.close()
    listener.close()
    return seconds, cpu_ms, echo_seconds


def time_json_burst(build, work, wire_file, count):
    """The client as a bot runs it (kq7com --json on pipes), fed the same burst by a
    scripted peer: the seconds until the last chat line comes off its standard output,
    read as a bot reads it (every byte, scanned for the line's end). Every event is then
    parsed and the chat texts checked whole and in order."""
    listener = socket.create_server(("127.0.0.1", PORT))
    dl = os.path.join(work, "burst-json")
    os.makedirs(dl, exist_ok=True)
    client = spawn([os.path.join(build, "kq7com"), "--json", "--no-config", "--name", "bench",
                    "--connect", "127.0.0.1"], cwd=dl, stdin=subprocess.PIPE,
                   stdout=subprocess.PIPE, env={"PATH": "/usr/bin:/bin"})
    conn = accept_one(listener)
    drain_socket(conn)
    out = client.stdout.fileno()
    output = bytearray()

    def read_until(marker, limit):
        deadline = time.monotonic() + limit
        scanned = 0
        while output.find(marker, max(0, scanned - len(marker))) < 0:
            scanned = len(output)
            if time.monotonic() > deadline:
                raise RuntimeError("json burst: %r did not come" % marker)
            if select.select([out], [], [], 0.5)[0]:
                chunk = os.read(out, 1 << 16)
                if not chunk:
                    raise RuntimeError("json burst: the client ended")
                output.extend(chunk)
    conn.sendall(wire(PEER, b"hello", 3))
    read_until(b'"state":"connected"', 15)
    output.clear()
    last = b'"text":"' + LINE_TEXT % count + b'"'
    cpu_before = cpu_ns(client.pid)
    start = time.monotonic()
    sender = spawn(["cat", wire_file], stdout=conn.fileno())
    read_until(last, 120)
    seconds = time.monotonic() - start
    cpu_ms = (cpu_ns(client.pid) - cpu_before) / 1e6
    sender.wait(10)
    texts = [e["text"] for e in map(json.loads, output.splitlines()) if e["event"] == "chat"]
    if texts != [(LINE_TEXT % i).decode() for i in range(1, count + 1)]:
        raise RuntimeError("json burst: the chat lines did not come whole and in order")
    client.stdin.close()
    client.wait(10)
    conn.close()
    listener.close()
    return seconds, cpu_ms


# The full screen shows a burst line as "HH:MM [peer] burst line NNNNNN: ..." and wraps
# it; the number sits in the first row of the line.
TUI_LINE_NUMBER = re.compile(rb"\[" + PEER + rb"\] burst line (\d{6}):")


def time_tui_burst(build, work, wire_file, count, logging=False):
    """The full screen on a terminal of its own, read through a terminal emulator, fed the
    burst as time_client_burst feeds the consoles. Returns the seconds until the last line
    is on the screen, the client's CPU time (ms), and the seconds from a key typed during
    the burst until the screen shows it on the input line."""
    listener = socket.create_server(("127.0.0.1", PORT))
    dl = os.path.join(work, "burst-client")
    os.makedirs(dl, exist_ok=True)
    env, extra = client_env(work, logging)
    argv = [os.path.join(build, "kq7com"), "--tui", "--name", "bench", "--connect",
            f"127.0.0.1:{PORT}"] + extra
    client = PtyProgram(argv, cwd=dl, env=env)
    conn = accept_one(listener)
    drain_socket(conn)
    conn.sendall(wire(PEER, b"hello", 3))
    screen = WatchedScreen(client)
    screen.expect(b"Connected!", 15)
    client.type(HALF_TYPED)
    screen.expect(HALF_TYPED, 5)
    client.drain(0.3)
    input_row = screen.screen.rows - 1
    last_marker = b"[" + PEER + b"] burst line %06d:" % count

    def shown_numbers():
        return [int(n) for r in screen.screen.text() for n in TUI_LINE_NUMBER.findall(r)]

    cpu_before = cpu_ns(client.pid)
    start = time.monotonic()
    sender = spawn(["cat", wire_file], stdout=conn.fileno())
    # The key goes in once the screen shows the burst a tenth of the way through.
    typed_at = echo_seconds = seconds = cpu_ms = None
    deadline = start + 120
    while echo_seconds is None or seconds is None:
        now = time.monotonic()
        if now > deadline:
            raise RuntimeError("full screen burst: the last line or the typed key did not "
                               f"show within 120 s; the screen: {screen.screen.text()!r}")
        if sender.poll() not in (None, 0):
            raise RuntimeError("full screen burst: sending the burst failed")
        client.pump(0.5)
        screen.update()
        if typed_at is None and max(shown_numbers(), default=0) >= count // 10:
            client.type(ECHOED_KEY)
            typed_at = time.monotonic()
        if typed_at is not None and echo_seconds is None and \
                screen.screen.row(input_row).endswith(HALF_TYPED + ECHOED_KEY):
            echo_seconds = time.monotonic() - typed_at
        if seconds is None and screen.find(last_marker) is not None:
            seconds = time.monotonic() - start
            cpu_ms = (cpu_ns(client.pid) - cpu_before) / 1e6
    sender.wait(10)
    client.drain(0.2)
    screen.update()
    # What the screen shows at the end: the newest lines, in order, the last at the
    # bottom of the output window, and the typed line with the key.
    numbers = shown_numbers()
    if len(numbers) < 5 or numbers != list(range(count - len(numbers) + 1, count + 1)):
        raise RuntimeError(f"full screen burst: the screen does not end with the newest "
                           f"lines in order: {screen.screen.text()!r}")
    if not screen.screen.row(input_row).endswith(HALF_TYPED + ECHOED_KEY):
        raise RuntimeError("full screen burst: the typed line is not on the input line")
    screen.screen.close()
    client.close(b"\x15@quit\r")
    conn.close()
    listener.close()
    return seconds, cpu_ms, echo_seconds


# The front ends in the burst, and how each is run.
BURST_FRONT_ENDS = ("plain", "interactive", "tui")


def run_burst(front_end, build, work, wire_file, count, last, logging=False):
    if front_end == "tui":
        result = time_tui_burst(build, work, wire_file, count, logging)
    else:
        result = time_client_burst(build, work, wire_file, count, last,
                                   front_end == "interactive", logging)
    if logging:
        logged = logged_lines(work, b"] burst line ")
        if logged != count:
            raise RuntimeError(f"burst with logging ({front_end}): {logged} of {count} lines "
                               "in the log")
    return result


def bench_burst(build, work, repeat, count):
    payload = burst_payload(count)
    last = PEER_PREFIX + (LINE_TEXT % count) + b"\r\n"
    shown = b"".join(PEER_PREFIX + (LINE_TEXT % i) + b"\n" for i in range(1, count + 1))
    shown_on_terminal = shown.replace(b"\n", b"\r\n")
    shown_file = os.path.join(work, "burst-shown.txt")
    with open(shown_file, "wb") as f:
        f.write(shown)
    # The wire bytes hold no line end, so the terminal passes them on byte for byte.
    wire_file = os.path.join(work, "burst-wire.bin")
    with open(wire_file, "wb") as f:
        f.write(payload)
    raw_socket, raw_terminal, raw_lines, lines_cpu = [], [], [], []
    # Per front end: its times, the floor measured right before each, its CPU time (ms)
    # and the seconds from a key typed during the burst to its echo.
    runs = {fe: [] for fe in BURST_FRONT_ENDS}
    floors = {fe: [] for fe in BURST_FRONT_ENDS}
    cpu = {fe: [] for fe in BURST_FRONT_ENDS}
    echoes = {fe: [] for fe in BURST_FRONT_ENDS}
    json_runs, json_cpu = [], []
    # The same with the chat log on, right after the run with it off (same floor).
    logged = {fe: [] for fe in BURST_FRONT_ENDS}
    for turn in range(repeat):
        # The wire bytes from a socket into a scratch buffer.
        listener = socket.create_server(("127.0.0.1", RAW_PORT), reuse_port=False)

        def serve():
            conn = accept_one(listener)
            conn.sendall(payload)
            conn.close()
        thread = threading.Thread(target=serve, daemon=True)
        thread.start()
        raw_socket.append(raw_socket_read(len(payload), RAW_PORT))
        thread.join(10)
        listener.close()

        # The wire bytes copied onto a terminal the same way: a lenient floor, since they
        # are about twice the shown text.
        raw_terminal.append(time_terminal_cat(wire_file, len(payload)))

        # The lines as the client shows them, copied onto a terminal one line per write:
        # what showing each line with a write of its own costs.
        seconds, cpu_ms = time_terminal_copy(
            [os.path.join(TOOLS, "line_copier"), str(RAW_PORT)],
            shown, len(shown_on_terminal), "line-by-line terminal copy", shut_write=True)
        raw_lines.append(seconds)
        lines_cpu.append(cpu_ms)

        # Each front end right after a floor of its own (the shown lines, and nothing
        # else, copied onto a terminal by cat), in an order that rotates from one
        # repetition to the next, so that no front end always runs first or last.
        shift = turn % len(BURST_FRONT_ENDS)
        for fe in BURST_FRONT_ENDS[shift:] + BURST_FRONT_ENDS[:shift]:
            floors[fe].append(time_terminal_cat(shown_file, len(shown_on_terminal)))
            seconds, cpu_ms, echo = run_burst(fe, build, work, wire_file, count, last)
            runs[fe].append(seconds)
            cpu[fe].append(cpu_ms)
            echoes[fe].append(echo)
            if fe == "plain":
                # The bot's run right after the plain console's, which is its reference.
                seconds, cpu_ms = time_json_burst(build, work, wire_file, count)
                json_runs.append(seconds)
                json_cpu.append(cpu_ms)
            logged[fe].append(run_burst(fe, build, work, wire_file, count, last, True)[0])
    os.remove(shown_file)
    os.remove(wire_file)
    all_floors = [f for fe in BURST_FRONT_ENDS for f in floors[fe]]
    return {
        "lines": count, "payload_bytes": len(payload), "shown_bytes": len(shown),
        "raw_socket_seconds": raw_socket, "raw_terminal_seconds": raw_terminal,
        "line_writes_seconds": raw_lines,
        "floor_seconds": all_floors, "floor_seconds_by_front_end": floors,
        "client_seconds": runs["plain"], "interactive_seconds": runs["interactive"],
        "tui_seconds": runs["tui"],
        "json_seconds": json_runs, "json_cpu_ms": json_cpu,
        "json_median": statistics.median(json_runs),
        "json_ratio_to_plain": paired_ratio(json_runs, runs["plain"]),
        "json_ratio_target": 2.0,
        "floor_median": statistics.median(all_floors),
        "raw_socket_median": statistics.median(raw_socket),
        "raw_terminal_median": statistics.median(raw_terminal),
        "line_writes_median": statistics.median(raw_lines),
        "client_median": statistics.median(runs["plain"]),
        "interactive_median": statistics.median(runs["interactive"]),
        "tui_median": statistics.median(runs["tui"]),
        "line_writes_cpu_ms": lines_cpu, "client_cpu_ms": cpu["plain"],
        "interactive_cpu_ms": cpu["interactive"], "tui_cpu_ms": cpu["tui"],
        "echo_seconds": echoes["plain"], "interactive_echo_seconds": echoes["interactive"],
        "tui_echo_seconds": echoes["tui"],
        "echo_target_seconds": 0.05,
        "ratio_to_floor": paired_ratio(runs["plain"], floors["plain"]),
        "interactive_ratio_to_floor": paired_ratio(runs["interactive"], floors["interactive"]),
        "tui_ratio_to_floor": paired_ratio(runs["tui"], floors["tui"]),
        "logged_seconds_by_front_end": logged,
        "logged_ratio_to_floor": {fe: paired_ratio(logged[fe], floors[fe])
                                  for fe in BURST_FRONT_ENDS},
        "logged_ratio_target": 1.3,
        "ratio_to_socket": paired_ratio(runs["plain"], raw_socket),
        "ratio_to_terminal": paired_ratio(runs["plain"], raw_terminal),
        "ratio_to_line_writes": paired_ratio(runs["plain"], raw_lines),
        "ratio_target": 1.2, "tui_ratio_target": 2.0, "all_shown_in_order": True,
    }


# --- idle -------------------------------------------------------------------------------

def measure_idle(pids, seconds):
    """CPU and memory of each of the processes pids over the same `seconds`."""
    before = {pid: (cpu_ticks(pid), cpu_ns(pid)) for pid in pids}
    time.sleep(seconds)
    return {pid: {"cpu_ticks": cpu_ticks(pid) - before[pid][0],
                  "cpu_ms": (cpu_ns(pid) - before[pid][1]) / 1e6,
                  "rss_kib": status_kib(pid, "VmRSS"),
                  # Of that, the process's own memory and the pages of its program and
                  # shared libraries (shared with every process that maps them).
                  "rss_anon_kib": status_kib(pid, "RssAnon"),
                  "rss_file_kib": status_kib(pid, "RssFile"), "seconds": seconds}
            for pid in pids}


def bench_idle(build, work, seconds):
    """The three front ends, each logged on under a name of its own, and irssi are left
    alone over the same seconds: an idle program does not disturb the others."""
    files = os.path.join(work, "files")
    os.makedirs(files, exist_ok=True)
    server = Server(build, files, os.path.join(work, "server-idle.log"))
    clients = {}
    for front_end in FRONT_ENDS:
        dl = os.path.join(work, f"idle-{front_end}")
        os.makedirs(dl, exist_ok=True)
        # Idle with the chat log on: a log costs nothing while nothing is shown.
        clients[front_end] = start_connected(build, dl, front_end,
                                             b"idle" + front_end.encode(), logging=True)
    peer = None
    if shutil.which("irssi"):
        home = os.path.join(work, "irssi-home")
        shutil.rmtree(home, ignore_errors=True)
        os.makedirs(home)
        peer = PtyProgram(["irssi", f"--home={home}", "--noconnect", "-n", "benchidle"],
                          env={"PATH": "/usr/bin:/bin", "TERM": "xterm", "HOME": home})
    else:
        log("irssi is not installed: the idle benchmark runs without its reference")
    # Whatever the later logons made the first clients show has come by now, and irssi
    # has drawn its screen.
    deadline = time.monotonic() + 3.0
    while time.monotonic() < deadline:
        for program in list(clients.values()) + ([peer] if peer else []):
            program.pump(0.05)
    # The ptys are not read meanwhile: nothing is expected, and a reader would not change
    # a program's own account.
    pids = [c.pid for c in clients.values()] + ([peer.pid] if peer else [])
    measured = measure_idle(pids, seconds)
    for client in clients.values():
        client.drain(0.1)
        client.close(b"@quit\r")
    if peer:
        peer.drain(0.1)
        peer.close(b"/quit\r")
    server.stop()
    return {"client": measured[clients["plain"].pid],
            "interactive": measured[clients["interactive"].pid],
            "tui": measured[clients["tui"].pid],
            "irssi": measured[peer.pid] if peer else None, "tick_hz": CLK_TCK,
            "cpu_ticks_target": 1, "rss_kib_target": IDLE_RSS_KIB["plain"],
            "rss_kib_targets": IDLE_RSS_KIB}


# --- start-up ---------------------------------------------------------------------------

STARTUP_PROMPT = "Enter Your Screen Name:"


def bench_startup(build, repeat, rounds=10):
    """Spawn to the first prompt on the terminal, each front end beside the least a program
    can do to put the same prompt on a terminal (printf, started by the same launcher).
    The full screen counts once its first screen holds both the greeting and the prompt
    of its input line. The programs take turns, in an order that rotates each round."""
    kq7 = os.path.join(build, "kq7com")
    waits = {"reference": [STARTUP_PROMPT, "--", "/usr/bin/printf", STARTUP_PROMPT],
             "plain": [STARTUP_PROMPT, "--", kq7, "--plain"],
             "interactive": [STARTUP_PROMPT, "--", kq7],
             "tui": [STARTUP_PROMPT, "Screen Name:", "--", kq7, "--tui"]}
    names = list(waits)
    seconds = {name: [] for name in names}
    for turn in range(repeat * rounds):
        shift = turn % len(names)
        for name in names[shift:] + names[:shift]:
            out = subprocess.run([os.path.join(TOOLS, "startup_timer")] + waits[name],
                                 capture_output=True, text=True, timeout=30)
            if out.returncode != 0:
                raise RuntimeError(f"start-up of {name} failed: {out.stderr}")
            seconds[name].append(float(out.stdout))
    result = {"seconds": seconds, "rounds": repeat * rounds, "target_seconds": 0.020}
    for name in names:
        result[f"{name}_median"] = statistics.median(seconds[name])
        if name != "reference":
            result[f"{name}_ratio"] = paired_ratio(seconds[name], seconds["reference"])
    return result


# --- fan-out ----------------------------------------------------------------------------

def run_load(pid, clients, lines, deadline=120, rounds=1):
    out = subprocess.run([os.path.join(TOOLS, "fanout_load"), "load", "--port",
                          str(PORT), "--clients", str(clients), "--lines", str(lines),
                          "--rounds", str(rounds), "--server-pid", str(pid),
                          "--deadline", str(deadline)],
                         capture_output=True, text=True, timeout=deadline + 30)
    if out.returncode != 0:
        raise RuntimeError("load generator failed: " + out.stderr + out.stdout)
    result = json.loads(out.stdout)
    result["messages_per_second"] = result["received"] / result["seconds"]
    result["server_cpu_us_per_message"] = result["server_cpu_ns"] / 1000 / result["received"]
    return result


def start_relay(work, mode, deadline=150):
    log_path = os.path.join(work, f"{mode}.log")
    with open(log_path, "wb") as logf:
        proc = spawn([os.path.join(TOOLS, "fanout_load"), mode, "--port",
                      str(PORT), "--deadline", str(deadline)], stderr=logf)
    deadline = time.monotonic() + 10
    while b"listening" not in open(log_path, "rb").read():
        if time.monotonic() > deadline:
            raise RuntimeError(f"the {mode} relay did not start")
        time.sleep(0.01)
    return proc


def bench_fanout(build, work, repeat, clients, lines):
    files = os.path.join(work, "files")
    os.makedirs(files, exist_ok=True)
    ours, relay, gathered = [], [], []
    for _ in range(repeat):
        server = Server(build, files, os.path.join(work, "server-fanout.log"))
        ours.append(run_load(server.proc.pid, clients, lines))
        server.stop()
        for mode, results in (("gather", gathered), ("relay", relay)):
            proc = start_relay(work, mode)
            results.append(run_load(proc.pid, clients, lines))
            proc.wait(timeout=10)

    def med(results, key):
        return statistics.median([r[key] for r in results])
    return {
        "clients": clients, "lines": lines, "server": ours, "relay": relay,
        "gathered_relay": gathered,
        "server_messages_per_second": med(ours, "messages_per_second"),
        "relay_messages_per_second": med(relay, "messages_per_second"),
        "gathered_messages_per_second": med(gathered, "messages_per_second"),
        "server_cpu_us_per_message": med(ours, "server_cpu_us_per_message"),
        "relay_cpu_us_per_message": med(relay, "server_cpu_us_per_message"),
        "gathered_cpu_us_per_message": med(gathered, "server_cpu_us_per_message"),
        # Against the gathering relay: what parsing, checking and queueing each message
        # cost the server over the least a fan-out of the same bytes can cost.
        "throughput_ratio": med(ours, "messages_per_second")
        / med(gathered, "messages_per_second"),
        "cpu_ratio": med(ours, "server_cpu_us_per_message")
        / med(gathered, "server_cpu_us_per_message"),
        "throughput_ratio_to_relay": med(ours, "messages_per_second")
        / med(relay, "messages_per_second"),
        "cpu_ratio_to_relay": med(ours, "server_cpu_us_per_message")
        / med(relay, "server_cpu_us_per_message"),
    }


def bench_big_fanout(build, work, clients, rounds):
    """One line at a time to every one of many idle clients, against its floor: the same
    bytes sent to each connection with one sendmsg() by a bare loop, measured right before
    with the same load generator, connections and rounds."""
    files = os.path.join(work, "files")
    os.makedirs(files, exist_ok=True)
    bare = start_relay(work, "floor", deadline=200)
    try:
        floor = run_load(bare.pid, clients, 1, deadline=180, rounds=rounds)
    finally:
        try:
            bare.wait(timeout=30)
        except subprocess.TimeoutExpired:
            bare.kill()
            bare.wait()
    server = Server(build, files, os.path.join(work, "server-bigfanout.log"))
    try:
        ours = run_load(server.proc.pid, clients, 1, deadline=280, rounds=rounds)
    finally:
        server.stop()
    per_connection = (ours["server_rss_kib_connected"] - ours["server_rss_kib_before"]) / clients
    line = statistics.median(ours["round_seconds"])
    floor_line = statistics.median(floor["round_seconds"])
    cpu = statistics.median(ours["round_server_cpu_ns"])
    floor_cpu = statistics.median(floor["round_server_cpu_ns"])
    return {"clients": clients, "rounds": rounds, "server": ours, "floor": floor,
            "rss_kib_per_connection": per_connection, "rss_kib_per_connection_target": 4,
            "line_ms": line * 1000, "floor_line_ms": floor_line * 1000,
            "line_ratio": line / floor_line, "line_ratio_target": 1.2,
            "line_server_cpu_ms": cpu / 1e6, "floor_cpu_ms": floor_cpu / 1e6,
            "line_cpu_ratio": cpu / floor_cpu,
            "line_server_cpu_us_per_client": cpu / 1000 / clients,
            "line_load_cpu_ms": statistics.median(ours["round_load_cpu_ns"]) / 1e6,
            "floor_load_cpu_ms": statistics.median(floor["round_load_cpu_ns"]) / 1e6,
            # What each connection got for a line: the server's relay, and the floor's copy
            # of the line as the load sent it; they should be the same size.
            "bytes_per_client": ours["received_bytes"] / ours["received"],
            "floor_bytes_per_client": floor["received_bytes"] / floor["received"]}


def run_storm(build, work, clients, rule):
    files = os.path.join(work, "files")
    os.makedirs(files, exist_ok=True)
    server = Server(build, files, os.path.join(work, f"server-storm-{rule}.log"))
    try:
        out = subprocess.run([os.path.join(TOOLS, "fanout_load"), "storm", "--port", str(PORT),
                              "--clients", str(clients), "--rule", rule, "--server-pid",
                              str(server.proc.pid), "--deadline", "150"],
                             capture_output=True, text=True, timeout=180)
    finally:
        server.stop()
    if out.returncode != 0:
        raise RuntimeError("the logon storm failed: " + out.stderr + out.stdout)
    return json.loads(out.stdout)


def bench_storm(build, work, clients, big_clients):
    before = run_storm(build, work, clients, "each")
    after = run_storm(build, work, clients, "coalesce")
    big = run_storm(build, work, big_clients, "coalesce") if big_clients > 0 else None
    return {"clients": clients, "before": before, "after": after, "big": big,
            "bytes_ratio": after["bytes"] / before["bytes"],
            "cpu_ratio": after["server_cpu_ns"] / before["server_cpu_ns"]}


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True, help="build folder with kq7com and the server")
    parser.add_argument("--tools", help="folder with fanout_load, line_copier and startup_timer "
                        "(default: BUILD/bench)")
    parser.add_argument("--work", required=True, help="scratch folder (files, logs)")
    parser.add_argument("--out", required=True, help="JSON file to write the results to")
    parser.add_argument("--only", default="download,burst,idle,startup,fanout,bigfanout,storm")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--download-mib", type=int, default=64)
    parser.add_argument("--burst-lines", type=int, default=100000)
    parser.add_argument("--idle-seconds", type=float, default=10.0)
    parser.add_argument("--fanout-clients", type=int, default=500)
    parser.add_argument("--fanout-lines", type=int, default=200)
    parser.add_argument("--big-fanout-clients", type=int, default=10000)
    parser.add_argument("--big-fanout-rounds", type=int, default=5,
                        help="lines sent one at a time to all of them (median reported)")
    parser.add_argument("--storm-clients", type=int, default=500)
    parser.add_argument("--storm-big-clients", type=int, default=2000,
                        help="0 leaves the large storm out")
    args = parser.parse_args()
    repeat = max(1, min(args.repeat, 10))
    args.build = os.path.abspath(args.build)
    args.work = os.path.abspath(args.work)
    global TOOLS
    TOOLS = os.path.abspath(args.tools or os.path.join(args.build, "bench"))
    os.makedirs(args.work, exist_ok=True)
    check_port_free(PORT)
    check_port_free(RAW_PORT)

    results = {}
    if os.path.exists(args.out):
        with open(args.out) as f:
            results = json.load(f)
    try:
        for name in args.only.split(","):
            log(f"== {name}")
            started = time.monotonic()
            if name == "download":
                results[name] = bench_download(args.build, args.work, repeat, args.download_mib)
            elif name == "burst":
                results[name] = bench_burst(args.build, args.work, repeat, args.burst_lines)
            elif name == "idle":
                results[name] = bench_idle(args.build, args.work, args.idle_seconds)
            elif name == "startup":
                results[name] = bench_startup(args.build, repeat)
            elif name == "fanout":
                results[name] = bench_fanout(args.build, args.work, max(1, repeat - 1),
                                             args.fanout_clients, args.fanout_lines)
            elif name == "bigfanout":
                results[name] = bench_big_fanout(args.build, args.work, args.big_fanout_clients,
                                                 max(1, min(args.big_fanout_rounds, 100)))
            elif name == "storm":
                results[name] = bench_storm(args.build, args.work, args.storm_clients,
                                            args.storm_big_clients)
            else:
                sys.exit(f"unknown benchmark {name}")
            log(json.dumps(results[name], indent=1))
            log(f"   ({time.monotonic() - started:.1f} s)")
            with open(args.out, "w") as f:
                json.dump(results, f, indent=1)
    finally:
        stop_all()


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    main()
