#!/usr/bin/env python3
"""Joins the editor page's sources into one self-contained HTML file.

A marker comment "/* @inline NAME */" in the template is replaced by the text of the file NAME
beside the template. The web view may read no file but the page itself, so the joined page is
refused when it still points at anything outside itself.
"""
import argparse
import os
import re
import sys
import tempfile

MARKER = re.compile(r"/\*\s*@inline\s+([A-Za-z0-9_.-]+)\s*\*/")

# Anything that would make the web view fetch another file or reach the network.
EXTERNAL = [
    (re.compile(r"<\s*link\b", re.I), "a <link> element"),
    (re.compile(r"<\s*(script|img|iframe|audio|video|source|embed|object)\b[^>]*\b(src|data)\s*=", re.I),
     "an element loading a file"),
    (re.compile(r"@import\b", re.I), "a CSS @import"),
    (re.compile(r"url\(\s*['\"]?(?!data:)", re.I), "a CSS url() that is not a data URI"),
    (re.compile(r"\bhref\s*=\s*['\"](?!#)", re.I), "a link to another document"),
    (re.compile(r"\b(fetch|XMLHttpRequest|WebSocket|EventSource|importScripts)\s*\(", re.I), "a network call"),
]


def fail(message):
    sys.stderr.write("build_page: " + message + "\n")
    sys.exit(1)


def join(template_path):
    base = os.path.dirname(os.path.abspath(template_path))
    with open(template_path, encoding="utf-8") as f:
        template = f.read()

    used = []

    def inline(match):
        name = match.group(1)
        path = os.path.join(base, name)
        if not os.path.isfile(path):
            fail("missing source " + name)
        with open(path, encoding="utf-8") as f:
            content = f.read()
        closing = "</script" if name.endswith(".js") else "</style"
        if closing in content.lower():
            fail(name + " contains " + closing + ", which would end its element early")
        used.append(name)
        return content.rstrip("\n")

    page = MARKER.sub(inline, template)
    if not used:
        fail("the template inlines nothing")
    for pattern, what in EXTERNAL:
        m = pattern.search(page)
        if m:
            line = page.count("\n", 0, m.start()) + 1
            fail("the joined page holds %s at line %d: %r" % (what, line, m.group(0)))
    return page


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("template")
    parser.add_argument("output")
    args = parser.parse_args()

    page = join(args.template)
    out_dir = os.path.dirname(os.path.abspath(args.output))
    os.makedirs(out_dir, exist_ok=True)
    fd, tmp = tempfile.mkstemp(dir=out_dir, prefix=".index-", suffix=".html")
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            f.write(page)
        os.chmod(tmp, 0o644)
        os.replace(tmp, args.output)
    except BaseException:
        if os.path.exists(tmp):
            os.unlink(tmp)
        raise


if __name__ == "__main__":
    main()
