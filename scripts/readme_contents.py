#!/usr/bin/env python3
"""Writes the contents list of README.md, between its contents markers, from
its ## and ### headings (outside code blocks), with GitHub's anchors.

    python3 scripts/readme_contents.py           rewrites README.md
    python3 scripts/readme_contents.py --check   fails when the list is stale
"""
import os
import re
import sys

README = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "README.md")
START, END = "<!-- contents -->", "<!-- /contents -->"


def anchor(title):
    a = title.strip().lower().replace("`", "")
    a = re.sub(r"[^\w\- ]", "", a)
    return a.replace(" ", "-")


def contents(text):
    heads, in_fence = [], False
    for line in text.split("\n"):
        if line.startswith("```"):
            in_fence = not in_fence
            continue
        m = None if in_fence else re.match(r"^(##|###) (.+)$", line)
        if m:
            heads.append((len(m.group(1)), m.group(2)))
    lines, seen = [START, "Contents:", ""], {}
    for level, title in heads:
        a = anchor(title)
        n = seen.get(a, 0)
        seen[a] = n + 1
        if n:
            a = f"{a}-{n}"
        lines.append(("  " if level == 3 else "") + f"- [{title}](#{a})")
    lines.append(END)
    return "\n".join(lines) + "\n\n"


def main():
    with open(README, encoding="utf-8") as f:
        old = f.read()
    body = re.sub(re.escape(START) + ".*?" + re.escape(END) + "\n\n", "", old, flags=re.S)
    first = body.index("\n## ") + 1  # the list goes before the first section
    new = body[:first] + contents(body) + body[first:]
    if "--check" in sys.argv[1:]:
        if new != old:
            print("README.md: the contents list is stale; run python3 scripts/readme_contents.py",
                  file=sys.stderr)
            return 1
        return 0
    with open(README, "w", encoding="utf-8") as f:
        f.write(new)
    return 0


if __name__ == "__main__":
    sys.exit(main())
