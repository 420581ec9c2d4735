#!/usr/bin/env python3
"""Reads a track file and prints its notes as the stand-in host's notes file
(start end pitch velocity per line), its stave id with --id, and the phrases (notes separated
by a rest) as JSON with --phrases. With --prepare FOLDER track.json... it does it for several
staves at once (one interpreter start, which costs seconds on a loaded machine): writes
FOLDER/<stave>.notes, prints "<stave> <id>" per track and "seconds <length + 1.5 s>" last."""
import json
import os
import sys


def load(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def phrases(track, gap=0.1):
    notes = sorted((n for n in track.get("notes", []) if isinstance(n, dict)), key=lambda n: n["start_time"])
    out = []
    for n in notes:
        if out and n["start_time"] - out[-1]["end"] < gap:
            out[-1]["end"] = max(out[-1]["end"], n["end_time"])
            out[-1]["notes"].append(n)
        else:
            out.append({"start": n["start_time"], "end": n["end_time"], "notes": [n]})
    return out


def stave_id(track):
    """The stave id the host sends in its handshake: the number after the host's prefix."""
    return int(str(track["track_id"]).split(":", 1)[1])


def notes_text(track):
    return "".join("%.6f %.6f %d %d\n" % (n["start_time"], n["end_time"], n["pitch"], int(n.get("velocity", 90)))
                   for n in track.get("notes", []) if isinstance(n, dict) and isinstance(n.get("pitch"), int))


def prepare(folder, paths):
    end = 0.0
    for path in paths:
        track = load(path)
        stave = os.path.splitext(os.path.basename(path))[0]
        with open(os.path.join(folder, stave + ".notes"), "w", encoding="utf-8") as f:
            f.write(notes_text(track))
        end = max([end] + [n["end_time"] for n in track.get("notes", []) if isinstance(n, dict)])
        print(stave, stave_id(track))
    print("seconds %.2f" % (end + 1.5))


def main():
    if len(sys.argv) >= 4 and sys.argv[1] == "--prepare":
        prepare(sys.argv[2], sys.argv[3:])
        return
    if len(sys.argv) == 3 and sys.argv[1] == "--id":
        print(stave_id(load(sys.argv[2])))
        return
    if len(sys.argv) == 3 and sys.argv[1] == "--phrases":
        print(json.dumps([{"start": p["start"], "end": p["end"]} for p in phrases(load(sys.argv[2]))]))
        return
    if len(sys.argv) != 2:
        sys.exit("usage: notes.py [--id | --phrases] track.json | --prepare FOLDER track.json...")
    sys.stdout.write(notes_text(load(sys.argv[1])))


if __name__ == "__main__":
    main()
