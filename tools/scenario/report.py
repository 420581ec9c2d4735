#!/usr/bin/env python3
"""Builds the scenario's report from what the notation host, the stand-in services and the
WAV files show: per stave the chunks rendered and reused in each pass, the times from the
handshake to the first rendered audio and to the whole render, loudness and peak by the
product's meter, and what a listener would notice (sound where the notes are, silence in long
rests, the first sound on time). Writes report.json and waveform.png into --out and prints a
short summary; with --check the exit code says whether every check held."""
import argparse
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from notes import load, phrases  # noqa: E402

TARGET_LUFS, PEAK_CEILING = -23.0, -6.0
SILENCE_DBFS, SOUND_DBFS = -60.0, -40.0
ONSET_TOLERANCE_S = 0.05
# A rest this long holds a chunk boundary; its inner part must be silent. The edges leave
# room for the audio's lead-in before a phrase and the reverb's tail after one.
LONG_REST_S, LEAD_S, TAIL_S = 1.0, 0.15, 0.6


def read_json(path, default=None):
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return default


def measure(tool, wav, windows, envelope=None):
    cmd = [tool]
    for a, b in windows:
        cmd += ["--window", "%.3f" % a, "%.3f" % b]
    if envelope:
        cmd += ["--envelope", envelope]
    r = subprocess.run(cmd + [wav], capture_output=True, text=True)
    if r.returncode != 0:
        return {"error": r.stderr.strip() or "report tool failed"}
    return json.loads(r.stdout)[0]


def stave_windows(track):
    ph = phrases(track)
    notes = [(p["start"], p["end"]) for p in ph]
    rests = [(a["end"] + TAIL_S, b["start"] - LEAD_S) for a, b in zip(ph, ph[1:]) if b["start"] - a["end"] >= LONG_REST_S]
    return ph, notes, rests


def changed_phrases(before, after):
    """Phrases of the edited export whose notes or markings differ from the original's."""
    def key(track, p):
        notes = [(n["start_time"], n["end_time"], n.get("pitch"), n.get("lyric"), n.get("velocity")) for n in p["notes"]]
        events = sorted(json.dumps(e, sort_keys=True) for e in track.get("events", [])
                        if e.get("start_time", 0) < p["end"] and e.get("end_time", 0) >= p["start"])
        return notes, events
    a, b = phrases(before), phrases(after)
    if len(a) != len(b):
        return len(b)
    return sum(1 for x, y in zip(a, b) if key(before, x) != key(after, y))


def steps(host, name):
    return [s for s in (host or {}).get("steps", []) if s.get("step") == name]


def handshake_ms(host, stave, clock):
    """The time of the step that completed the stave's handshake: its third controller, the strobe."""
    ccs = [s for s in (host or {}).get("steps", []) if s.get("step") == "cc" and s.get("instance") == stave]
    return float(ccs[2][clock]) if len(ccs) >= 3 else None


def render_times(events, start):
    """Milliseconds from start to the first progress above 0 and to 100 %, or None."""
    first = done = None
    for e in events:
        if e["at"] < start:
            continue
        if first is None and e["value"] > 0:
            first = e["at"] - start
        if e["value"] >= 1.0:
            done = e["at"] - start
            break
    return first, done


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    ap.add_argument("--report-tool", required=True)
    ap.add_argument("--score", required=True)
    ap.add_argument("--check", action="store_true")
    args = ap.parse_args()
    out = args.out
    failures = []

    def check(ok, text):
        if not ok:
            failures.append(text)
        return ok

    host = read_json(os.path.join(out, "host-dorico.json"), {})
    check(host.get("ok") is True, "notation host (Dorico) reported: %s" % "; ".join(host.get("errors", ["no report"])))
    before = read_json(os.path.join(out, "server-before-edit.json"), {})
    after = read_json(os.path.join(out, "server-after-edit.json"), {})
    progress = []
    try:
        with open(os.path.join(out, "progress.jsonl"), encoding="utf-8") as f:
            for line in f:
                e = json.loads(line)
                progress.append({"title": e["title"], "value": e["value"], "at": e["epoch_ms"]})
    except (OSError, ValueError):
        pass

    tracks = {}
    for name in sorted(os.listdir(os.path.join(args.score, "dorico"))):
        if name.endswith(".json"):
            tracks[name[:-5]] = load(os.path.join(args.score, "dorico", name))
    edits = {n[:-5]: load(os.path.join(args.score, "edit", n)) for n in os.listdir(os.path.join(args.score, "edit"))
             if n.endswith(".json")}

    total_phrases = sum(len(phrases(t)) for t in tracks.values())
    segments1 = int(before.get("segment_count", 0))
    segments2 = int(after.get("segment_count", 0)) - segments1
    layers = segments1 // total_phrases if total_phrases and segments1 % total_phrases == 0 else None
    check(layers is not None and layers > 0,
          "pass 1 rendered %d segments for %d phrases: not a whole number of layers per phrase" % (segments1, total_phrases))
    changed = {s: changed_phrases(tracks[s], e) for s, e in edits.items()}
    expected2 = sum(changed.values()) * (layers or 0)
    check(segments2 == expected2,
          "after the edit the server was asked for %d segments; the changed chunks are %d" % (segments2, expected2))
    check(int(after.get("convert_count", 0)) - int(before.get("convert_count", 0)) == len(edits),
          "after the edit %d conversions were requested for %d edited staves"
          % (int(after.get("convert_count", 0)) - int(before.get("convert_count", 0)), len(edits)))

    plays = steps(host, "play")
    report = {"score": args.score, "output": out, "staves": [], "server": {"before_edit": {
        k: before.get(k) for k in ("convert_count", "segment_count")}, "after_edit": {
        k: after.get(k) for k in ("convert_count", "segment_count")}}}
    for stave, track in tracks.items():
        ph, note_windows, rest_windows = stave_windows(track)
        entry = {"stave": stave, "track_id": track.get("track_id"), "phrases": len(ph), "passes": []}
        hs = handshake_ms(host, stave, "epoch_ms")
        titles = [e for e in progress if stave.lower() in e["title"].lower()]
        first, done = render_times(titles, hs) if hs is not None else (None, None)
        entry["handshake_to_first_audio_ms"] = first
        entry["handshake_to_render_done_ms"] = done
        for index, play in enumerate(plays):
            lane = next((i for i in play.get("instances", []) if i.get("instance") == stave), None)
            if lane is None or "wav" not in lane:
                check(False, "%s: pass %d recorded nothing" % (stave, index + 1))
                continue
            m = measure(args.report_tool, lane["wav"], note_windows + rest_windows)
            if "error" in m:
                check(False, "%s: %s" % (stave, m["error"]))
                continue
            rendered = len(ph) * (layers or 0) if index == 0 else changed.get(stave, 0) * (layers or 0)
            p = {"pass": index + 1, "wav": lane["wav"], "chunks_rendered": rendered,
                 "chunks_reused": len(ph) * (layers or 0) - rendered if index else 0,
                 "integrated_lufs": m["integrated_lufs"], "sample_peak_dbfs": m["sample_peak_dbfs"],
                 "first_sound_s": m["first_sound_s"], "first_note_s": ph[0]["start"] if ph else None}
            wins = m["windows"]
            p["phrase_peaks_dbfs"] = [w["peak_dbfs"] for w in wins[:len(note_windows)]]
            p["rest_peaks_dbfs"] = [w["peak_dbfs"] for w in wins[len(note_windows):]]
            entry["passes"].append(p)
            tag = "%s pass %d" % (stave, index + 1)
            for w in wins[:len(note_windows)]:
                check(w["peak_dbfs"] is not None and w["peak_dbfs"] > SOUND_DBFS,
                      "%s: silent where it has notes (%.2f-%.2f s, peak %s dBFS)" % (tag, w["start"], w["end"], w["peak_dbfs"]))
            for w in wins[len(note_windows):]:
                check(w["peak_dbfs"] is not None and w["peak_dbfs"] < SILENCE_DBFS,
                      "%s: not silent in the rest %.2f-%.2f s (peak %s dBFS)" % (tag, w["start"], w["end"], w["peak_dbfs"]))
            onset = m["first_sound_s"]
            check(onset is not None and onset >= 0 and ph and abs(onset - ph[0]["start"]) <= ONSET_TOLERANCE_S,
                  "%s: first sound at %s s, first note at %.3f s" % (tag, onset, ph[0]["start"] if ph else -1))
            lufs, peak = m["integrated_lufs"], m["sample_peak_dbfs"]
            check((lufs is not None and abs(lufs - TARGET_LUFS) <= 1.0) or (peak is not None and abs(peak - PEAK_CEILING) <= 0.5),
                  "%s: %s LUFS, peak %s dBFS: neither within 1 LU of %.0f LUFS nor at the %.0f dBFS ceiling"
                  % (tag, lufs, peak, TARGET_LUFS, PEAK_CEILING))
        report["staves"].append(entry)

    # The mix of the first pass, with each stave's phrase boundaries marked.
    mix = plays[0].get("mix_wav") if plays else None
    if mix and os.path.exists(mix):
        env = os.path.join(out, "mix-envelope.dat")
        m = measure(args.report_tool, mix, [], env)
        report["mix"] = {"wav": mix, "integrated_lufs": m.get("integrated_lufs"), "sample_peak_dbfs": m.get("sample_peak_dbfs")}
        png = os.path.join(out, "waveform.png")
        if draw(env, png, {s: stave_windows(t)[0] for s, t in tracks.items()}):
            report["waveform_png"] = png
        else:
            check(False, "gnuplot could not draw %s" % png)
    else:
        check(False, "no mix recorded")

    sib = read_json(os.path.join(out, "host-sibelius.json"))
    if sib is not None:
        check(sib.get("ok") is True, "notation host (Sibelius) reported: %s" % "; ".join(sib.get("errors", [])))
        sp = steps(sib, "play")
        report["sibelius"] = {"instances": sp[0].get("instances", []) if sp else [],
                              "progress_calls": len(sib.get("progress", []))}
        for lane in report["sibelius"]["instances"]:
            if "wav" in lane:
                m = measure(args.report_tool, lane["wav"], [])
                lane["integrated_lufs"], lane["sample_peak_dbfs"] = m.get("integrated_lufs"), m.get("sample_peak_dbfs")
                check((lane["sample_peak_dbfs"] or -200) > SOUND_DBFS, "Sibelius %s: silent" % lane.get("instance"))

    shot = os.path.join(out, "editor.png")
    report["editor_screenshot"] = shot if os.path.exists(shot) else None
    if os.path.exists(shot):
        check(not_blank(shot), "the editor screenshot is blank")

    report["checks_failed"] = failures
    with open(os.path.join(out, "report.json"), "w", encoding="utf-8") as f:
        json.dump(report, f, indent=2)
        f.write("\n")
    summary(report)
    for text in failures:
        print("[check] FAILED: " + text)
    print("[run] report: %s" % os.path.join(out, "report.json"))
    return 1 if failures and args.check else 0


def not_blank(png):
    """True when the picture holds more than one colour (decoded with the standard library)."""
    import struct
    import zlib
    with open(png, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        return False
    pos, idat, width, height, depth, ctype = 8, b"", 0, 0, 8, 6
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, ctype = struct.unpack(">IIBB", body[:10])
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    raw = zlib.decompress(idat)
    # One flat colour leaves a handful of byte values (the colour's and the rows' filter
    # bytes); a drawn page holds many.
    return width > 0 and height > 0 and len(set(raw)) > 16


def draw(env, png, phrase_map):
    colours = ["#c0392b", "#2471a3", "#1e8449", "#7d3c98", "#b9770e", "#566573"]
    lines = []
    for k, (stave, ph) in enumerate(phrase_map.items()):
        for p in ph:
            for t in (p["start"], p["end"]):
                lines.append('set arrow from %.3f, graph %.2f to %.3f, graph 1 nohead lc rgb "%s" dt 2'
                             % (t, 0.0, t, colours[k % len(colours)]))
    keys = "".join("set label %d '%s' at graph 0.01, graph %.2f tc rgb '%s'\n"
                   % (k + 1, s, 0.95 - 0.06 * k, colours[k % len(colours)]) for k, s in enumerate(phrase_map))
    script = """set terminal pngcairo size 1400,420 noenhanced
set output '%s'
set title 'Mix of every stave (dashed: phrase boundaries of each stave)'
set xlabel 'seconds'
set ylabel 'amplitude'
set grid ytics
%s
%s
plot '%s' using 1:2:3 with filledcurves lc rgb '#34495e' notitle
""" % (png, "\n".join(lines), keys, env)
    for terminal in ("pngcairo", "png"):
        r = subprocess.run(["gnuplot"], input=script.replace("pngcairo", terminal), capture_output=True, text=True)
        if r.returncode == 0 and os.path.exists(png) and os.path.getsize(png) > 0:
            return True
    return False


def fmt(v, unit=""):
    return "-" if v is None else ("%.1f%s" % (v, unit))


def summary(report):
    print("[run] %-8s %5s %6s %6s %9s %9s %8s %8s" % ("stave", "pass", "render", "reuse", "LUFS", "peak dB", "1st s", "done s"))
    for s in report["staves"]:
        for p in s["passes"]:
            print("[run] %-8s %5d %6d %6d %9s %9s %8s %8s" % (
                s["stave"], p["pass"], p["chunks_rendered"], p["chunks_reused"], fmt(p["integrated_lufs"]),
                fmt(p["sample_peak_dbfs"]), fmt(None if s["handshake_to_first_audio_ms"] is None else s["handshake_to_first_audio_ms"] / 1000),
                fmt(None if s["handshake_to_render_done_ms"] is None else s["handshake_to_render_done_ms"] / 1000)))
    if "mix" in report:
        print("[run] mix: %s LUFS, peak %s dBFS, %s" % (fmt(report["mix"]["integrated_lufs"]), fmt(report["mix"]["sample_peak_dbfs"]),
                                                       report["mix"]["wav"]))
    if report.get("waveform_png"):
        print("[run] waveform: %s" % report["waveform_png"])
    for lane in report.get("sibelius", {}).get("instances", []):
        print("[run] Sibelius %-8s %s LUFS, peak %s dBFS, %s" % (lane.get("instance"), fmt(lane.get("integrated_lufs")),
                                                               fmt(lane.get("sample_peak_dbfs")), lane.get("wav")))
    print("[run] editor screenshot: %s" % (report["editor_screenshot"] or "not taken (the host opens no editor yet)"))


if __name__ == "__main__":
    sys.exit(main())
