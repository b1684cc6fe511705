#!/usr/bin/env python3
"""Turns the results of one benchmark run into a Markdown table.

  report.py MESSAGE_JSON WHOLE_JSON

MESSAGE_JSON is Google Benchmark's JSON output of bench_message, WHOLE_JSON what
whole_process.py wrote. Every row sets a measurement beside its reference from the same run.
"""

import json
import statistics
import sys


def load_micro(path):
    """Median real time (ns) and bytes/s of each benchmark, over its repetitions."""
    with open(path) as f:
        data = json.load(f)
    runs = {}
    for b in data["benchmarks"]:
        if b.get("run_type") == "aggregate":
            continue
        name = b.get("run_name", b["name"])
        runs.setdefault(name, []).append(b)
    out = {}
    for name, items in runs.items():
        out[name] = {
            "ns": statistics.median(i["real_time"] for i in items),
            "bytes_per_second": statistics.median(i.get("bytes_per_second", 0) for i in items),
        }
    out["_context"] = data.get("context", {})
    return out


def gib(bps):
    return f"{bps / (1 << 30):.1f} GiB/s"


def ms(seconds):
    return f"{seconds * 1000:.0f} ms"


def verdict(ok):
    return "met" if ok else "**missed**"


def main():
    # "-" for the first file: only the whole-process rows (a run with --only).
    micro = load_micro(sys.argv[1]) if sys.argv[1] != "-" else None
    with open(sys.argv[2]) as f:
        whole = json.load(f)
    rows = []
    if micro:
        rows += micro_rows(micro)
    rows += whole_rows(whole)
    if micro:
        ctx = micro["_context"]
        print(f"Machine: {ctx.get('num_cpus', '?')} CPUs at {ctx.get('mhz_per_cpu', '?')} MHz; "
              f"run {ctx.get('date', '')}\n")
    print("| benchmark | measured | reference (same run) | ratio | target | |")
    print("|---|---|---|---|---|---|")
    for row in rows:
        print("| " + " | ".join(row) + " |")


def micro_rows(micro):
    rows = []
    copy_big = micro["copyReference/big_1MiB"]
    for kind in ("parseOnce", "parseStreamed"):
        m = micro[f"{kind}/big_1MiB"]
        ratio = m["bytes_per_second"] / copy_big["bytes_per_second"]
        how = "whole buffer" if kind == "parseOnce" else "in 64 KiB reads"
        rows.append((f"parse, message with a 1 MiB value ({how})", gib(m["bytes_per_second"]),
                     f"memcpy of the same bytes: {gib(copy_big['bytes_per_second'])}",
                     f"{ratio:.2f}x memcpy speed", ">= 0.5x", verdict(ratio >= 0.5)))
    m = micro["serializeOnce/big_1MiB"]
    ratio = m["bytes_per_second"] / copy_big["bytes_per_second"]
    rows.append(("serialize, message with a 1 MiB value", gib(m["bytes_per_second"]),
                 f"memcpy of the same bytes: {gib(copy_big['bytes_per_second'])}",
                 f"{ratio:.2f}x memcpy speed", "(none)", ""))
    copy_line = micro["copyReference/chat_line"]
    for kind, target in (("parseOnce", 1000), ("parseStreamed", 1000), ("serializeOnce", None)):
        m = micro[f"{kind}/chat_line"]
        what = {"parseOnce": "parse", "parseStreamed": "parse through the stream",
                "serializeOnce": "serialize"}[kind]
        rows.append((f"{what}, chat line with its two stamp pairs",
                     f"{m['ns']:.0f} ns/message ({1e9 / m['ns'] / 1e6:.2f} M messages/s)",
                     f"memcpy of the same bytes: {copy_line['ns']:.1f} ns",
                     f"{m['ns'] / copy_line['ns']:.0f}x memcpy time",
                     "<= 1 us" if target else "(none)",
                     verdict(m["ns"] <= target) if target else ""))

    return rows


def whole_rows(whole):
    rows = []
    # The targets of the whole-process benchmarks come with their results.
    d = whole.get("download")
    if d:
        mib = d["file_bytes"] >> 20
        target = d["ratio_target"]
        rows.append((f"download of a {mib} MiB file through the client (request to file on disk)",
                     ms(d["client_median"]),
                     f"raw read of the same bytes from a socket: {ms(d['raw_median'])}",
                     f"{d['ratio']:.2f}x", f"<= {target:g}x", verdict(d["ratio"] <= target)))
        rows.append(("  the same download, against a raw read that also writes each read to a file",
                     ms(d["client_median"]), ms(d["raw_to_file_median"]),
                     f"{d['ratio_to_raw_to_file']:.2f}x", "(floor)", ""))
        rows.append(("client peak RSS (VmHWM) during that download",
                     f"{d['peak_rss_kib'] / 1024:.1f} MiB",
                     f"limit {d['peak_rss_limit_kib'] / 1024:.0f} MiB",
                     f"{d['peak_rss_kib'] / d['peak_rss_limit_kib']:.2f}x the limit", "<= 1x",
                     verdict(d["peak_rss_kib"] <= d["peak_rss_limit_kib"])))

    b = whole.get("burst")
    if b and "floor_median" in b:
        target = b["ratio_target"]
        # Each front end has run right after a floor of its own since the full screen
        # joined; before, one floor served both consoles.
        floors = b.get("floor_seconds_by_front_end", {})

        def floor(front_end):
            median = statistics.median(floors[front_end]) if front_end in floors \
                else b["floor_median"]
            return (f"the {b['shown_bytes'] / 1e6:.1f} MB of shown lines onto a terminal by "
                    f"cat: {ms(median)}")
        rows.append((f"burst of {b['lines']:,} chat lines, plain console: until the last is "
                     "shown, all in order", ms(b["client_median"]), floor("plain"),
                     f"{b['ratio_to_floor']:.2f}x", f"<= {target:g}x",
                     verdict(b["ratio_to_floor"] <= target)))
        rows.append(("  the same burst, interactive console, around a half-typed line",
                     ms(b["interactive_median"]), floor("interactive"),
                     f"{b['interactive_ratio_to_floor']:.2f}x", f"<= {target:g}x",
                     verdict(b["interactive_ratio_to_floor"] <= target)))
        if "tui_median" in b:
            tui_target = b["tui_ratio_target"]
            rows.append(("  the same burst, full screen: until the last line is on the screen",
                         ms(b["tui_median"]), floor("tui"), f"{b['tui_ratio_to_floor']:.2f}x",
                         f"<= {tui_target:g}x", verdict(b["tui_ratio_to_floor"] <= tui_target)))
        if "logged_ratio_to_floor" in b:
            logged_target = b["logged_ratio_target"]
            names = {"plain": "plain console", "interactive": "interactive console",
                     "tui": "full screen"}
            for fe, ratio in b["logged_ratio_to_floor"].items():
                rows.append((f"  the same burst with the chat log on, {names[fe]}",
                             ms(statistics.median(b["logged_seconds_by_front_end"][fe])),
                             floor(fe), f"{ratio:.2f}x", f"<= {logged_target:g}x",
                             verdict(ratio <= logged_target)))
        if b.get("echo_seconds"):
            echoes = {"plain": b["echo_seconds"], "interactive": b["interactive_echo_seconds"]}
            if b.get("tui_echo_seconds"):
                echoes["full screen"] = b["tui_echo_seconds"]
            worst = max(max(e) for e in echoes.values())
            limit = b["echo_target_seconds"]
            rows.append(("  a key typed during the burst: until its echo is on the terminal "
                         "(slowest, " + ("all three front ends" if len(echoes) == 3
                                         else "both consoles") + ")", ms(worst),
                         ", ".join(f"{name}: {ms(max(e))}" for name, e in echoes.items()), "",
                         f"<= {ms(limit)}", verdict(worst <= limit)))
        if "json_median" in b:
            rows.append(("  the same burst read by a bot through --json: until the last chat "
                         "event is read", ms(b["json_median"]),
                         f"plain console: {ms(b['client_median'])}",
                         f"{b['json_ratio_to_plain']:.2f}x", f"<= {b['json_ratio_target']:g}x",
                         verdict(b["json_ratio_to_plain"] <= b["json_ratio_target"])))
        rows.append(("  the same burst (plain), against the wire bytes raw onto a terminal",
                     ms(b["client_median"]),
                     f"the {b['payload_bytes'] / 1e6:.1f} MB of wire bytes by cat: "
                     f"{ms(b['raw_terminal_median'])}",
                     f"{b['ratio_to_terminal']:.2f}x", "(lenient floor)", ""))
    elif b:
        # Results from before the floor row existed.
        target = b["ratio_target"]
        rows.append((f"burst of {b['lines']:,} chat lines: until the last is shown, all in order",
                     ms(b["client_median"]),
                     f"the same {b['payload_bytes'] / 1e6:.1f} MB raw onto a terminal: "
                     f"{ms(b['raw_terminal_median'])}",
                     f"{b['ratio_to_terminal']:.2f}x", f"<= {target:g}x",
                     verdict(b["ratio_to_terminal"] <= target)))
    if b:
        rows.append(("  the same burst, against a raw read from a socket (no terminal)",
                     ms(b["client_median"]), f"{ms(b['raw_socket_median'])}",
                     f"{b['ratio_to_socket']:.0f}x", "(see below)", ""))
        rows.append(("  the same burst, against the shown lines copied onto a terminal one "
                     "write per line", ms(b["client_median"]), f"{ms(b['line_writes_median'])}",
                     f"{b['ratio_to_line_writes']:.2f}x", "(one write per line)", ""))
        if b.get("client_cpu_ms"):
            ours = statistics.median(b["client_cpu_ms"]) * 1000 / b["lines"]
            floor = statistics.median(b["line_writes_cpu_ms"]) * 1000 / b["lines"]
            rows.append(("  CPU time per shown line (user + system)", f"{ours:.2f} us",
                         f"line copier: {floor:.2f} us", f"{ours / floor:.2f}x", "", ""))
            for name, key in (("interactive console", "interactive_cpu_ms"),
                              ("full screen", "tui_cpu_ms")):
                if b.get(key):
                    theirs = statistics.median(b[key]) * 1000 / b["lines"]
                    rows.append((f"  the same, {name}", f"{theirs:.2f} us",
                                 f"line copier: {floor:.2f} us", f"{theirs / floor:.2f}x", "",
                                 ""))

    i = whole.get("idle")
    if i:
        p = i["irssi"]
        ticks = i["cpu_ticks_target"]
        rss_targets = i.get("rss_kib_targets", {"plain": i["rss_kib_target"]})
        # Before the interactive console existed the idle client was simply "the client".
        front_ends = [("client", "plain", "")]
        if "interactive" in i:
            front_ends = [("client", "plain", ", plain console"),
                          ("interactive", "interactive", ", interactive console"),
                          ("tui", "tui", ", full screen")]
        for key, target_key, label in front_ends:
            c = i[key]
            irssi_cpu = (f"irssi, idle, not connected: {p['cpu_ticks']} ticks "
                         f"({p['cpu_ms']:.1f} ms)" if p else "(irssi not installed)")
            rows.append((f"idle {c['seconds']:.0f} s, connected{label}: CPU",
                         f"{c['cpu_ticks']} ticks ({c['cpu_ms']:.1f} ms)", irssi_cpu,
                         "", f"<= {ticks} tick" + ("" if ticks == 1 else "s"),
                         verdict(c["cpu_ticks"] <= ticks)))
            rss_kib = rss_targets[target_key]
            own = (f" (own memory {c['rss_anon_kib'] / 1024:.1f} MiB)"
                   if "rss_anon_kib" in c else "")
            rows.append((f"idle, connected{label}: resident memory (VmRSS)",
                         f"{c['rss_kib'] / 1024:.1f} MiB{own}",
                         f"irssi: {p['rss_kib'] / 1024:.1f} MiB" if p else "(irssi not installed)",
                         f"{c['rss_kib'] / p['rss_kib']:.2f}x irssi" if p else "",
                         f"<= {rss_kib / 1024:g} MiB", verdict(c["rss_kib"] <= rss_kib)))

    s = whole.get("startup")
    if s:
        limit = s["target_seconds"]
        reference = f"printf of the same prompt: {s['reference_median'] * 1000:.1f} ms"
        for key, label in (("plain", "plain console"), ("interactive", "interactive console"),
                           ("tui", "full screen, first screen with the prompt")):
            rows.append((f"start-up to the first prompt, {label} (median of {s['rounds']})",
                         f"{s[key + '_median'] * 1000:.1f} ms", reference,
                         f"{s[key + '_ratio']:.2f}x", f"<= {limit * 1000:.0f} ms",
                         verdict(s[key + "_median"] <= limit)))

    o = whole.get("fanout")
    if o and "gathered_messages_per_second" in o:
        rows.append((f"fan-out, {o['clients']} clients, {o['lines']} lines, each relayed to all: "
                     "throughput", f"{o['server_messages_per_second'] / 1e6:.2f} M messages/s",
                     "raw relay, one send per connection per wait (no parsing): "
                     f"{o['gathered_messages_per_second'] / 1e6:.2f} M messages/s",
                     f"{o['throughput_ratio']:.2f}x", "(none)", ""))
        rows.append(("fan-out: server CPU per relayed message",
                     f"{o['server_cpu_us_per_message'] * 1000:.0f} ns",
                     f"that relay: {o['gathered_cpu_us_per_message'] * 1000:.0f} ns",
                     f"{o['cpu_ratio']:.2f}x", "(none)", ""))
        rows.append(("  the same fan-out, against a raw relay making one send per read and "
                     "connection", f"{o['server_messages_per_second'] / 1e6:.2f} M messages/s",
                     f"{o['relay_messages_per_second'] / 1e6:.2f} M messages/s",
                     f"{o['throughput_ratio_to_relay']:.1f}x", "(not a floor)", ""))
    elif o:
        # Results from before the gathering relay existed.
        rows.append((f"fan-out, {o['clients']} clients, {o['lines']} lines, each relayed to all: "
                     "throughput", f"{o['server_messages_per_second'] / 1e6:.2f} M messages/s",
                     f"raw relay (no parsing, one send per message): "
                     f"{o['relay_messages_per_second'] / 1e6:.2f} M messages/s",
                     f"{o['throughput_ratio']:.1f}x", "(none)", ""))
        rows.append(("fan-out: server CPU per relayed message",
                     f"{o['server_cpu_us_per_message'] * 1000:.0f} ns",
                     f"raw relay: {o['relay_cpu_us_per_message'] * 1000:.0f} ns",
                     f"{o['cpu_ratio']:.2f}x", "(none)", ""))

    b = whole.get("bigfanout")
    if b:
        srv = b["server"]
        rows.append((f"{b['clients']:,} idle logged-on clients: server memory per connection",
                     f"{b['rss_kib_per_connection']:.2f} KiB",
                     f"server VmRSS {srv['server_rss_kib_before'] / 1024:.1f} MiB before, "
                     f"{srv['server_rss_kib_connected'] / 1024:.1f} MiB connected", "",
                     f"<= {b['rss_kib_per_connection_target']} KiB",
                     verdict(b["rss_kib_per_connection"] <= b["rss_kib_per_connection_target"])))
        if "floor" in b:
            same = abs(b["bytes_per_client"] - b["floor_bytes_per_client"]) < 0.5
            sent = (f"{b['bytes_per_client']:.0f} bytes to each" if same else
                    f"{b['floor_bytes_per_client']:.0f} bytes to each, the server's relay "
                    f"{b['bytes_per_client']:.0f}")
            rows.append((f"one chat line until it has reached all {b['clients']:,} (median of "
                         f"{b['rounds']} lines)", f"{b['line_ms']:.0f} ms",
                         f"the floor: the same line ({sent}) sent by a bare loop, one sendmsg "
                         f"per connection: {b['floor_line_ms']:.0f} ms",
                         f"{b['line_ratio']:.2f}x", f"<= {b['line_ratio_target']:g}x",
                         verdict(b["line_ratio"] <= b["line_ratio_target"])))
            rows.append(("  the same line: CPU of the sending process",
                         f"server: {b['line_server_cpu_ms']:.0f} ms "
                         f"({b['line_server_cpu_us_per_client']:.1f} us per client)",
                         f"the bare loop: {b['floor_cpu_ms']:.0f} ms; the load generator's: "
                         f"{b['line_load_cpu_ms']:.0f} ms (server run), "
                         f"{b['floor_load_cpu_ms']:.0f} ms (floor run)",
                         f"{b['line_cpu_ratio']:.2f}x", "(none)", ""))
        else:
            # Results from before the floor was measured.
            rows.append((f"one chat line until it has reached all {b['clients']:,}",
                         f"{b['line_ms']:.0f} ms",
                         f"server CPU for it: {b['line_server_cpu_ms']:.0f} ms "
                         f"({b['line_server_cpu_us_per_client']:.1f} us per client); the load "
                         f"generator's: {srv.get('load_cpu_ns', 0) / 1e6:.0f} ms", "",
                         "(none)", ""))

    st = whole.get("storm")
    if st:
        bef, aft = st["before"], st["after"]
        rows.append((f"logon storm, {st['clients']} clients over {aft['spread_seconds']:g} s: "
                     "bytes the server sent", f"{aft['bytes'] / 1e6:.1f} MB (one list request "
                     "in flight)", f"one request per notice: {bef['bytes'] / 1e6:.1f} MB",
                     f"{st['bytes_ratio']:.3f}x", "less", verdict(st["bytes_ratio"] < 1)))
        rows.append(("logon storm: server CPU", f"{aft['server_cpu_ns'] / 1e6:.0f} ms",
                     f"one request per notice: {bef['server_cpu_ns'] / 1e6:.0f} ms",
                     f"{st['cpu_ratio']:.3f}x", "less", verdict(st["cpu_ratio"] < 1)))
        rows.append(("logon storm: until every client's list is current",
                     f"{aft['seconds_until_current']:.2f} s",
                     f"one request per notice: {bef['seconds_until_current']:.2f} s; "
                     f"last logon at {aft['spread_seconds']:g} s",
                     f"{aft['seconds_until_current'] / bef['seconds_until_current']:.2f}x",
                     "(none)", ""))
        big = st.get("big")
        if big:
            rows.append((f"logon storm, {big['clients']:,} clients over "
                         f"{big['spread_seconds']:g} s: until every list is current",
                         f"{big['seconds_until_current']:.2f} s",
                         f"last logon at {big['spread_seconds']:g} s; {big['bytes'] / 1e6:.0f} MB "
                         f"sent, server CPU {big['server_cpu_ns'] / 1e6:.0f} ms, the load "
                         f"generator's {big.get('load_cpu_ns', 0) / 1e6:.0f} ms", "", "(none)",
                         ""))

    return rows


if __name__ == "__main__":
    main()
