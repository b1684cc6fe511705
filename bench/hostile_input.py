#!/usr/bin/env python3
"""The local server under clients that start large messages and then fall silent.

  hostile_input.py --server build/kq7com-server [--connections 2000] [--bytes 1000000]
                   [--stall] [--pairs] [--out FILE]
  hostile_input.py --server build/kq7com-server --flood [--seconds 10] [--out FILE]

Starts the server on a port of the system's choice, logs one well-behaved client on, then
opens the given number of connections that each send the head of a chat message and
--bytes of its text (one byte short of the whole) and then nothing. Meanwhile, and for two
seconds from one second after the last of them has sent, the well-behaved client says a
chat line every 100 ms and times until it comes back from the server. Prints one line of JSON: the
server's peak and final resident memory, the relay times, and how many of the silent
connections the server closed for each reason. With --stall it also waits out the stall
time (30 s) and reports the memory once every silent connection is gone.

With --pairs each connection instead announces 1,000,000 pairs and sends --bytes of empty
pairs (an empty key and a value of length 0, 3 bytes on the wire each): a pair costs the
server a slot of two strings however few bytes it takes (defaults then: 60 connections,
1 MiB each).

With --flood a logged-on client sends 4 KiB chat lines as fast as the server takes them
for --seconds, reading what comes back, while an honest slow reader takes 32 KiB every
100 ms (320 KiB a second, far more than people chat). Reports whether and when the
server closed the reader, the lines sent and relayed, and the server's memory.

Everything runs on 127.0.0.1; every wait has a time limit and the server is stopped
before the script ends. Run it in a private network namespace to keep it off the host's
loopback, e.g. unshare -n sh -c 'ip link set lo up && exec python3 bench/hostile_input.py ...'
"""

import argparse
import json
import multiprocessing
import os
import re
import resource
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time

sys.dont_write_bytecode = True  # no __pycache__ left in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from whole_process import status_kib, wire  # noqa: E402

KQ7_MARKER = b"{xxKQ7COMxx}"


def raise_descriptor_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


class Server:
    """The server with its log collected on a thread, so that it never blocks on it."""

    def __init__(self, binary, workdir):
        self.proc = subprocess.Popen([binary, "--port", "0", "--files", workdir],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE)
        self.lines = []
        self.arrived = []  # when each line came, on the monotonic clock
        self.port = None
        self.ready = threading.Event()
        threading.Thread(target=self._collect, daemon=True).start()
        if not self.ready.wait(10):
            raise RuntimeError("the server did not start: " + "".join(self.lines))

    def _collect(self):
        for raw in self.proc.stderr:
            line = raw.decode(errors="replace")
            self.lines.append(line)
            self.arrived.append(time.monotonic())
            found = re.match(r"listening on 127\.0\.0\.1:(\d+)", line)
            if found:
                self.port = int(found.group(1))
                self.ready.set()

    def resident_kib(self):
        return status_kib(self.proc.pid, "VmRSS"), status_kib(self.proc.pid, "VmHWM")

    def closed_by_reason(self):
        reasons = {}
        for line in list(self.lines):
            found = re.match(r"connection \d+ closed: (.*?)(;|\(|$)", line.strip())
            if found:
                reason = found.group(1).strip()
                reasons[reason] = reasons.get(reason, 0) + 1
        return reasons

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class Watcher:
    """A logged-on client that times its own chat lines coming back."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        logon = KQ7_MARKER + b"-1|watcher|3|2|msg|10|INFO_LOGONscreen_name|7|watcher"
        self.sock.sendall(logon)
        self.buffer = b""
        self._await(b"Welcome to the local KQ7Com server, watcher")
        self.count = 0

    def _await(self, token):
        deadline = time.monotonic() + 10
        while token not in self.buffer:
            if time.monotonic() > deadline:
                raise RuntimeError("the watcher heard nothing in 10 s")
            data = self.sock.recv(65536)
            if not data:
                raise RuntimeError("the server closed the watcher's connection")
            self.buffer += data
        self.buffer = self.buffer[self.buffer.index(token) + len(token):]

    def round_trip_ms(self):
        self.count += 1
        token = b"line %d from the watcher" % self.count
        start = time.monotonic()
        self.sock.sendall(wire(b"watcher", token))
        self._await(token)
        return (time.monotonic() - start) * 1000


def empty_pairs(size):
    """A chat message announcing a million pairs, then `size` bytes of empty ones."""
    head = KQ7_MARKER + b"-1|hostile|2|1000000|"
    return head + b"|0|" * ((size - len(head)) // 3)


def flood(port, connections, size, done, finish, pairs=False):
    """Opens the silent connections; each sends a head and `size` bytes of text (or of empty
    pairs). Runs in a process of its own, so that the watcher's timing does not wait for
    it; keeps the connections open until told to finish."""
    raise_descriptor_limit()
    sockets = []
    if pairs:
        head, body = b"", empty_pairs(size)
    else:
        head = KQ7_MARKER + b"-1|hostile|2|1|msg|" + str(size + 1).encode() + b"|"
        body = b"x" * size
    for _ in range(connections):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.settimeout(10)
        try:
            sock.connect(("127.0.0.1", port))
            sock.sendall(head + body)
        except OSError:
            pass  # closed by the server on the way: that is what is measured
        sockets.append(sock)
    done.set()
    finish.wait(600)
    for sock in sockets:
        sock.close()


LINE_BYTES = 4096


class Tokens:
    """Counts relayed flood lines and flood notices in a stream read in pieces."""
    LINE = b"|flooder|2|"
    NOTICE = b"Chat flood:"

    def __init__(self):
        self.carry = b""

    def count(self, data):
        # A token cut by a read is whole in the carry and the next piece; one that was
        # counted cannot lie wholly in the carry, which is shorter than either.
        text = self.carry + data
        self.carry = text[-(len(self.LINE) - 1):]
        return text.count(self.LINE), text.count(self.NOTICE)


def chat_flooder(port, seconds, counts):
    """Logs on and sends 4 KiB chat lines as fast as the socket takes them for `seconds`,
    reading (and counting) what comes back on a thread of its own. Runs in a process of
    its own; counts[0] is the lines sent, counts[1] the lines and counts[2] the notices
    that came back."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    sock.sendall(KQ7_MARKER + b"-1|flooder|3|2|msg|10|INFO_LOGONscreen_name|7|flooder")
    stop = threading.Event()

    def drain():
        tokens = Tokens()
        while not stop.is_set():
            try:
                data = sock.recv(1 << 20)
            except OSError:
                return
            if not data:
                return
            lines, notices = tokens.count(data)
            counts[1] += lines
            counts[2] += notices
    threading.Thread(target=drain, daemon=True).start()
    line = wire(b"flooder", b"f" * LINE_BYTES)
    batch = line * 64
    end = time.monotonic() + seconds
    try:
        while time.monotonic() < end:
            sock.sendall(batch)
            counts[0] += 64
    except OSError:
        pass
    time.sleep(0.5)
    stop.set()
    sock.close()


def run_flood(server, seconds):
    reader = socket.create_connection(("127.0.0.1", server.port), timeout=10)
    reader.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
    reader.sendall(KQ7_MARKER + b"-1|reader|3|2|msg|10|INFO_LOGONscreen_name|6|reader")
    reader.settimeout(0.1)
    counts = multiprocessing.Array("q", 3)
    flooder = multiprocessing.Process(target=chat_flooder, args=(server.port, seconds, counts))
    started = time.monotonic()
    flooder.start()
    tokens, relayed, closed_after = Tokens(), 0, None
    # 32 KiB every 100 ms for the flood and two seconds more.
    while time.monotonic() - started < seconds + 2:
        tick = time.monotonic()
        try:
            data = reader.recv(32 * 1024)
        except socket.timeout:
            data = None
        except OSError:
            data = b""
        if data == b"":
            closed_after = time.monotonic() - started
            break
        if data:
            relayed += tokens.count(data)[0]
        time.sleep(max(0.0, 0.1 - (time.monotonic() - tick)))
    flooder.join(seconds + 30)
    rss_kib, peak_kib = server.resident_kib()
    reader.close()
    # The reader connected first. What the kernel holds for it is still read after the
    # server has closed it, so the log tells when.
    for line, at in zip(list(server.lines), list(server.arrived)):
        if line.startswith("connection 1 closed:") and "by the client" not in line:
            closed_after = min(closed_after or float("inf"), at - started)
    return {
        "seconds": seconds,
        "line_bytes": LINE_BYTES,
        "lines_sent": counts[0],
        "lines_back_to_flooder": counts[1],
        "flood_notices": counts[2],
        "lines_relayed_to_reader": relayed,
        "reader_closed_after_s": round(closed_after, 2) if closed_after is not None else None,
        "rss_after_mib": round(rss_kib / 1024, 1),
        "rss_peak_mib": round(peak_kib / 1024, 1),
        "closed": server.closed_by_reason(),
    }


def report(result, out):
    """Prints the result as one line of JSON, and writes it to `out` when given."""
    text = json.dumps(result)
    print(text)
    if out:
        with open(out, "w") as f:
            f.write(text + "\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--server", required=True)
    parser.add_argument("--connections", type=int)
    parser.add_argument("--bytes", type=int)
    parser.add_argument("--stall", action="store_true")
    parser.add_argument("--pairs", action="store_true")
    parser.add_argument("--flood", action="store_true")
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--out")
    args = parser.parse_args()
    if args.connections is None:
        args.connections = 60 if args.pairs else 2000
    if args.bytes is None:
        args.bytes = 1 << 20 if args.pairs else 1_000_000

    raise_descriptor_limit()
    workdir = os.path.abspath(".")
    server = Server(args.server, workdir)
    if args.flood:
        try:
            report(run_flood(server, args.seconds), args.out)
        finally:
            server.stop()
        return
    finish = multiprocessing.Event()
    sender = None
    try:
        watcher = Watcher(server.port)
        baseline_kib = server.resident_kib()[0]
        idle_ms = [watcher.round_trip_ms() for _ in range(10)]

        done = multiprocessing.Event()
        sender = multiprocessing.Process(target=flood, args=(server.port, args.connections,
                                                             args.bytes, done, finish,
                                                             args.pairs))
        started = time.monotonic()
        sender.start()
        during_ms = []
        while not done.is_set() and time.monotonic() - started < 300:
            during_ms.append(watcher.round_trip_ms())
            time.sleep(0.1)
        flood_seconds = time.monotonic() - started
        # What the kernel still holds of the flood is read in the meantime.
        time.sleep(1)
        after_ms = []
        for _ in range(20):
            after_ms.append(watcher.round_trip_ms())
            time.sleep(0.1)
        rss_kib, peak_kib = server.resident_kib()
        result = {
            "attack": "empty pairs" if args.pairs else "unfinished text",
            "connections": args.connections,
            "bytes_each": args.bytes,
            "flood_seconds": round(flood_seconds, 2),
            "rss_baseline_mib": round(baseline_kib / 1024, 1),
            "rss_after_mib": round(rss_kib / 1024, 1),
            "rss_peak_mib": round(peak_kib / 1024, 1),
            "relay_ms_idle_median": round(statistics.median(idle_ms), 2),
            "relay_ms_during_median": round(statistics.median(during_ms), 2) if during_ms else None,
            "relay_ms_during_max": round(max(during_ms), 2) if during_ms else None,
            "relay_ms_after_max": round(max(after_ms), 2),
            "closed": server.closed_by_reason(),
        }
        if args.stall:
            deadline = time.monotonic() + 45
            while time.monotonic() < deadline and \
                    sum(server.closed_by_reason().values()) < args.connections:
                watcher.round_trip_ms()
                time.sleep(0.5)
            rss_kib, peak_kib = server.resident_kib()
            result["after_stall_rss_mib"] = round(rss_kib / 1024, 1)
            result["after_stall_peak_mib"] = round(peak_kib / 1024, 1)
            result["after_stall_closed"] = server.closed_by_reason()
        report(result, args.out)
    finally:
        finish.set()
        if sender is not None:
            sender.join(30)
            if sender.is_alive():
                sender.kill()
        server.stop()


if __name__ == "__main__":
    main()
