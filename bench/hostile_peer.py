#!/usr/bin/env python3
"""The client under a hostile peer: its peak memory while a server played by this script
sends what no person reads.

  hostile_peer.py --build build-rel [--front-ends plain,interactive,tui]
                  [--attacks chat-ff,server-lf,huge-ff] [--scale 1.0] [--out FILE]

Attacks (each on a fresh client, in each front end):
  chat-ff    600 chat lines of 1,000,000 bytes of 0xFF, as one logged-on user could send
             them (each byte is shown as a 3-byte U+FFFD)
  server-lf  one server text of 20,000,000 line feeds
  huge-ff    one chat line of 200,000,000 bytes of 0xFF (kept on disk as it arrives)
--scale multiplies the sizes (a quick look: --scale 0.1).

For each: the client is started on a pseudo-terminal of its own (its output read and
dropped at once, as a fast terminal would), connected to this script, shown one line, and
its resident memory taken as the reference; then the attack, then a last chat line, and
once that line has reached the terminal, the client's peak resident memory (VmHWM) and
what it still holds a second later (VmRSS). Prints one line of JSON; the target for every
peak is under 64 MiB.

Everything runs on 127.0.0.1 on a port of the system's choice; every wait has a time limit
and the client is stopped before the script ends.
"""

import argparse
import json
import os
import select
import socket
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True  # no __pycache__ left in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from whole_process import PtyProgram, status_kib, wire  # noqa: E402

FRONT_ENDS = {"plain": ["--plain"], "interactive": [], "tui": ["--tui"]}
TARGET_MIB = 64
END_MARKER = b"attack-over"


def attacks(scale):
    """Each attack as a list of (number of messages, one message's wire bytes)."""
    return {
        "chat-ff": [(int(600 * scale), wire(b"mallory", b"\xff" * int(1_000_000 * scale)))],
        "server-lf": [(1, wire(b"server", b"\n" * int(20_000_000 * scale), type_code=3))],
        "huge-ff": [(1, wire(b"mallory", b"\xff" * int(200_000_000 * scale)))],
    }


def drain(conn, stop):
    """Reads and drops what the client sends (its logon, its requests). The socket stays
    blocking: a time limit on it would hold for the sends of the attack as well."""
    while not stop.is_set():
        ready, _, _ = select.select([conn], [], [], 0.2)
        if not ready:
            continue
        try:
            if not conn.recv(65536):
                return
        except OSError:
            return


def run_one(build, front_end, parts, timeout):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    port = listener.getsockname()[1]
    work = tempfile.TemporaryDirectory(prefix="kq7-hostile-peer-")
    argv = [os.path.join(os.path.abspath(build), "kq7com")] + FRONT_ENDS[front_end] + \
        ["--name", "victim", "--connect", f"127.0.0.1:{port}"]
    client = PtyProgram(argv, cwd=work.name, env={"PATH": "/usr/bin:/bin", "TERM": "xterm"})
    stop = threading.Event()
    try:
        listener.settimeout(15)
        conn, _ = listener.accept()
        conn.settimeout(None)
        threading.Thread(target=drain, args=(conn, stop), daemon=True).start()
        conn.sendall(wire(b"peer", b"hello victim"))
        client.expect(b"hello victim", 15)
        client.drain(1.0)
        baseline_kib = status_kib(client.pid, "VmRSS")

        # The client's output is read (and dropped) all along: a client stuck writing to
        # its terminal would read nothing more and so be spared the attack.
        failure = []

        def send():
            try:
                for count, message in parts:
                    for _ in range(count):
                        conn.sendall(message)
                conn.sendall(wire(b"peer", END_MARKER))
            except OSError as error:
                failure.append(error)

        sender = threading.Thread(target=send, daemon=True)
        started = time.monotonic()
        sender.start()
        deadline = started + timeout
        while END_MARKER not in client.output:
            if time.monotonic() > deadline or client.proc.poll() is not None:
                raise RuntimeError(f"{front_end}: the last line did not show {failure}")
            client.pump(0.5)
            # Only the tail is kept: the marker is looked for in it.
            if len(client.output) > 1 << 16:
                del client.output[:-4096]
        seconds = time.monotonic() - started
        client.drain(1.0)
        return {
            "baseline_mib": round(baseline_kib / 1024, 1),
            "peak_mib": round(status_kib(client.pid, "VmHWM") / 1024, 1),
            "after_mib": round(status_kib(client.pid, "VmRSS") / 1024, 1),
            "seconds": round(seconds, 1),
        }
    finally:
        stop.set()
        client.close(b"@quit\r")
        listener.close()
        work.cleanup()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", required=True)
    parser.add_argument("--front-ends", default="plain,interactive,tui")
    parser.add_argument("--attacks", default="chat-ff,server-lf,huge-ff")
    parser.add_argument("--scale", type=float, default=1.0)
    parser.add_argument("--timeout", type=float, default=600)
    parser.add_argument("--out")
    args = parser.parse_args()

    all_attacks = attacks(args.scale)
    rows = []
    for attack in args.attacks.split(","):
        for front_end in args.front_ends.split(","):
            row = {"attack": attack, "front_end": front_end}
            row.update(run_one(args.build, front_end, all_attacks[attack], args.timeout))
            row["peak_to_baseline"] = round(row["peak_mib"] / row["baseline_mib"], 1)
            row["under_target"] = row["peak_mib"] < TARGET_MIB
            print(json.dumps(row), file=sys.stderr)
            rows.append(row)
    text = json.dumps({"scale": args.scale, "target_mib": TARGET_MIB, "rows": rows})
    print(text)
    if args.out:
        with open(args.out, "w") as f:
            f.write(text + "\n")


if __name__ == "__main__":
    main()
