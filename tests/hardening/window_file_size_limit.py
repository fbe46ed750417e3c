#!/usr/bin/env python3
"""The window under a file-size limit (ulimit -f), with SIGXFSZ as a shell leaves it.

    window_file_size_limit.py QUILLON

"Convert to JPG" over a folder whose first picture makes a JPEG larger than the limit: the
window stays up and shows "Stream write error." in the error box, the old JPEG is kept, the
batch stops there, and no temporary file is left. Drives the real program under Xvfb with
openbox and real X input, through the end-to-end test's session.
"""

import os
import shutil
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import window_test as e2e  # noqa: E402

LIMIT = 64 * 1024


def write_noise_bmp(path, w, h):
    """A 24-bit picture of noise, which JPEG cannot shrink below the limit."""
    stride = (w * 3 + 3) & ~3
    pixels = os.urandom(stride * h)
    with open(path, "wb") as f:
        f.write(b"BM" + struct.pack("<IHHI", 54 + len(pixels), 0, 0, 54))
        f.write(struct.pack("<IiiHHIIiiII", 40, w, h, 1, 24, 0, len(pixels), 0, 0, 0, 0))
        f.write(pixels)


def scenario(session, checks, quillon):
    folder = session.folder
    write_noise_bmp(os.path.join(folder, "a.bmp"), 640, 480)
    e2e.write_bmp(os.path.join(folder, "b.bmp"), 16, 16, e2e.quadrants)
    with open(os.path.join(folder, "a.jpg"), "wb") as f:
        f.write(b"old JPEG")
    session.start_x()
    session.box_log = os.path.join(session.root, "boxes.log")
    session.env["QUILLON_BOX_LOG"] = session.box_log
    # prlimit sets the limit and runs the program in its place; subprocess gives the child
    # SIGXFSZ at its default, as a shell would.
    session.program = session.spawn(["prlimit", "--fsize=%d" % LIMIT, "--", quillon],
                                    "quillon.log", cwd=folder)
    main = e2e.wait_for(lambda: e2e.windows_named(session, e2e.TITLE), "the window", session)[0]
    e2e.wait_until_active(session, main)
    e2e.key(session, "alt+c")
    e2e.wait_for(session.boxes_shown, "a box", session)
    checks.expect(session.boxes_shown() == ["errorBox: Stream write error."],
                  "the boxes shown were %r" % session.boxes_shown())
    checks.expect(session.program.poll() is None, "the program ended")
    with open(os.path.join(folder, "a.jpg"), "rb") as f:
        checks.expect(f.read() == b"old JPEG", "the old JPEG was not kept")
    names = sorted(os.listdir(folder))
    checks.expect(names == ["a.bmp", "a.jpg", "b.bmp"],
                  "the folder holds %r: the batch went on, or left a file behind" % names)


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    missing = [t for t in ("Xvfb", "openbox", "xdotool", "xprop", "prlimit") if not shutil.which(t)]
    if missing:
        print("window_file_size_limit: missing %s" % ", ".join(missing))
        return 1 if os.environ.get("CI") else 77
    session = e2e.Session(None)
    checks = e2e.Checks()
    try:
        scenario(session, checks, os.path.abspath(argv[1]))
    except (e2e.Failure, e2e.subprocess.TimeoutExpired) as e:
        checks.failed.append(str(e))
        print("FAILED: %s" % e)
    finally:
        e2e.check_key_bindings_held(checks, session)
        session.close(bool(checks.failed))
    if checks.failed:
        print("window_file_size_limit: %d check(s) failed" % len(checks.failed))
        return 1
    print("window_file_size_limit: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
