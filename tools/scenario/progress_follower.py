#!/usr/bin/env python3
"""Follows the remote-control stand-in's record file and shows render progress as the host's
window would: one line per task title whenever its progress moves by a tenth or ends. Appends
"done <title>" to the marker file once a task has stood at 100 % for a second with no message,
so that the notation host can wait for the renders to finish. Every progress message is also
written, with its wall-clock time, to the log file. Only connections that said "connect" with
the session's token count (other programs' instances that reached the same service hold other
tokens), and of those only titles that start with one of the given stave names.

    progress_follower.py RECORD TOKEN MARKER LOG STAVE..."""
import json
import sys
import time

record, token, marker, log = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
staves = tuple(name + " " for name in sys.argv[5:])
ours = set()
shown, last, at, reported = {}, {}, {}, set()
offset, pending = 0, b""
while True:
    try:
        with open(record, "rb") as f:
            f.seek(offset)
            pending += f.read()
            offset = f.tell()
    except FileNotFoundError:
        pass
    # A line still being written waits for its end.
    complete, _, pending = pending.rpartition(b"\n")
    for line in complete.decode("utf-8", errors="replace").splitlines():
        try:
            event = json.loads(line)
            message = json.loads(event.get("text") or "null")
        except ValueError:
            continue
        if not isinstance(message, dict):
            continue
        if message.get("message") == "connect" and message.get("sessionToken") == token:
            ours.add(event.get("conn"))
        if message.get("message") != "setprogress" or event.get("conn") not in ours:
            continue
        title, value = str(message.get("title", "")), float(message.get("progress", 0))
        if staves and not (title + " ").startswith(staves):
            continue
        with open(log, "a", encoding="utf-8") as out:
            out.write(json.dumps({"title": title, "value": value, "epoch_ms": int(time.time() * 1000)}) + "\n")
        if title not in shown or abs(value - shown[title]) >= 0.1 or (value >= 1.0 > shown[title]):
            print("[progress] %-40s %3d %%" % (title, round(value * 100)), flush=True)
            shown[title] = value
        if value < 1.0:
            reported.discard(title)
        last[title], at[title] = value, time.monotonic()
    now = time.monotonic()
    for title, value in last.items():
        if value >= 1.0 and title not in reported and now - at[title] >= 1.0:
            reported.add(title)
            with open(marker, "a", encoding="utf-8") as m:
                m.write("done %s\n" % title)
    time.sleep(0.1)
