#!/usr/bin/env python3
"""The window program asked for help or its version, or started where there is no display.

    command_line_test.py QUILLON VERSION

Each case runs QUILLON without a display: --help and --version must answer and end without
trying to open the window, and a plain start must end with Qt's reason and exit code 1, not an
abort.
"""

import os
import subprocess
import sys


def main(argv):
    quillon, version = argv[1], argv[2]
    # No display of any kind, and Qt's own choice of platform.
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("QT_", "DISPLAY", "WAYLAND", "XAUTHORITY"))}
    env["QT_QPA_PLATFORM"] = "xcb"
    cases = [
        # arguments, exit code, text on standard output, text on standard error
        (["--version"], 0, "quillon %s\n" % version, None),
        (["--help"], 0, "Usage: quillon [--help | --version]\n", None),
        (["-h"], 0, "Usage: quillon [--help | --version]\n", None),
        ([], 1, None, "could not connect to display"),
        (["some-file.bmp"], 1, None, "could not connect to display"),
    ]
    failed = 0
    for args, code, out, err in cases:
        done = subprocess.run([quillon] + args, env=env, capture_output=True, text=True,
                              stdin=subprocess.DEVNULL, timeout=60)
        problems = []
        if done.returncode != code:
            problems.append("exit code %d, expected %d" % (done.returncode, code))
        if out is not None and not done.stdout.startswith(out):
            problems.append("standard output %r does not start with %r" % (done.stdout, out))
        if code == 0 and done.stderr:
            problems.append("standard error is not empty: %r" % done.stderr)
        if err is not None and err not in done.stderr:
            problems.append("standard error %r does not say %r" % (done.stderr, err))
        if problems:
            failed += 1
            print("FAILED: quillon %s: %s" % (" ".join(args), "; ".join(problems)))
    print("%d passed, %d failed" % (len(cases) - failed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
