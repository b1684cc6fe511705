#!/usr/bin/env python3
"""A greeter for a KQ7Com server, driving the client over a pipe (kq7com --json).

It welcomes each user who logs on after it, and answers "!top" in the chat with the
game's top five. Python's standard library only.

    examples/greeter_bot.py [--client PATH] [--name NAME] [--server HOST[:PORT]]
"""
import argparse
import json
import subprocess
import sys


def main():
    parser = argparse.ArgumentParser(description="Greets users; answers !top.")
    parser.add_argument("--client", default="kq7com", help="the kq7com program")
    parser.add_argument("--name", default="Greeter", help="the bot's screen name")
    parser.add_argument("--server", default="127.0.0.1", help="HOST[:PORT]")
    args = parser.parse_args()

    client = subprocess.Popen(
        [args.client, "--json", "--no-config", "--name", args.name, "--connect", args.server],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, encoding="utf-8")

    def request(**fields):
        client.stdin.write(json.dumps(fields) + "\n")
        client.stdin.flush()

    me = args.name
    top_asked = 0
    for line in client.stdout:
        event = json.loads(line)
        kind = event["event"]
        if kind == "status":
            me = event["screenName"]  # the server may have given another name
        elif kind == "joined" and event["name"] != me:
            request(say="Welcome, %s! Say !top for the game's top five." % event["name"])
        elif kind == "chat" and not event["own"] and event["text"].strip() == "!top":
            top_asked += 1
            request(command="@kq7:top5")
        elif kind == "top5" and top_asked:
            top_asked -= 1
            ranks = ["%d. %s (%s %d)" % (e["rank"], e["name"], e["label"], e["score"])
                     for e in event["entries"]]
            request(say="Top five: " + ", ".join(ranks))
        elif kind == "connection" and event["state"] in ("lost", "disconnected"):
            break
    client.stdin.close()
    return client.wait()


if __name__ == "__main__":
    sys.exit(main())
