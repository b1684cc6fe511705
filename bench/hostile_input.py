#!/usr/bin/env python3
"""The local server under clients that start large messages and then fall silent.

  hostile_input.py --server build/kq7com-server [--connections 2000] [--bytes 1000000]
                   [--stall] [--out FILE]

Starts the server on a port of the system's choice, logs one well-behaved client on, then
opens the given number of connections that each send the head of a chat message and
--bytes of its text (one byte short of the whole) and then nothing. Meanwhile, and for two
seconds from one second after the last of them has sent, the well-behaved client says a
chat line every 100 ms and times until it comes back from the server. Prints one line of JSON: the
server's peak and final resident memory, the relay times, and how many of the silent
connections the server closed for each reason. With --stall it also waits out the stall
time (30 s) and reports the memory once every silent connection is gone.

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
        self.port = None
        self.ready = threading.Event()
        threading.Thread(target=self._collect, daemon=True).start()
        if not self.ready.wait(10):
            raise RuntimeError("the server did not start: " + "".join(self.lines))

    def _collect(self):
        for raw in self.proc.stderr:
            line = raw.decode(errors="replace")
            self.lines.append(line)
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


def flood(port, connections, size, done, finish):
    """Opens the silent connections; each sends a head and `size` bytes of text. Runs in a
    process of its own, so that the watcher's timing does not wait for it; keeps the
    connections open until told to finish."""
    raise_descriptor_limit()
    sockets = []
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


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--server", required=True)
    parser.add_argument("--connections", type=int, default=2000)
    parser.add_argument("--bytes", type=int, default=1_000_000)
    parser.add_argument("--stall", action="store_true")
    parser.add_argument("--out")
    args = parser.parse_args()

    raise_descriptor_limit()
    workdir = os.path.abspath(".")
    server = Server(args.server, workdir)
    finish = multiprocessing.Event()
    sender = None
    try:
        watcher = Watcher(server.port)
        baseline_kib = server.resident_kib()[0]
        idle_ms = [watcher.round_trip_ms() for _ in range(10)]

        done = multiprocessing.Event()
        sender = multiprocessing.Process(target=flood, args=(server.port, args.connections,
                                                             args.bytes, done, finish))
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
            result["after_stall_rss_mib"] = round(server.resident_kib()[0] / 1024, 1)
            result["after_stall_closed"] = server.closed_by_reason()
        text = json.dumps(result)
        print(text)
        if args.out:
            with open(args.out, "w") as f:
                f.write(text + "\n")
    finally:
        finish.set()
        if sender is not None:
            sender.join(30)
            if sender.is_alive():
                sender.kill()
        server.stop()


if __name__ == "__main__":
    main()
