#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
# The tests ctest skipped, each with its reason, from the JUnit files of
# `ctest --output-junit`, as one line for a gate's summary:
#   farm_slurm_shot (slurmd cannot start on this machine: cgroup v2-only); a, b (why)
# Tests skipped for one reason share it. The reason is what the test
# printed: the line after GoogleTest's "FILE:LINE: Skipped", else the text
# after the last "skipped: " it wrote, else ctest's own (SKIP_RETURN_CODE=77).
# Prints nothing when none was skipped. With --failed, the tests that
# failed instead, by name, for the summary of a gate that failed.
# Usage: ctest_skips.py [--failed] JUNIT_FILE...
import os
import sys
import xml.etree.ElementTree as ElementTree

MOST_NAMES = 4  # of one reason; the rest are counted
MOST_REASON = 100  # characters
MOST_FAILED = 12  # names; the rest are counted


def reason_of(output, fallback):
    lines = output.splitlines()
    for i, line in enumerate(lines):
        if line.rstrip().endswith(": Skipped"):
            for following in lines[i + 1:]:
                if following.strip():
                    return following.strip()
    for line in reversed(lines):
        at = line.lower().rfind("skipped: ")
        if at >= 0 and line[at + 9:].strip():
            return line[at + 9:].strip()
    return fallback


def short(text):
    return text if len(text) <= MOST_REASON else text[:MOST_REASON - 3] + "..."


def read_cases(paths):
    for path in paths:
        # A ctest that stopped before its tests ran leaves its file empty.
        if os.path.exists(path) and os.path.getsize(path) == 0:
            continue
        try:
            root = ElementTree.parse(path).getroot()
        except (OSError, ElementTree.ParseError) as e:
            print(f"ctest_skips.py: {path}: {e}", file=sys.stderr)
            raise SystemExit(1)
        yield from root.iter("testcase")


def failed(paths):
    names = [case.get("name", "?") for case in read_cases(paths)
             if case.get("status") == "fail" or case.find("failure") is not None]
    if names:
        shown = ", ".join(names[:MOST_FAILED])
        if len(names) > MOST_FAILED:
            shown += f" and {len(names) - MOST_FAILED} more"
        print(shown)
    return 0


def main(paths):
    if paths[:1] == ["--failed"]:
        return failed(paths[1:])
    reasons = {}  # reason: names, in the order first seen
    for case in read_cases(paths):
        skipped = case.find("skipped")
        if skipped is None:
            continue
        out = case.find("system-out")
        reason = short(reason_of(out.text or "" if out is not None else "", skipped.get("message", "skipped")))
        reasons.setdefault(reason, []).append(case.get("name", "?"))
    groups = []
    for reason, names in reasons.items():
        shown = ", ".join(names[:MOST_NAMES])
        if len(names) > MOST_NAMES:
            shown += f" and {len(names) - MOST_NAMES} more"
        groups.append(f"{shown} ({reason})")
    if groups:
        print("; ".join(groups))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
