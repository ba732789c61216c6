#!/usr/bin/env python3
"""Extracts the code blocks the documents mark for checking, for scripts/test-docs.sh.

A marked block is a fenced block right after a marker line of its own (outside any fenced block):

    <!-- check: SCENARIO[,SCENARIO...] file NAME [order=N] -->   the block is written to NAME
    <!-- check: SCENARIO[,SCENARIO...] run [order=N] -->         the block runs in bash

Each scenario's blocks are taken in the order of (N, the documents' order, the line), N being 50
when not given. Writes, per scenario, OUT/SCENARIO/NN.block (the block's text) and one line per
block to OUT/SCENARIO/blocks.tsv: NN, file or run, NAME (or -), DOCUMENT:LINE.
Usage: doc_blocks.py OUT DOCUMENT...   Exits 2, naming the line, on a marker it cannot follow.
"""
import os
import re
import sys

MARKER = re.compile(r"^<!-- check: (?P<scenarios>[a-z0-9-]+(?:,[a-z0-9-]+)*) (?P<action>file|run)"
                    r"(?: (?P<name>[^ =]+))?(?: order=(?P<order>[0-9]+))? -->$")
FENCE = re.compile(r"^(?P<fence>`{3,}|~{3,})[^`]*$")
DEFAULT_ORDER = 50


def fail(where, message):
    print(f"doc_blocks.py: {where}: {message}", file=sys.stderr)
    sys.exit(2)


def blocks_of(document_index, path):
    """Yields (order, document index, line, scenarios, action, name, text, where) per marked block."""
    with open(path, encoding="utf-8") as document:
        lines = document.read().split("\n")
    line_index = 0
    while line_index < len(lines):
        line = lines[line_index]
        where = f"{path}:{line_index + 1}"
        unmarked = FENCE.match(line)
        if unmarked is not None:
            # A block without a marker, skipped whole: a marker's text inside it is an example.
            line_index += 1
            while line_index < len(lines) and lines[line_index].rstrip() != unmarked["fence"]:
                line_index += 1
        elif line.startswith("<!-- check"):
            marker = MARKER.match(line)
            if marker is None:
                fail(where, "a check marker is <!-- check: SCENARIOS file NAME|run [order=N] -->")
            action, name = marker["action"], marker["name"]
            if (action == "file") != (name is not None):
                fail(where, "\"file\" takes a file name and \"run\" none")
            if name is not None and (name.startswith("/") or ".." in name.split("/")):
                fail(where, f"{name} is not a name inside the scenario's folder")
            if line_index + 1 >= len(lines) or FENCE.match(lines[line_index + 1]) is None:
                fail(where, "a check marker must stand right before a fenced block")
            fence = FENCE.match(lines[line_index + 1])["fence"]
            end = line_index + 2
            while end < len(lines) and lines[end].rstrip() != fence:
                end += 1
            if end >= len(lines):
                fail(where, "the fenced block after this marker is not closed")
            order = int(marker["order"]) if marker["order"] else DEFAULT_ORDER
            text = "\n".join(lines[line_index + 2:end]) + "\n"
            yield (order, document_index, line_index, marker["scenarios"].split(","), action,
                   name or "-", text, where)
            line_index = end
        line_index += 1


def main():
    if len(sys.argv) < 3:
        print("usage: doc_blocks.py OUT DOCUMENT...", file=sys.stderr)
        return 2
    out = sys.argv[1]
    by_scenario = {}
    for document_index, path in enumerate(sys.argv[2:]):
        for order, doc, line, scenarios, action, name, text, where in blocks_of(document_index, path):
            for scenario in scenarios:
                by_scenario.setdefault(scenario, []).append((order, doc, line, action, name, text, where))
    for scenario, blocks in by_scenario.items():
        folder = os.path.join(out, scenario)
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "blocks.tsv"), "w", encoding="utf-8") as manifest:
            for number, (_, _, _, action, name, text, where) in enumerate(sorted(blocks, key=lambda b: b[:3]), 1):
                with open(os.path.join(folder, f"{number:02d}.block"), "w", encoding="utf-8") as block:
                    block.write(text)
                manifest.write(f"{number:02d}\t{action}\t{name}\t{where}\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
