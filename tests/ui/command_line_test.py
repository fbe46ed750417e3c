#!/usr/bin/env python3
"""The window program's command line, run where there is no display.

    command_line_test.py QUILLON VERSION

Each case runs QUILLON without a display: --help and --version must answer, and a usage error
be refused with exit code 2, without trying to open the window; a FOLDER that cannot be opened
is said before anything else; a start that goes on to the window must end with Qt's reason and
exit code 1, not an abort.
"""

import os
import shutil
import subprocess
import sys
import tempfile


def main(argv):
    quillon, version = os.path.abspath(argv[1]), argv[2]
    # No display of any kind, and Qt's own choice of platform.
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("QT_", "DISPLAY", "WAYLAND", "XAUTHORITY"))}
    env["QT_QPA_PLATFORM"] = "xcb"
    usage = "Usage: quillon [OPTION]... [FOLDER]\n"
    try_help = "Try 'quillon --help' for more information.\n"
    no_display = "could not connect to display"
    work = tempfile.mkdtemp(prefix="quillon-command-line-")
    os.mkdir(os.path.join(work, "pics"))
    with open(os.path.join(work, "shot.bmp"), "wb") as f:
        f.write(b"BM")
    cases = [
        # arguments, exit code, text that starts standard output, text on standard error
        (["--version"], 0, "quillon %s\n" % version, None),
        (["-V"], 0, "quillon %s\n" % version, None),
        (["--help"], 0, usage, None),
        (["-h"], 0, usage, None),
        (["pics", "--help"], 0, usage, None),
        (["--bogus"], 2, "", "quillon: unrecognized option '--bogus'\n" + try_help),
        (["-x", "pics"], 2, "", "quillon: invalid option -- 'x'\n" + try_help),
        (["-platform", "offscreen"], 2, "", "quillon: invalid option -- 'p'\n" + try_help),
        (["pics", "shot.bmp"], 2, "", "quillon: extra operand 'shot.bmp'\n" + try_help),
        ([], 1, None, no_display),
        (["pics"], 1, None, no_display),
        (["--", "pics"], 1, None, no_display),
        # The folder's fault comes first, on the first line, whether a display follows or not.
        (["missing"], 1, None, "quillon: Cannot open folder missing: No such file or directory\n"),
        (["shot.bmp"], 1, None, "quillon: Cannot open folder shot.bmp: Not a directory\n"),
    ]
    failed = 0
    for args, code, out, err in cases:
        done = subprocess.run([quillon] + args, env=env, capture_output=True, text=True,
                              stdin=subprocess.DEVNULL, timeout=60, cwd=work)
        problems = []
        if done.returncode != code:
            problems.append("exit code %d, expected %d" % (done.returncode, code))
        if out is not None and not done.stdout.startswith(out):
            problems.append("standard output %r does not start with %r" % (done.stdout, out))
        if code == 0 and done.stderr:
            problems.append("standard error is not empty: %r" % done.stderr)
        if code == 2 and done.stderr != err:
            problems.append("standard error %r is not %r" % (done.stderr, err))
        if err is not None and err.endswith("\n") and not done.stderr.startswith(err):
            problems.append("standard error %r does not start with %r" % (done.stderr, err))
        if err is not None and err not in done.stderr:
            problems.append("standard error %r does not say %r" % (done.stderr, err))
        if problems:
            failed += 1
            print("FAILED: quillon %s: %s" % (" ".join(args), "; ".join(problems)))
    shutil.rmtree(work, ignore_errors=True)
    print("%d passed, %d failed" % (len(cases) - failed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
