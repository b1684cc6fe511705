#!/usr/bin/env python3
"""An honest game login's latency while others attack the local server's login path.

  login_attacks.py --server build-rel/kq7com-server [--seconds 20] [--attacker 127.0.0.2]
                   [--only NAME,...] [--out FILE]

Starts the server on a port of the system's choice. An honest client on 127.0.0.1 logs on
and times its own game login (alice, right password) from sending it until
"Login successful" comes back, retrying after 0.1 s when told to try again (that time
counts). It is measured first on the idle server, then while each attack runs from
another process (from --attacker, another loopback address, unless it says 127.0.0.1):

  rounds     connect, log on, KQ7_LOGIN, close, as fast as one process can
  parallel   400 connections from one address, each guessing a new name whenever its
             last guess is answered (0.01 s after a "try again")
  steady     16 new connections a second, each logging on and guessing once
  pending    2,000 connections, each sending 20 game logins of 1 KiB at once

Prints one line of JSON: per attack the honest latencies (median and slowest, and the
median as a ratio to the idle median of the same run), the guesses answered and their
rate, the try-again replies, and the server's resident memory at the end and at its peak.

Everything runs on 127.0.0.0/8; every wait has a time limit and the server is stopped
before the script ends. Run it in a private network namespace, e.g.
unshare -n sh -c 'ip link set lo up && exec python3 bench/login_attacks.py ...'
"""

import argparse
import json
import multiprocessing
import os
import selectors
import socket
import statistics
import sys
import time

sys.dont_write_bytecode = True  # no __pycache__ left in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hostile_input import Server, raise_descriptor_limit  # noqa: E402

MARKER = b"{xxKQ7COMxx}"


def message(sender, type_code, pairs):
    out = MARKER + b"-1|" + sender + b"|" + str(type_code).encode() + b"|" + \
        str(len(pairs)).encode() + b"|"
    for key, value in pairs:
        out += key + b"|" + str(len(value)).encode() + b"|" + value
    return out


def logon(name):
    return message(name, 3, [(b"msg", b"INFO_LOGON"), (b"screen_name", name)])


def login(user, password):
    return message(b"x", 1, [(b"msg", b"KQ7_LOGIN"), (b"username", user),
                             (b"password", password)])


def connect(port, source):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.bind((source, 0))
    sock.settimeout(30)
    sock.connect(("127.0.0.1", port))
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return sock


class Honest:
    """A logged-on client on 127.0.0.1 that times its own game logins."""

    def __init__(self, port):
        self.sock = connect(port, "127.0.0.1")
        self.buffer = b""
        self.sock.sendall(logon(b"honest"))
        self._await([b"Welcome to the local KQ7Com server"])

    def _await(self, tokens, limit=300):
        deadline = time.monotonic() + limit
        while True:
            for token in tokens:
                if token in self.buffer:
                    self.buffer = self.buffer[self.buffer.index(token) + len(token):]
                    return token
            if time.monotonic() > deadline:
                raise RuntimeError("no answer to the honest login in %d s" % limit)
            self.sock.settimeout(max(0.1, deadline - time.monotonic()))
            data = self.sock.recv(1 << 16)
            if not data:
                raise RuntimeError("the server closed the honest connection")
            # Only the tail can hold the start of a token: notices of others pile up here.
            self.buffer = self.buffer[-64:] + data

    def login_seconds(self):
        start = time.monotonic()
        while True:
            self.sock.sendall(login(b"alice", b"wonderland"))
            if self._await([b"Login successful", b"TRY_AGAIN", b"Login failed"]) == \
                    b"Login successful":
                return time.monotonic() - start
            time.sleep(0.1)


def count_answers(data, counts):
    counts["failed"] += data.count(b"Login failed")
    counts["try_again"] += data.count(b"TRY_AGAIN")


def attack_rounds(port, source, stop, results):
    counts = {"rounds": 0, "failed": 0, "try_again": 0}
    while not stop.is_set():
        try:
            sock = connect(port, source)
            sock.sendall(logon(b"r%d" % counts["rounds"]) + login(b"nobody", b"guess"))
            sock.close()
            counts["rounds"] += 1
        except OSError:
            time.sleep(0.01)
    results.update(counts)


def attack_parallel(port, source, stop, results, connections=400):
    raise_descriptor_limit()
    counts = {"failed": 0, "try_again": 0, "sent": 0}
    sel = selectors.DefaultSelector()
    socks = []
    guess = 0
    for i in range(connections):
        sock = connect(port, source)
        sock.sendall(logon(b"p%d" % i))
        sock.setblocking(False)
        sel.register(sock, selectors.EVENT_READ, {"retry_at": None})
        socks.append(sock)
    time.sleep(0.5)
    for sock in socks:
        guess += 1
        sock.sendall(login(b"guess%d" % guess, b"x"))
        counts["sent"] += 1
    while not stop.is_set():
        now = time.monotonic()
        for key, _ in sel.select(0.01):
            try:
                data = key.fileobj.recv(1 << 16)
            except OSError:
                data = b""
            if not data:
                sel.unregister(key.fileobj)
                continue
            failed, again = data.count(b"Login failed"), data.count(b"TRY_AGAIN")
            counts["failed"] += failed
            counts["try_again"] += again
            if failed:
                guess += 1
                key.fileobj.sendall(login(b"guess%d" % guess, b"x"))
                counts["sent"] += 1
            elif again:
                key.data["retry_at"] = now + 0.01
        for key in list(sel.get_map().values()):
            if key.data["retry_at"] is not None and key.data["retry_at"] <= now:
                key.data["retry_at"] = None
                guess += 1
                try:
                    key.fileobj.sendall(login(b"guess%d" % guess, b"x"))
                    counts["sent"] += 1
                except OSError:
                    pass
    results.update(counts)


def attack_steady(port, source, stop, results, per_second=16):
    counts = {"connections": 0, "failed": 0, "try_again": 0}
    sel = selectors.DefaultSelector()
    next_at = time.monotonic()
    while not stop.is_set():
        now = time.monotonic()
        if now >= next_at:
            next_at += 1 / per_second
            try:
                sock = connect(port, source)
                sock.sendall(logon(b"s%d" % counts["connections"]) +
                             login(b"steady%d" % counts["connections"], b"x"))
                sock.setblocking(False)
                sel.register(sock, selectors.EVENT_READ)
                counts["connections"] += 1
            except OSError:
                pass
        for key, _ in sel.select(max(0, min(0.01, next_at - time.monotonic()))):
            try:
                data = key.fileobj.recv(1 << 16)
            except OSError:
                data = b""
            count_answers(data, counts)
            if not data or b"Login failed" in data or b"TRY_AGAIN" in data:
                sel.unregister(key.fileobj)
                key.fileobj.close()
    results.update(counts)


def attack_pending(port, source, stop, results, connections=2000, logins=20):
    raise_descriptor_limit()
    counts = {"connections": 0, "failed": 0, "try_again": 0}
    socks = []
    burst = b"".join(login(b"n" * 1024, b"p" * 1024) for _ in range(logins))
    for i in range(connections):
        if stop.is_set():
            break
        try:
            sock = connect(port, source)
            sock.sendall(logon(b"q%d" % i) + burst)
            socks.append(sock)
            counts["connections"] += 1
        except OSError:
            break
    stop.wait(600)
    for sock in socks:
        sock.close()
    results.update(counts)


ATTACKS = {"rounds": attack_rounds, "parallel": attack_parallel, "steady": attack_steady,
           "pending": attack_pending}


def run_attack(name, server, honest, source, seconds):
    manager_results = multiprocessing.Manager().dict()
    stop = multiprocessing.Event()
    proc = multiprocessing.Process(target=ATTACKS[name],
                                   args=(server.port, source, stop, manager_results))
    started = time.monotonic()
    proc.start()
    time.sleep(min(2.0, seconds / 4))
    latencies = []
    while time.monotonic() - started < seconds:
        latencies.append(honest.login_seconds())
        time.sleep(0.2)
    rss_kib, peak_kib = server.resident_kib()
    stop.set()
    proc.join(60)
    if proc.is_alive():
        proc.kill()
    elapsed = time.monotonic() - started
    result = dict(manager_results)
    result["honest_s_median"] = round(statistics.median(latencies), 3)
    result["honest_s_max"] = round(max(latencies), 3)
    result["honest_logins"] = len(latencies)
    result["guesses_per_s"] = round(result.get("failed", 0) / elapsed, 2)
    result["rss_mib"] = round(rss_kib / 1024, 1)
    result["rss_peak_mib"] = round(peak_kib / 1024, 1)
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--server", required=True)
    parser.add_argument("--seconds", type=float, default=20)
    parser.add_argument("--attacker", default="127.0.0.2")
    parser.add_argument("--only", default=",".join(ATTACKS))
    parser.add_argument("--out")
    args = parser.parse_args()

    raise_descriptor_limit()
    # A fresh server for each attack: one attack's budget and failures do not carry over.
    result = {"attacker": args.attacker, "seconds": args.seconds}
    for name in args.only.split(","):
        server = Server(args.server, os.path.abspath("."))
        try:
            honest = Honest(server.port)
            idle = [honest.login_seconds() for _ in range(5)]
            entry = run_attack(name, server, honest, args.attacker, args.seconds)
            entry["idle_s_median"] = round(statistics.median(idle), 3)
            entry["ratio_median"] = round(entry["honest_s_median"] / statistics.median(idle), 2)
            entry["ratio_max"] = round(entry["honest_s_max"] / statistics.median(idle), 2)
            entry["closed"] = server.closed_by_reason()
            result[name] = entry
        finally:
            server.stop()
        print(name, json.dumps(result[name]), file=sys.stderr)
    text = json.dumps(result)
    print(text)
    if args.out:
        with open(args.out, "w") as f:
            f.write(text + "\n")


if __name__ == "__main__":
    main()
