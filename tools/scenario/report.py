#!/usr/bin/env python3
"""Builds the scenario's report from what the notation host, the stand-in services and the
WAV files show: per stave the chunks rendered and reused in each pass, the times from the
handshake to the first rendered audio and to the whole render, loudness and peak by the
product's meter, and what a listener would notice (sound where the notes are, silence in long
rests, the first sound on time). Writes report.json and waveform.png into --out and prints a
short summary; with --check the exit code says whether every check held."""
import argparse
import json
import math
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from notes import load, phrases  # noqa: E402

TARGET_LUFS, PEAK_CEILING = -23.0, -6.0
SILENCE_DBFS, SOUND_DBFS = -60.0, -40.0
ONSET_TOLERANCE_S = 0.05
# A rest this long holds a chunk boundary; its inner part must be silent. The edges leave
# room for the audio's lead-in before a phrase and the reverb's tail after one.
LONG_REST_S, LEAD_S, TAIL_S = 1.0, 0.15, 0.6
# The reverb that the host's controller 91 sets moves a Sibelius stave's level a little off
# what its mute state, volume and pan alone give.
SIBELIUS_TOLERANCE_LU = 1.5


def sibelius_gain_db(mute_state, controllers):
    """The level change a Sibelius stave's output gets: the mute gain of its export's mute
    state, the host's volume (controller 7, 100 unless sent) and a balance that attenuates the
    side opposite to the pan (controller 10, centre 64), as loudness of the two channels."""
    state = mute_state.lower() if isinstance(mute_state, str) else ""
    mute = {"mute": 0.0, "half_mute": 0.3162}.get(state, 1.0)
    if mute == 0.0:
        return -200.0
    volume = int(controllers.get("7", 100)) / 127.0
    pan = max(-1.0, min(1.0, (int(controllers.get("10", 64)) - 64) / 63.0))
    left, right = (1.0 - pan if pan > 0 else 1.0), (1.0 + pan if pan < 0 else 1.0)
    return 20 * math.log10(mute * volume) + 10 * math.log10((left ** 2 + right ** 2) / 2)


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
        controllers = read_json(os.path.join(out, "sibelius", "controllers.json"), {})
        report["sibelius"] = {"instances": sp[0].get("instances", []) if sp else [],
                              "progress_calls": len(sib.get("progress", []))}
        for lane in report["sibelius"]["instances"]:
            if "wav" not in lane:
                continue
            stave = lane.get("instance")
            m = measure(args.report_tool, lane["wav"], [])
            lane["integrated_lufs"], lane["sample_peak_dbfs"] = m.get("integrated_lufs"), m.get("sample_peak_dbfs")
            track = read_json(os.path.join(out, "sibelius", "%s.json" % stave), {})
            lane["mute_state"] = track.get("mute_state")
            lane["controllers"] = controllers.get(stave, {})
            lane["expected_lufs"] = round(TARGET_LUFS + sibelius_gain_db(lane["mute_state"], lane["controllers"]), 2)
            check((lane["sample_peak_dbfs"] or -200) > SOUND_DBFS, "Sibelius %s: silent" % stave)
            lufs = lane["integrated_lufs"]
            check(lufs is not None and abs(lufs - lane["expected_lufs"]) <= SIBELIUS_TOLERANCE_LU,
                  "Sibelius %s: %s LUFS where its mute state %s and controllers %s give %.1f LUFS"
                  % (stave, lufs, json.dumps(lane["mute_state"]), json.dumps(lane["controllers"]), lane["expected_lufs"]))

    shot = os.path.join(out, "editor.png")
    report["editor_screenshot"] = shot if os.path.exists(shot) else None
    if check(os.path.exists(shot), "no editor screenshot was taken"):
        check(not_blank(shot), "the editor screenshot is blank")

    report["timeline_s"] = timeline(out, host, sib)
    report["checks_failed"] = failures
    with open(os.path.join(out, "report.json"), "w", encoding="utf-8") as f:
        json.dump(report, f, indent=2)
        f.write("\n")
    summary(report)
    for text in failures:
        print("[check] FAILED: " + text)
    print("[run] report: %s" % os.path.join(out, "report.json"))
    return 1 if failures and args.check else 0


def timeline(out, host, sib):
    """Seconds spent in each phase of the session, from the script's marks and the hosts' steps:
    where the time goes, and what waiting (rather than playing) costs."""
    marks = {}
    try:
        with open(os.path.join(out, "phases.txt"), encoding="utf-8") as f:
            for line in f:
                name, ms = line.split()
                marks[name] = int(ms)
    except (OSError, ValueError):
        return {}
    now = int(time.time() * 1000)
    t = {}

    def span(name, a, b):
        if a is not None and b is not None:
            t[name] = round((b - a) / 1000.0, 1)

    def host_phases(prefix, report, begin, end):
        st = (report or {}).get("steps", [])
        if not st:
            return
        # A step's wall-clock time is when it began; the next step's is when it ended.
        starts = [s["epoch_ms"] for s in st] + [end]
        span(prefix + "host_start", begin, st[0]["epoch_ms"])
        plays = [i for i, s in enumerate(st) if s["step"] == "play"]
        for n, i in enumerate(plays):
            before = plays[n - 1] + 1 if n else 0
            span(prefix + ("render" if n == 0 else "edit_and_rerender"), starts[before], starts[i])
            span(prefix + "play_%d" % (n + 1), starts[i], starts[i + 1])
        editor = [i for i, s in enumerate(st) if s["step"] in ("open_editor", "close_editor")]
        if len(editor) >= 2:
            span(prefix + "editor", starts[editor[0]], starts[editor[-1] + 1])
        last = editor[-1] + 1 if editor else (plays[-1] + 1 if plays else 0)
        span(prefix + "end", starts[last], end)

    span("services", marks.get("start"), marks.get("services"))
    span("dorico", marks.get("dorico"), marks.get("dorico-end"))
    host_phases("dorico_", host, marks.get("dorico"), marks.get("dorico-end"))
    span("sibelius", marks.get("sibelius"), marks.get("sibelius-end"))
    host_phases("sibelius_", sib, marks.get("sibelius"), marks.get("sibelius-end"))
    span("report", marks.get("report"), now)
    span("session", marks.get("start"), now)
    return t


def png_pixels(png):
    """Width, height and RGB rows of an 8-bit RGB or RGBA PNG, decoded with the standard library."""
    import struct
    import zlib
    with open(png, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        return 0, 0, []
    pos, idat, width, height, depth, ctype = 8, b"", 0, 0, 8, 2
    while pos + 8 <= len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, ctype = struct.unpack(">IIBB", body[:10])
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    if depth != 8 or ctype not in (2, 6) or not idat:
        return width, height, []
    bpp = 3 if ctype == 2 else 4
    stride = width * bpp
    raw = zlib.decompress(idat)
    rows, prev = [], bytearray(stride)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif kind == 4:
                pa, pb, pc = abs(b - c), abs(a - c), abs(a + b - 2 * c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(bytes(line) if bpp == 3 else bytes(v for k, v in enumerate(line) if k % 4 != 3))
        prev = line
    return width, height, rows


def not_blank(png):
    """True when the picture shows something drawn: many colours, and at least 2 % of its
    pixels apart from its most common colour (a blank or almost blank capture has neither)."""
    from collections import Counter
    width, height, rows = png_pixels(png)
    if not width or not height or len(rows) != height:
        return False
    counts = Counter(row[x:x + 3] for row in rows for x in range(0, width * 3, 3))
    total = width * height
    return len(counts) > 16 and total - counts.most_common(1)[0][1] >= 0.02 * total


def draw(env, png, phrase_map):
    """The mix's waveform with each stave's phrase boundaries as dashed lines in a band of its
    own, so that staves that start and end their phrases together all stay visible."""
    colours = ["#c0392b", "#2471a3", "#1e8449", "#7d3c98", "#b9770e", "#566573"]
    lines, count = [], max(1, len(phrase_map))
    for k, (stave, ph) in enumerate(phrase_map.items()):
        top, bottom = 1.0 - k / count, 1.0 - (k + 1) / count
        for p in ph:
            for t in (p["start"], p["end"]):
                lines.append('set arrow from %.3f, graph %.3f to %.3f, graph %.3f nohead front lc rgb "%s" lw 1.5 dt 2'
                             % (t, bottom, t, top, colours[k % len(colours)]))
        lines.append("set label %d '%s' at graph 0.995, graph %.3f right tc rgb '%s' front"
                     % (k + 1, stave, top - 0.5 / count, colours[k % len(colours)]))
    script = """set terminal pngcairo size 1400,420 noenhanced
set output '%s'
set title 'Mix of every stave (dashed: phrase boundaries, one band per stave)'
set xlabel 'seconds'
set ylabel 'amplitude'
set yrange [-1:1]
set grid ytics
%s
plot '%s' using 1:2:3 with filledcurves fs transparent solid 0.55 lc rgb '#34495e' notitle
""" % (png, "\n".join(lines), env)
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
        settings = ", ".join(["mute state %s" % lane.get("mute_state")] +
                             ["CC %s = %s" % kv for kv in sorted(lane.get("controllers", {}).items(), key=lambda kv: int(kv[0]))])
        print("[run] Sibelius %-8s %s LUFS (expected %s), peak %s dBFS (%s), %s" % (
            lane.get("instance"), fmt(lane.get("integrated_lufs")), fmt(lane.get("expected_lufs")),
            fmt(lane.get("sample_peak_dbfs")), settings, lane.get("wav")))
    print("[run] editor screenshot: %s" % (report["editor_screenshot"] or "not taken"))
    t = report.get("timeline_s", {})
    if t:
        print("[run] time (s): " + ", ".join("%s %.1f" % (k.replace("_", " "), v) for k, v in t.items()))


if __name__ == "__main__":
    sys.exit(main())
