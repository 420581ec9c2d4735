#!/usr/bin/env python3
"""Reads a track file and prints its notes as the stand-in host's notes file
(start end pitch velocity per line), its stave id with --id, and the phrases (notes separated
by a rest) as JSON with --phrases."""
import json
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


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--id":
        # The stave id the host sends in its handshake: the number after the host's prefix.
        print(int(str(load(sys.argv[2])["track_id"]).split(":", 1)[1]))
        return
    if len(sys.argv) == 3 and sys.argv[1] == "--phrases":
        print(json.dumps([{"start": p["start"], "end": p["end"]} for p in phrases(load(sys.argv[2]))]))
        return
    if len(sys.argv) != 2:
        sys.exit("usage: notes.py [--phrases] track.json")
    for n in load(sys.argv[1]).get("notes", []):
        if isinstance(n, dict) and isinstance(n.get("pitch"), int):
            print("%.6f %.6f %d %d" % (n["start_time"], n["end_time"], n["pitch"], int(n.get("velocity", 90))))


if __name__ == "__main__":
    main()
