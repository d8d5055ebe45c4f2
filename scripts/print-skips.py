#!/usr/bin/env python3
"""Prints why each skipped test of a ctest run skipped.

ctest only marks such a test "Skipped"; the reason is in the test's output,
which ctest keeps in the JUnit file it writes with --output-junit. Reasons are
found in the forms the suite uses: GoogleTest's "file:line: Skipped" followed
by the GTEST_SKIP() message, Qt Test's "SKIP   : Class::test() why", and
scripts that exit 77 after printing "SKIP: why".

    scripts/print-skips.py <junit.xml>
"""
import sys
import xml.etree.ElementTree as ET


def reasons(output):
    lines = output.splitlines()
    found = []
    for i, line in enumerate(lines):
        text = line.strip()
        if text.endswith(": Skipped") and not text.startswith("["):
            message = []
            for follow in lines[i + 1:]:
                if follow.startswith("[  SKIPPED ]"):
                    break
                if follow.strip():
                    message.append(follow.strip())
            found.append(" ".join(message))
        elif text.startswith("SKIP") and ":" in text:
            found.append(text.split(":", 1)[1].strip())
    return [r for r in found if r]


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__.strip().splitlines()[-1].strip())
    try:
        suite = ET.parse(sys.argv[1]).getroot()
    except (OSError, ET.ParseError) as error:
        sys.exit(f"print-skips: cannot read {sys.argv[1]}: {error}")
    skipped = []
    for case in suite.iter("testcase"):
        if case.find("skipped") is None:
            continue
        out = case.findtext("system-out") or ""
        found = reasons(out)
        skipped.append((case.get("name"), "; ".join(dict.fromkeys(found)) or "no reason given"))
    if skipped:
        print("Skipped tests and why:")
        for name, why in skipped:
            print(f"  {name}: {why}")


if __name__ == "__main__":
    main()
