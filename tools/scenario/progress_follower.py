#!/usr/bin/env python3
"""Follows the remote-control stand-in's record file and shows render progress as the host's
window would: one line per task title whenever its progress moves by a tenth or ends. Appends
"ready" to the marker file each time every given stave has finished its render (its latest
task at 100 % for a second with no message since), so that the notation host can wait for the
renders: the first "ready" after binding, the second after an edit's re-render. Every progress
message is also written, with its wall-clock time, to the log file. Only connections that said
"connect" with the session's token count (other programs' instances that reached the same
service hold other tokens), and of those only titles that start with one of the stave names
(a title is the stave's name and its voice, which may change between tasks).

    progress_follower.py RECORD TOKEN MARKER LOG STAVE..."""
import json
import sys
import time

record, token, marker, log = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
staves = sys.argv[5:]
ours = set()
shown, latest, at = {}, {}, {}
all_ready = False


def stave_of(title):
    return next((s for s in staves if (title + " ").startswith(s + " ")), None)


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
        stave = stave_of(title)
        if stave is None:
            continue
        with open(log, "a", encoding="utf-8") as out:
            out.write(json.dumps({"title": title, "value": value, "epoch_ms": int(time.time() * 1000)}) + "\n")
        if title not in shown or abs(value - shown[title]) >= 0.1 or (value >= 1.0 > shown[title]):
            print("[progress] %-40s %3d %%" % (title, round(value * 100)), flush=True)
            shown[title] = value
        latest[stave], at[stave] = value, time.monotonic()
    now = time.monotonic()
    ready = all(latest.get(s, 0.0) >= 1.0 and now - at[s] >= 1.0 for s in staves)
    if ready and not all_ready:
        with open(marker, "a", encoding="utf-8") as m:
            m.write("ready\n")
    all_ready = ready
    time.sleep(0.1)
