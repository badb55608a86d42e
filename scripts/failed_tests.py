#!/usr/bin/env python3
"""failed_tests.py BUILD_DIR...: for each test that failed in the last ctest run of each build,
the lines of its output that say why (assertions, tracebacks, sanitizer reports) and the last
lines, so that a log read from its end still shows the cause of every failure."""
import re
import sys

CAUSE = re.compile(r"FAIL|ERROR|Error|Traceback|Failure|Expected|Which is|Value of|Actual|"
                   r"assert|Sanitizer|runtime error|timed out|Timeout|stray")
PER_TEST = 60    # lines of causes shown per test at most
TAIL = 12        # and its last lines


def failed_outputs(log_text):
    """(name, output) of every test the log marks as failed."""
    parts = re.split(r"^\d+/\d+ Testing: ", log_text, flags=re.M)[1:]
    for part in parts:
        name = part.split("\n", 1)[0].strip()
        if "\nTest Passed." in part:
            continue
        m = re.search(r"^Output:\n-+\n(.*?)^<end of output>", part, re.S | re.M)
        yield name, (m.group(1) if m else part)


def summary(output):
    lines = output.splitlines()
    picked = []
    for i, line in enumerate(lines):
        if CAUSE.search(line):
            picked.extend(range(i, min(i + 3, len(lines))))
    seen, shown = set(), []
    for i in picked:
        if i not in seen:
            seen.add(i)
            shown.append(lines[i][:400])
    tail = [l[:400] for l in lines[-TAIL:]]
    return shown[:PER_TEST], tail


def main(dirs):
    for d in dirs:
        try:
            with open(f"{d}/Testing/Temporary/LastTest.log", errors="replace") as f:
                text = f.read()
        except OSError:
            continue
        for name, output in failed_outputs(text):
            causes, tail = summary(output)
            print(f"--- {name} ({d})")
            for l in causes:
                print(f"  {l}")
            print("  ... its last lines:")
            for l in tail:
                print(f"  {l}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
