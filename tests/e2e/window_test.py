#!/usr/bin/env python3
"""End-to-end test of the real program under an X server with a window manager.

    window_test.py QUILLON SCENARIO [FAILURE_DIR]

Starts Xvfb on a free display and openbox on it, starts QUILLON in a temporary folder of a few
generated BMP files and drives it with real X input (xdotool). SCENARIO is "window" (size, fixed
frame, preview, Alt+C, the report box, the close box), "keyboard" (the focus marks, tab order,
Enter and a plain C on the button, Close in the window menu), "mouse" (every button in both lists,
Alt+F4), "deep" (started in a folder deeper than the system's path limit), "desktop" (the window's
class and icon, as docks read them), "folder" (handed its folder on the command line, and a
mistaken option refused), "missing-folder" (handed one that cannot be opened), "access" (what a
screen reader reads over AT-SPI, on a session bus of the test's own) or "wheel" (a stray turn of
the wheel over the drive selector). Each scenario also checks that openbox held its key bindings
throughout: it lets go of them for a moment when the key map changes. Everything it starts is
killed and every temporary folder removed, also when a check fails or the test is interrupted;
the screenshots of a failed run are kept in FAILURE_DIR. Screenshots are read from the root
window: reading a Qt dialog's own window gives black on Xvfb even when it is painted.
"""

import ast
import ctypes
import os
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

TITLE = "Quillon v1.02"
CLIENT_SIZE = (513, 335)
SCREEN = (1024, 768)
# The preview picture in client coordinates: ImgPrev at (385, 24) in Pn, Pn at (0, 1).
PANE = (385, 25)
PANE_SIZE = (120, 100)
# The button "Convert to JPG": at (386, 282) in Pn, 119 x 25.
BUTTON_CENTRE = (386 + 60, 1 + 282 + 12)
# The lists in client coordinates (Pn at (0, 1)), inside their one-pixel frames: the drive
# selector at (74, 2) 305 x 19, the folder list's rows 16 pixels high from (75, 23), the file
# list's 13 pixels high from (75, 120), each row as wide as the list.
DRIVES = (74, 3, 74 + 305, 3 + 19)
LIST_LEFT, LIST_RIGHT = 75, 74 + 305 - 1
DIR_TOP, DIR_ROW = 23, 16
FILES_TOP, FILE_ROW = 120, 13
TOLERANCE = 6  # per channel; the pixels are copied, not smoothed, so only rounding may differ
WAIT = 30  # seconds, generous: only ever a limit for something that should appear


class Failure(Exception):
    pass


class Interrupted(Exception):
    pass


# --- pictures ----------------------------------------------------------------------------------

RED, GREEN, BLUE, YELLOW = (230, 20, 20), (20, 200, 40), (30, 40, 220), (240, 220, 10)
CYAN, MAGENTA = (10, 200, 210), (200, 30, 180)


def quadrants(x, y, w, h):
    """Four blocks: a mirrored or upside-down picture puts them in other corners."""
    return (RED, GREEN, BLUE, YELLOW)[(x * 2 // w) + 2 * (y * 2 // h)]


def halves(x, y, w, h):
    return CYAN if x * 2 < w else MAGENTA


def write_bmp(path, w, h, pixel):
    stride = (w * 3 + 3) & ~3
    rows = []
    for y in range(h - 1, -1, -1):  # bottom-up
        row = bytearray()
        for x in range(w):
            r, g, b = pixel(x, y, w, h)
            row += bytes((b, g, r))
        rows.append(bytes(row) + b"\0" * (stride - w * 3))
    data = b"".join(rows)
    header = struct.pack("<2sIHHI", b"BM", 54 + len(data), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, w, h, 1, 24, 0, len(data), 2835, 2835, 0, 0)
    with open(path, "wb") as f:
        f.write(header + info + data)


def write_ppm(path, w, h, pixel):
    with open(path, "wb") as f:
        f.write(b"P6\n%d %d\n255\n" % (w, h))
        f.write(bytes(c for y in range(h) for x in range(w) for c in pixel(x, y, w, h)))


# "blocks" sorts before "Stripes" only when case is ignored, so the first entry tells.
PICTURES = {"blocks.bmp": (16, 16, quadrants), "Stripes.bmp": (10, 6, halves)}
OTHER_FILE = "notes.txt"


# --- processes ---------------------------------------------------------------------------------

_libc = ctypes.CDLL(None, use_errno=True)
PR_SET_PDEATHSIG = 1


def _die_with_parent():
    # Should the test itself be killed (ctest's timeout), its children go with it.
    _libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL)


FOLDER_PREFIX = "quillon-e2e-"


def remove_abandoned_folders():
    """Removes the folders of earlier runs that were killed outright (ctest's timeout)."""
    top = tempfile.gettempdir()
    for name in os.listdir(top):
        folder = os.path.join(top, name)
        if not name.startswith(FOLDER_PREFIX):
            continue
        try:
            with open(os.path.join(folder, "owner")) as f:
                os.kill(int(f.read()), 0)
        except ProcessLookupError:
            shutil.rmtree(folder, ignore_errors=True)
        except (OSError, ValueError):
            pass  # not ours to judge, or still being set up


class Session:
    """One X server, one window manager, the program and a temporary folder, torn down together."""

    def __init__(self, failure_dir):
        self.failure_dir = failure_dir
        remove_abandoned_folders()
        self.root = tempfile.mkdtemp(prefix=FOLDER_PREFIX)
        with open(os.path.join(self.root, "owner"), "w") as f:
            f.write(str(os.getpid()))
        self.folder = os.path.join(self.root, "pictures")
        self.shots = os.path.join(self.root, "shots")
        self.runtime = os.path.join(self.root, "runtime")
        self.home = os.path.join(self.root, "home")
        for d in (self.folder, self.shots, self.home):
            os.mkdir(d)
        os.mkdir(self.runtime, 0o700)
        self.procs = []
        self.env = {k: v for k, v in os.environ.items()
                    if not k.startswith(("QT_", "XDG_", "WAYLAND", "DISPLAY", "XAUTHORITY"))}
        self.env.update(HOME=self.home, XDG_RUNTIME_DIR=self.runtime, LC_ALL="C.UTF-8")
        self.shot_count = 0
        self.program = None

    def spawn(self, args, log, cwd=None, pass_fds=()):
        with open(os.path.join(self.root, log), "wb") as out:
            proc = subprocess.Popen(args, cwd=cwd or self.root, env=self.env, stdout=out,
                                    stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                    pass_fds=pass_fds, preexec_fn=_die_with_parent)
        self.procs.append(proc)
        return proc

    def log(self, name):
        try:
            with open(os.path.join(self.root, name), errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def start_x(self):
        read_end, write_end = os.pipe()
        self.spawn(["Xvfb", "-displayfd", str(write_end), "-screen", "0",
                    "%dx%dx24" % SCREEN, "-nolisten", "tcp", "-noreset"],
                   "xvfb.log", pass_fds=(write_end,))
        os.close(write_end)
        number = b""
        deadline = time.monotonic() + WAIT
        with os.fdopen(read_end, "rb") as pipe:
            while not number.endswith(b"\n") and time.monotonic() < deadline:
                chunk = pipe.read(1)
                if not chunk:
                    break
                number += chunk
        if not number.strip():
            raise Failure("Xvfb did not start:\n" + self.log("xvfb.log"))
        self.env["DISPLAY"] = ":" + number.decode().strip()
        # The server's first key from XTEST moves its core keyboard over to the XTEST keyboard,
        # which tells every client holding a key map that the map changed. openbox answers by
        # letting go of its key bindings and grabbing them again one by one, and a binding
        # pressed meanwhile (Alt+F4) goes to the window instead. One key pressed now, before
        # there is any client to tell, makes that change once and for all.
        x(["xdotool", "key", "shift"], self)
        # --debug makes openbox log a change of the key map, which check_key_bindings_held reads.
        self.spawn(["openbox", "--sm-disable", "--debug"], "openbox.log")
        wait_for(lambda: "window id" in x(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], self,
                                            check=False),
                 "openbox to manage the screen", self)

    def start_program(self, quillon, args=(), cwd=None):
        # The program writes each box's text here, outside the folder it converts.
        self.box_log = os.path.join(self.root, "boxes.log")
        self.env["QUILLON_BOX_LOG"] = self.box_log
        self.program = self.spawn([quillon] + list(args), "quillon.log", cwd=cwd or self.folder)

    def boxes_shown(self):
        try:
            with open(self.box_log, encoding="utf-8") as f:
                return f.read().splitlines()
        except OSError:
            return []

    def shoot(self, window, what):
        """The window's client area as the screen shows it, read from the root window."""
        self.shot_count += 1
        path = os.path.join(self.shots, "%02d-%s.ppm" % (self.shot_count, what))
        g = geometry(self, window)
        x(["import", "-window", "root", "-crop", "%dx%d+%d+%d" % (g["w"], g["h"], g["x"], g["y"]),
           "+repage", "-depth", "8", "ppm:" + path], self)
        return Picture(path)

    def close(self, failed):
        for proc in reversed(self.procs):
            if proc.poll() is None:
                proc.kill()
        for proc in self.procs:
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass
        if failed and self.failure_dir:
            shutil.rmtree(self.failure_dir, ignore_errors=True)
            os.makedirs(self.failure_dir, exist_ok=True)
            for name in sorted(os.listdir(self.shots)):
                subprocess.run(["convert", os.path.join(self.shots, name),
                                os.path.join(self.failure_dir, name[:-4] + ".png")], check=False)
            for name in ("quillon.log", "openbox.log", "xvfb.log"):
                if os.path.exists(os.path.join(self.root, name)):
                    shutil.copy(os.path.join(self.root, name), self.failure_dir)
            print("window_test: screenshots and logs kept in %s" % self.failure_dir)
        shutil.rmtree(self.root, ignore_errors=True)


KEY_MAP_CHANGED = "Keyboard map changed"


def check_key_bindings_held(checks, session):
    """openbox held its key bindings the whole time: it reloads them when the key map changes,
    and a key pressed then escapes them. Read once the scenario is over, whatever its outcome."""
    changes = session.log("openbox.log").count(KEY_MAP_CHANGED)
    checks.expect(not changes, "the key map changed %d time(s) while openbox ran, so for a moment "
                  "it held no key bindings and a key meant for it could reach the window" % changes)


def x(args, session, check=True, timeout=WAIT):
    """Runs an X client on the session's display and returns its output."""
    done = subprocess.run(args, env=session.env, capture_output=True, text=True, timeout=timeout)
    if check and done.returncode != 0:
        raise Failure("%s failed (%d): %s" % (" ".join(args), done.returncode, done.stderr.strip()))
    return done.stdout


def wait_for(condition, what, session, timeout=WAIT):
    """Polls until condition() gives a true value and returns it; fails after timeout."""
    deadline = time.monotonic() + timeout
    while True:
        if session.program is not None and session.program.poll() is not None:
            raise Failure("the program ended (exit code %d) while waiting for %s:\n%s"
                          % (session.program.returncode, what, session.log("quillon.log")))
        result = condition()
        if result:
            return result
        if time.monotonic() > deadline:
            raise Failure("gave up waiting for " + what)
        time.sleep(0.1)


def windows_named(session, name):
    """The viewable windows whose title is exactly name (Qt keeps unmapped helpers by that name)."""
    out = x(["xdotool", "search", "--onlyvisible", "--name", "^%s$" % re.escape(name)], session,
            check=False, timeout=10)
    return out.split()


def geometry(session, window):
    info = x(["xwininfo", "-id", window], session)
    field = lambda label: int(re.search(r"^\s*%s:\s*(-?\d+)" % label, info, re.M).group(1))
    return {"x": field("Absolute upper-left X"), "y": field("Absolute upper-left Y"),
            "w": field("Width"), "h": field("Height")}


def prop(session, window, name):
    return x(["xprop", "-id", window, name], session)


def frame_extents(session, window):
    out = prop(session, window, "_NET_FRAME_EXTENTS")
    m = re.search(r"=\s*(\d+), (\d+), (\d+), (\d+)", out)
    return tuple(int(v) for v in m.groups()) if m else None


def active_window(session):
    m = re.search(r"window id # (0x[0-9a-f]+)", x(["xprop", "-root", "_NET_ACTIVE_WINDOW"], session))
    return int(m.group(1), 16) if m else 0


def key(session, *keys):
    # Through XTEST, as a keyboard would: the program sees ordinary key events.
    x(["xdotool", "key", "--clearmodifiers", "--delay", "60"] + list(keys), session)


class Picture:
    def __init__(self, path):
        with open(path, "rb") as f:
            data = f.read()
        m = re.match(rb"P6\s+(\d+)\s+(\d+)\s+(\d+)\s", data)
        self.w, self.h = int(m.group(1)), int(m.group(2))
        self.pixels = data[m.end():]

    def at(self, px, py):
        i = (py * self.w + px) * 3
        return tuple(self.pixels[i:i + 3])


def near(a, b):
    return all(abs(p - q) <= TOLERANCE for p, q in zip(a, b))


class Checks:
    """Collects failed checks, so that one fault does not hide the others."""

    def __init__(self):
        self.failed = []

    def expect(self, ok, message):
        if not ok:
            self.failed.append(message)
            print("FAILED: " + message)
        return ok


# --- what is expected where --------------------------------------------------------------------

def frame_points():
    (left, top), (w, h) = PANE, PANE_SIZE
    corners = [(left, top), (left + w, top), (left + w, top + h), (left, top + h)]
    edges = [(left + w // 3, top), (left + w, top + h // 2), (left + w // 2, top + h),
             (left, top + h // 3)]
    return corners + edges


def picture_points(w, h, pixel):
    """Points of the pane well inside one source pixel, with the colour it should show there.

    Rows and columns are repeated, not blended, so a point one pixel in from the edge of a
    repeated run must still have that run's colour.
    """
    (left, top), (pw, ph) = PANE, PANE_SIZE
    points = []
    for sy in range(h):
        for sx in range(w):
            x0, x1 = -(-sx * pw // w), -(-(sx + 1) * pw // w) - 1  # the columns of source pixel sx
            y0, y1 = -(-sy * ph // h), -(-(sy + 1) * ph // h) - 1
            colour = pixel(sx, sy, w, h)
            for px, py in ((x0 + 1, y0 + 1), (x1 - 1, y1 - 1)):
                px, py = min(max(px, 1), pw - 1), min(max(py, 1), ph - 1)  # the frame covers row 0
                points.append(((left + px, top + py), colour))
    return points


def pane_shows(shot, name):
    w, h, pixel = PICTURES[name]
    wrong = [(p, shot.at(*p), c) for p, c in picture_points(w, h, pixel) if not near(shot.at(*p), c)]
    wrong += [(p, shot.at(*p), (0, 0, 0)) for p in frame_points() if not near(shot.at(*p), (0, 0, 0))]
    # The picture's bottom-right pixel lies inside the frame, not under it.
    last = (PANE[0] + PANE_SIZE[0] - 1, PANE[1] + PANE_SIZE[1] - 1)
    if not near(shot.at(*last), pixel(w - 1, h - 1, w, h)):
        wrong.append((last, shot.at(*last), pixel(w - 1, h - 1, w, h)))
    return wrong


def pane_is_empty(shot):
    """The frame around the panel's own colour, which is that of a spot beside the pane."""
    background = shot.at(PANE[0] + 60, PANE[1] + 150)
    inside = [(PANE[0] + px, PANE[1] + py) for px in (1, 30, 60, 119) for py in (1, 50, 99)]
    wrong = [(p, shot.at(*p), background) for p in inside if shot.at(*p) != background]
    wrong += [(p, shot.at(*p), (0, 0, 0)) for p in frame_points() if not near(shot.at(*p), (0, 0, 0))]
    return wrong


def highlight_band(shot, top, bottom):
    """The first row of a list's highlighted entry between top and bottom, or None: the
    highlight is the one blue a row's right end shows (on one of two neighbouring pixels, where
    a dotted focus rectangle runs along it)."""
    blue = lambda px, py: shot.at(px, py)[2] - shot.at(px, py)[0] > 60
    for py in range(top, bottom):
        if blue(LIST_RIGHT - 8, py) or blue(LIST_RIGHT - 9, py):
            return py
    return None


def dots(shot, py):
    """True when row py of a list is dotted from end to end, as a focus rectangle's edge is."""
    changes = sum(1 for px in range(LIST_LEFT, LIST_RIGHT)
                  if sum(abs(p - q) for p, q in zip(shot.at(px, py), shot.at(px + 1, py))) > 90)
    return changes > (LIST_RIGHT - LIST_LEFT) // 2


def focus_frame(shot):
    """True when the drive selector shows the focus: the style frames it in blue."""
    left, top, right, bottom = DRIVES
    blue = sum(1 for px in range(left, right) for py in range(top, bottom)
               if shot.at(px, py)[2] - shot.at(px, py)[0] > 60)
    return blue > 100


def wait_for_pane(session, window, check, what, timeout=WAIT):
    """Takes screenshots until the pane passes check; returns the last list of wrong pixels."""
    deadline = time.monotonic() + timeout
    while True:
        wrong = check(session.shoot(window, what))
        if not wrong or time.monotonic() > deadline:
            return wrong
        time.sleep(0.2)


def describe(wrong):
    return "; ".join("(%d,%d) is %s, expected %s" % (p[0], p[1], got, want)
                     for p, got, want in wrong[:6]) + (" ..." if len(wrong) > 6 else "")


def folder_state(folder):
    return {name: os.stat(os.path.join(folder, name)) for name in os.listdir(folder)}


def check_jpeg(checks, session, name, work):
    path = os.path.join(session.folder, name)
    if not checks.expect(os.path.isfile(path), "%s was not written" % name):
        return
    with open(path, "rb") as f:
        data = f.read()
    checks.expect(data[:4] == b"\xff\xd8\xff\xe0" and data[6:11] == b"JFIF\0",
                  "%s does not start as a JFIF file: %s" % (name, data[:11].hex()))
    # The same pixels through cjpeg at quality 70 give the same bytes.
    if shutil.which("cjpeg"):
        bmp = name[:-4] + ".bmp"
        source = next(n for n in PICTURES if n.lower() == bmp.lower())
        w, h, pixel = PICTURES[source]
        ppm = os.path.join(work, name + ".ppm")
        write_ppm(ppm, w, h, pixel)
        expected = subprocess.run(["cjpeg", "-quality", "70", ppm], capture_output=True,
                                  check=True).stdout
        checks.expect(data == expected, "%s differs from cjpeg -quality 70 of its pixels" % name)


def report_box_problems(shot, text):
    """What is wrong with the painted report box: most of it must be a light face colour, and
    its first line of ink must be the text, standing on that face with room around it, made of
    as many words as the text has, the longest where the text has it."""
    problems = []
    counts = {}
    for i in range(0, len(shot.pixels), 3):
        colour = shot.pixels[i:i + 3]
        counts[colour] = counts.get(colour, 0) + 1
    face, count = max(counts.items(), key=lambda item: item[1])
    face = tuple(face)
    if min(face) < 200 or count < shot.w * shot.h // 2:
        return ["its face is %s on %d of %d pixels, not a light face colour on most of them"
                % (face, count, shot.w * shot.h)]
    # Ink is any pixel clearly darker than a light face, the glyphs' smoothed edges included;
    # the text's first line is the first band of rows with ink.
    ink = lambda px, py: min(shot.at(px, py)) < 160
    rows = set(py for py in range(shot.h) if any(ink(px, py) for px in range(shot.w)))
    if not rows:
        return ["it shows no text on its face %s" % (face,)]
    top = bottom = min(rows)
    while bottom + 1 in rows:
        bottom += 1
    inked = [px for px in range(shot.w) if any(ink(px, py) for py in range(top, bottom + 1))]
    left, right = inked[0], inked[-1]
    if not 6 <= bottom - top + 1 <= 20:
        problems.append("its first line of ink is %d pixels high, not a line of text"
                        % (bottom - top + 1))
    # Around the text, three pixels of light face.
    margin = [(px, py) for px in range(max(left - 3, 0), min(right + 4, shot.w))
              for py in range(max(top - 3, 0), min(bottom + 4, shot.h))
              if not (left <= px <= right and top <= py <= bottom)]
    if top < 3 or left < 3 or right > shot.w - 4 or any(ink(*p) for p in margin):
        problems.append("the text does not stand on the face")
    columns = set(px for px in inked
                  if any(max(shot.at(px, py)) < 110 for py in range(top, bottom + 1)))
    # Words are the runs of dark columns that gaps of four or more light columns separate.
    words, start, gap = [], None, 0
    for px in range(left, right + 2):
        if px in columns:
            start = px if start is None else start
            gap = 0
        elif start is not None:
            gap += 1
            if gap >= 4 or px == right + 1:
                words.append(px - gap - start + 1)
                start = None
    expected = text.split()
    longest = max(range(len(expected)), key=lambda i: len(expected[i]))
    if len(words) != len(expected):
        problems.append("its text has %d words, not the %d of %r" % (len(words), len(expected), text))
    elif max(range(len(words)), key=lambda i: words[i]) != longest:
        problems.append("its widest word is word %d, not %r" % (
            max(range(len(words)), key=lambda i: words[i]) + 1, expected[longest]))
    return problems


def wait_for_report_box(session):
    return wait_for(lambda: windows_named(session, "quillon"), "the report box", session)[0]


def wait_until_gone(session, name):
    wait_for(lambda: not windows_named(session, name), "the window %r to close" % name, session)


def wait_until_active(session, window):
    wait_for(lambda: active_window(session) == int(window), "window %s to be active" % window, session)


def check_centred(checks, session, window, what):
    """Centred on the screen with its frame: left = (screen - frame width) / 2, likewise top.
    The program places a window once more when the window manager's frame is known, which on a
    busy machine may come a little after the window shows: the check waits for that."""
    deadline = time.monotonic() + 5
    while True:
        extents = frame_extents(session, window)
        if extents is not None:
            left, right, top, bottom = extents
            g = geometry(session, window)
            frame = (g["x"] - left, g["y"] - top, g["w"] + left + right, g["h"] + top + bottom)
            want = ((SCREEN[0] - frame[2]) // 2, (SCREEN[1] - frame[3]) // 2)
            if abs(frame[0] - want[0]) <= 1 and abs(frame[1] - want[1]) <= 1:
                return
        if time.monotonic() > deadline:
            break
        time.sleep(0.1)
    if checks.expect(extents is not None, "%s has no frame extents" % what):
        checks.expect(False, "%s with its frame is at %d,%d, %dx%d; centred it would be at %d,%d"
                      % (what, frame[0], frame[1], frame[2], frame[3], want[0], want[1]))


def start(session, quillon, args=(), cwd=None):
    write_pictures(session.folder)
    before = folder_state(session.folder)
    session.start_x()
    session.start_program(quillon, args, cwd)
    try:
        main = wait_for(lambda: windows_named(session, TITLE), "the window %r" % TITLE, session)[0]
    except Failure as failure:
        raise Failure("%s\n%s" % (failure, program_state(session)))
    wait_until_active(session, main)
    return main, before


def program_state(session):
    """What the program was doing and which windows the X server had, for a window that never
    showed."""
    pid = session.program.pid
    lines = []
    for name in ("wchan", "stat"):
        try:
            with open("/proc/%d/%s" % (pid, name)) as f:
                lines.append("%s: %s" % (name, f.read().strip()))
        except OSError as e:
            lines.append("%s: %s" % (name, e))
    titles = []
    for window in x(["xdotool", "search", "--name", "."], session, check=False, timeout=10).split():
        titles.append(x(["xdotool", "getwindowname", window], session, check=False,
                        timeout=10).strip())
    lines.append("windows: %r" % titles)
    return "\n".join(lines)


def write_pictures(folder):
    for name, (w, h, pixel) in PICTURES.items():
        write_bmp(os.path.join(folder, name), w, h, pixel)
    with open(os.path.join(folder, OTHER_FILE), "w") as f:
        f.write("not a picture\n")


def screen_region(session, region):
    """The pixels of a region of the screen (x, y, w, h), as bytes."""
    left, top, w, h = region
    return subprocess.run(["import", "-window", "root", "-crop", "%dx%d+%d+%d" % (w, h, left, top),
                           "+repage", "-depth", "8", "rgb:-"], env=session.env, capture_output=True,
                          check=True, timeout=WAIT).stdout


def thread_stacks(pid):
    """What each thread of a process is doing, from the debugger when it is there, else from the
    kernel: for a program that does not end when it should."""
    if shutil.which("gdb"):
        out = subprocess.run(["gdb", "-batch", "-p", str(pid), "-ex", "thread apply all bt 30"],
                             capture_output=True, text=True, timeout=WAIT, check=False).stdout
        if out.strip():
            return out
    lines = []
    for task in sorted(os.listdir("/proc/%d/task" % pid)):
        try:
            with open("/proc/%d/task/%s/wchan" % (pid, task)) as f:
                lines.append("%s: %s" % (task, f.read()))
        except OSError:
            pass
    return "\n".join(lines)


def close_program(checks, session, main, before, how, converted=True):
    """Closes the window as a user would ("alt+F4", "close box" or "window menu") and checks that
    the program ends with exit code 0, having written nothing but the JPEG files, when it
    converted."""
    wait_until_active(session, main)
    if how == "alt+F4":
        key(session, "alt+F4")
    elif how == "close box":
        # The window manager's close button: the last one of the title bar, at its right end.
        left, right, top, bottom = frame_extents(session, main)
        g = geometry(session, main)
        x(["xdotool", "mousemove", str(g["x"] + g["w"] + right - top // 2 - 1),
           str(g["y"] - top // 2), "click", "1"], session)
    elif how == "window menu":
        # Alt+Space opens the window manager's menu of the window over its top left corner; C is
        # its Close. The C waits for the menu: sent to the window, it would click the button.
        g = geometry(session, main)
        corner = (g["x"], g["y"], 120, 150)
        before_menu = screen_region(session, corner)
        key(session, "alt+space")
        wait_for(lambda: screen_region(session, corner) != before_menu, "the window menu", session)
        key(session, "c")
    try:
        code = session.program.wait(timeout=WAIT)
    except subprocess.TimeoutExpired:
        raise Failure("%s did not end the program; where its threads stood:\n%s"
                      % (how, thread_stacks(session.program.pid)))
    session.program = None
    checks.expect(code == 0, "the program ended with exit code %d" % code)
    after = folder_state(session.folder)
    expected = set(before) | ({n[:-4] + ".jpg" for n in PICTURES} if converted else set())
    checks.expect(set(after) == expected, "the folder holds %s, expected %s"
                  % (sorted(after), sorted(expected)))
    for name in before:
        checks.expect(name in after and after[name].st_mtime_ns == before[name].st_mtime_ns
                      and after[name].st_size == before[name].st_size, "%s was changed" % name)


# --- the scenarios -----------------------------------------------------------------------------

def scenario_window(session, checks, quillon):
    main, before = start(session, quillon)

    # A fixed client area of the stored size that the window manager will not change.
    g = geometry(session, main)
    checks.expect((g["w"], g["h"]) == CLIENT_SIZE, "the client area is %dx%d" % (g["w"], g["h"]))
    hints = prop(session, main, "WM_NORMAL_HINTS")
    size = "%d by %d" % CLIENT_SIZE
    checks.expect(re.search(r"minimum size: %s" % size, hints) and
                  re.search(r"maximum size: %s" % size, hints),
                  "WM_NORMAL_HINTS do not fix the size at %s:\n%s" % (size, hints))
    actions = prop(session, main, "_NET_WM_ALLOWED_ACTIONS")
    for action in ("RESIZE", "MAXIMIZE_HORZ", "MAXIMIZE_VERT"):
        checks.expect("_NET_WM_ACTION_%s" % action not in actions,
                      "the window manager offers %s: %s" % (action, actions.strip()))
    for action in ("CLOSE", "MINIMIZE", "MOVE"):
        checks.expect("_NET_WM_ACTION_%s" % action in actions,
                      "the window manager does not offer %s: %s" % (action, actions.strip()))
    check_centred(checks, session, main, "the main window")

    # The focus starts in the drive selector; Tab, Tab reaches the file list, whose first
    # entry a Down selects.
    wrong = wait_for_pane(session, main, pane_is_empty, "empty", timeout=5)
    checks.expect(not wrong, "the preview is not an empty frame at start: " + describe(wrong))
    key(session, "Tab", "Tab", "Down", "Home")
    wrong = wait_for_pane(session, main, lambda s: pane_shows(s, "blocks.bmp"), "blocks")
    checks.expect(not wrong, "the preview does not show blocks.bmp: " + describe(wrong))
    key(session, "Down")
    wrong = wait_for_pane(session, main, lambda s: pane_shows(s, "Stripes.bmp"), "stripes")
    checks.expect(not wrong, "the preview does not show Stripes.bmp: " + describe(wrong))

    # The user can neither maximise it (a double click on the title bar) nor resize it (a drag
    # of the frame's bottom-right corner, or a request from another client).
    left, right, top, bottom = frame_extents(session, main) or (0, 0, 0, 0)
    g = geometry(session, main)
    title_bar = (g["x"] + g["w"] // 3, g["y"] - max(top, 2) // 2)
    x(["xdotool", "mousemove", str(title_bar[0]), str(title_bar[1]),
       "click", "--repeat", "2", "--delay", "80", "1"], session)
    corner = (g["x"] + g["w"] + right - 1, g["y"] + g["h"] + bottom - 1)
    x(["xdotool", "mousemove", str(corner[0]), str(corner[1]), "mousedown", "1",
       "sleep", "0.1", "mousemove", str(corner[0] + 20), str(corner[1] + 15),
       "sleep", "0.1", "mousemove", str(corner[0] + 60), str(corner[1] + 40),
       "sleep", "0.1", "mouseup", "1", "mousemove", "5", "5"], session)
    x(["xdotool", "windowsize", main, "700", "500"], session)
    # Once a screenshot shows the picture again the window has handled all of the above.
    wait_for_pane(session, main, lambda s: pane_shows(s, "Stripes.bmp"), "after-resize")
    g2 = geometry(session, main)
    checks.expect((g2["w"], g2["h"]) == CLIENT_SIZE,
                  "after maximise and resize attempts the client area is %dx%d" % (g2["w"], g2["h"]))
    state = prop(session, main, "_NET_WM_STATE")
    checks.expect("MAXIMIZED" not in state, "the window was maximised: " + state.strip())

    # Alt+C converts both BMP files and opens the report box, modal over the window.
    wait_until_active(session, main)
    key(session, "alt+c")
    box = wait_for_report_box(session)
    for name in PICTURES:
        check_jpeg(checks, session, name[:-4] + ".jpg", session.root)
    checks.expect(prop(session, box, "WM_NAME").strip().endswith('"quillon"'),
                  "the report box is not captioned with the application title")
    transient = prop(session, box, "WM_TRANSIENT_FOR")
    checks.expect(re.search(r"0x0*%x\b" % int(main), transient),
                  "the report box does not belong to the window: " + transient.strip())
    checks.expect("_NET_WM_STATE_MODAL" in prop(session, box, "_NET_WM_STATE"),
                  "the report box is not modal")
    check_centred(checks, session, box, "the report box")
    text = "%d BMP files converted to JPG!" % len(PICTURES)
    deadline = time.monotonic() + 5
    while True:  # the box may show before it has painted
        problems = report_box_problems(session.shoot(box, "report-box"), text)
        if not problems or time.monotonic() > deadline:
            break
        time.sleep(0.2)
    checks.expect(not problems, "the report box: " + "; ".join(problems))
    report = "reportBox: " + text
    checks.expect(session.boxes_shown() == [report],
                  "the boxes shown were %r, not [%r]" % (session.boxes_shown(), report))

    # While the box is open the window takes no input: a click on its button converts nothing.
    converted = folder_state(session.folder)
    x(["xdotool", "mousemove", str(g2["x"] + BUTTON_CENTRE[0]), str(g2["y"] + BUTTON_CENTRE[1]),
       "click", "1", "mousemove", "5", "5"], session)
    session.shoot(main, "click-while-modal")
    time.sleep(1)  # a conversion, had it started, would have replaced the files by now
    again = folder_state(session.folder)
    checks.expect(all(again[n].st_ino == converted[n].st_ino and
                      again[n].st_mtime_ns == converted[n].st_mtime_ns for n in converted),
                  "a click on the window under the report box converted again")
    checks.expect(len(windows_named(session, "quillon")) == 1, "a second report box opened")

    # Enter closes the box.
    wait_until_active(session, box)
    key(session, "Return")
    wait_until_gone(session, "quillon")

    close_program(checks, session, main, before, "close box")


def scenario_keyboard(session, checks, quillon):
    main, before = start(session, quillon)

    # The focus is marked wherever it is, from the start: the drive selector's focus frame, then
    # the dotted rectangle on the folder list's highlighted entry, then on the file list's first
    # row, where nothing is selected yet.
    def marks(shot):
        dir_row = highlight_band(shot, DIR_TOP, FILES_TOP - 3)
        return {"drives": focus_frame(shot), "folders": dir_row is not None and dots(shot, dir_row),
                "files": dots(shot, FILES_TOP)}
    expected = {"drives": True, "folders": False, "files": False}
    for step, focus in enumerate(("drives", "folders", "files")):
        if step:
            key(session, "Tab")
        expected = {name: name == focus for name in expected}
        deadline = time.monotonic() + 5
        while True:
            seen = marks(session.shoot(main, "focus-" + focus))
            if seen == expected or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        checks.expect(seen == expected, "with the focus in the %s the focus marks are %s"
                      % (focus, seen))

    # Two Tabs more lead past the "Show" choice to the button, which Enter clicks (on a radio
    # button Enter does nothing).
    key(session, "Tab", "Tab", "Return")
    box = wait_for_report_box(session)
    first = folder_state(session.folder)
    for name in PICTURES:
        check_jpeg(checks, session, name[:-4] + ".jpg", session.root)
    wait_until_active(session, box)
    key(session, "Return")
    wait_until_gone(session, "quillon")

    # The focus is back on the button; Tab goes round to the drive selector and on to the
    # file list, where Down selects the first entry for the preview.
    wait_until_active(session, main)
    key(session, "Tab", "Tab", "Tab", "Down", "Home")
    wrong = wait_for_pane(session, main, lambda s: pane_shows(s, "blocks.bmp"), "blocks")
    checks.expect(not wrong, "Tab from the button did not lead round to the file list: "
                  + describe(wrong))

    # In the file list a plain C is a typed letter; Tab, Tab reaches the button, where it
    # converts again: the files are replaced.
    key(session, "Tab", "Tab", "c")
    box = wait_for_report_box(session)
    second = folder_state(session.folder)
    for name in PICTURES:
        jpg = name[:-4] + ".jpg"
        checks.expect(second[jpg].st_ino != first[jpg].st_ino,
                      "a plain C on the button did not write %s anew" % jpg)
    wait_until_active(session, box)
    key(session, "Escape")
    wait_until_gone(session, "quillon")
    report = "reportBox: %d BMP files converted to JPG!" % len(PICTURES)
    checks.expect(session.boxes_shown() == [report, report],
                  "the boxes shown were %r" % session.boxes_shown())

    close_program(checks, session, main, before, "window menu")


def scenario_mouse(session, checks, quillon):
    main, before = start(session, quillon)
    g = geometry(session, main)

    def click(button, point, repeat=1):
        args = ["xdotool", "mousemove", str(g["x"] + point[0]), str(g["y"] + point[1]), "click"]
        if repeat > 1:
            args += ["--repeat", str(repeat), "--delay", "80"]
        x(args + [str(button), "mousemove", "5", "5"], session)

    middle = (LIST_LEFT + LIST_RIGHT) // 2 + 40  # right of the folder list's indented names
    file_row = lambda i: (middle, FILES_TOP + FILE_ROW * i + FILE_ROW // 2)
    dir_row = lambda i: (middle, DIR_TOP + DIR_ROW * i + DIR_ROW // 2)
    bands = lambda shot: (highlight_band(shot, FILES_TOP, FILES_TOP + 4 * FILE_ROW),
                          highlight_band(shot, DIR_TOP, FILES_TOP - 3))
    names = list(sorted(PICTURES, key=str.lower))

    def after_left_click(point, what, done):
        """A left click with a visible effect: once a screenshot shows it, the window has handled
        every click before it too. Returns that screenshot."""
        click(1, point)
        deadline = time.monotonic() + WAIT
        while True:
            shot = session.shoot(main, what)
            if done(shot) or time.monotonic() > deadline:
                return shot

    click(1, file_row(0))
    wrong = wait_for_pane(session, main, lambda s: pane_shows(s, names[0]), "left-click-file")
    checks.expect(not wrong, "a left click on %s does not preview it: %s" % (names[0], describe(wrong)))

    # Another button's click on the other file moves neither the highlight nor the preview. A
    # left click on a folder entry, which only moves the folder list's highlight, shows when the
    # window has handled it.
    for step, (button, name) in enumerate(((3, "right"), (2, "middle"), (8, "back"))):
        click(button, file_row(1))
        target = dir_row(step % 2)
        shot = after_left_click(target, "%s-click-file" % name,
                                lambda s: bands(s)[1] == target[1] - DIR_ROW // 2)
        checks.expect(bands(shot)[1] == target[1] - DIR_ROW // 2,
                      "a left click on a folder entry does not highlight it")
        checks.expect(bands(shot)[0] == FILES_TOP, "after a %s click on %s the file list "
                      "highlights the row at %s" % (name, names[1], bands(shot)[0]))
        wrong = pane_shows(shot, names[0])
        checks.expect(not wrong, "after a %s click on %s the preview changed: %s"
                      % (name, names[1], describe(wrong)))

    # In the folder list another button's click or double-click neither highlights nor opens an
    # entry; a left click on the other file, which previews it, shows when the window has handled it.
    folders = bands(shot)[1]
    for step, (button, name) in enumerate(((3, "right"), (2, "middle"))):
        click(button, dir_row(3))
        click(button, dir_row(1), repeat=2)  # opened, the file list would no longer hold the pictures
        picture = names[(step + 1) % 2]
        shot = after_left_click(file_row((step + 1) % 2), "%s-click-folder" % name,
                                lambda s: not pane_shows(s, picture))
        wrong = pane_shows(shot, picture)
        checks.expect(not wrong, "after %s clicks in the folder list a left click on %s does not "
                      "preview it: %s" % (name, picture, describe(wrong)))
        checks.expect(bands(shot)[1] == folders, "after %s clicks the folder list highlights "
                      "the row at %s, not at %s" % (name, bands(shot)[1], folders))

    close_program(checks, session, main, before, "alt+F4", converted=False)


def preview_and_convert_the_folder(session, checks, main):
    """From the start: the file list's first picture previews, Alt+C converts every picture into
    the folder shown, and the report box says so and closes on Return."""
    key(session, "Tab", "Tab", "Down", "Home")
    wrong = wait_for_pane(session, main, lambda s: pane_shows(s, "blocks.bmp"), "blocks")
    checks.expect(not wrong, "the preview does not show the folder's blocks.bmp: " + describe(wrong))
    key(session, "alt+c")
    box = wait_for_report_box(session)
    for name in PICTURES:
        check_jpeg(checks, session, name[:-4] + ".jpg", session.root)
    report = "reportBox: %d BMP files converted to JPG!" % len(PICTURES)
    checks.expect(session.boxes_shown() == [report],
                  "the boxes shown were %r, not [%r]" % (session.boxes_shown(), report))
    wait_until_active(session, box)
    key(session, "Return")
    wait_until_gone(session, "quillon")


def scenario_deep(session, checks, quillon):
    # 24 folders of 200-character names: a path longer than the 4,096 bytes chdir() takes. The
    # test reaches it through its descriptor, and so does the program's start.
    fd = os.open(session.root, os.O_RDONLY | os.O_DIRECTORY)
    for _ in range(24):
        os.mkdir("d" * 200, dir_fd=fd)
        deeper = os.open("d" * 200, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
        os.close(fd)
        fd = deeper
    session.folder = "/proc/self/fd/%d" % fd
    main, before = start(session, quillon)

    preview_and_convert_the_folder(session, checks, main)
    close_program(checks, session, main, before, "alt+F4")


def scenario_folder(session, checks, quillon):
    """Started elsewhere and handed the folder, as a file manager's "Open With" does: the window
    shows that folder and converts in it; a mistaken option is refused without a window."""
    session.start_x()
    refused = subprocess.run([quillon, "--bogus", session.folder], env=session.env,
                             capture_output=True, text=True, stdin=subprocess.DEVNULL,
                             timeout=WAIT, cwd=session.home)
    checks.expect(refused.returncode == 2 and refused.stdout == "" and refused.stderr ==
                  "quillon: unrecognized option '--bogus'\n"
                  "Try 'quillon --help' for more information.\n",
                  "quillon --bogus ended with %d, %r, %r"
                  % (refused.returncode, refused.stdout, refused.stderr))
    checks.expect(not windows_named(session, TITLE) and not windows_named(session, "quillon"),
                  "quillon --bogus left a window")

    # As a launcher runs the desktop entry's command for a folder: its %f is the folder's path.
    with open(DESKTOP_ENTRY) as f:
        command = next(line.split("=", 1)[1].split() for line in f if line.startswith("Exec="))
    checks.expect(command[1:] == ["%f"], "the entry's command is %r" % command)
    args = [session.folder if word == "%f" else word for word in command[1:]]
    write_pictures(session.folder)
    before = folder_state(session.folder)
    session.start_program(quillon, args, cwd=session.home)
    main = wait_for(lambda: windows_named(session, TITLE), "the window %r" % TITLE, session)[0]
    wait_until_active(session, main)
    preview_and_convert_the_folder(session, checks, main)
    close_program(checks, session, main, before, "alt+F4")
    written = [n for n in os.listdir(session.home) if n.lower().endswith(".jpg")]
    checks.expect(not written, "the folder it was started in got %s" % written)


def scenario_missing_folder(session, checks, quillon):
    """A folder that cannot be opened is said in the error box, and the program ends with exit
    code 1 once the box is closed, the window never shown."""
    session.start_x()
    write_pictures(session.folder)
    before = folder_state(session.folder)
    session.start_program(quillon, ["missing"])
    box = wait_for(lambda: windows_named(session, "quillon"), "the error box", session)[0]
    shown = "errorBox: Cannot open folder missing: No such file or directory."
    checks.expect(session.boxes_shown() == [shown],
                  "the boxes shown were %r, not [%r]" % (session.boxes_shown(), shown))
    checks.expect(not windows_named(session, TITLE), "the window opened on a missing folder")
    check_centred(checks, session, box, "the error box")
    wait_until_active(session, box)
    key(session, "Return")
    try:
        code = session.program.wait(timeout=WAIT)
    except subprocess.TimeoutExpired:
        raise Failure("closing the error box did not end the program")
    session.program = None
    checks.expect(code == 1, "the program ended with exit code %d, not 1" % code)
    checks.expect(session.log("quillon.log").startswith(
        "quillon: Cannot open folder missing: No such file or directory\n"),
        "standard error does not say why: %r" % session.log("quillon.log"))
    after = folder_state(session.folder)
    checks.expect(set(after) == set(before), "the folder now holds %s" % sorted(after))


DESKTOP_ENTRY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "data",
                             "io.github.quillon.Quillon.desktop")


def icon_sizes(session, window):
    """The sizes of the pictures in _NET_WM_ICON: width, height, then the pixels, for each."""
    out = x(["xprop", "-id", window, "-notype", "32c", "_NET_WM_ICON"], session)
    values = [int(v) for v in re.findall(r"\d+", out.split("=", 1)[1])] if "=" in out else []
    sizes, i = [], 0
    while i + 1 < len(values):
        sizes.append((values[i], values[i + 1]))
        i += 2 + values[i] * values[i + 1]
    return sizes


def scenario_desktop(session, checks, quillon):
    """What a dock or task bar reads off the window to match it to its desktop entry and icon."""
    main, _ = start(session, quillon)
    with open(DESKTOP_ENTRY) as f:
        entry = dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)
    wm_class = re.findall(r'"([^"]*)"', prop(session, main, "WM_CLASS"))
    checks.expect(len(wm_class) == 2 and wm_class[1] == entry.get("StartupWMClass"),
                  "WM_CLASS %r does not end in the entry's StartupWMClass %r"
                  % (wm_class, entry.get("StartupWMClass")))
    # Qt names the desktop file on X11 only in later versions; where it does, it must be ours.
    desktop_file = prop(session, main, "_KDE_NET_WM_DESKTOP_FILE")
    if "=" in desktop_file:
        checks.expect('"io.github.quillon.Quillon"' in desktop_file,
                      "the window names another desktop file: " + desktop_file.strip())
    # The task bar's button reads the application title, as the boxes' captions do, not the
    # window's caption.
    icon_name = prop(session, main, "_NET_WM_ICON_NAME").strip()
    checks.expect(icon_name.endswith('= "quillon"'),
                  "the task bar's text is not the application title: " + icon_name)
    sizes = icon_sizes(session, main)
    for size in ((16, 16), (32, 32), (64, 64), (128, 128)):
        checks.expect(size in sizes, "the window's icon has no %dx%d picture: %s" % (size + (sizes,)))


def scenario_wheel(session, checks, quillon):
    """A turn of the mouse wheel over the drive selector while the file list has the focus: the
    window stays on its folder and the focus where it was."""
    main, before = start(session, quillon)
    g = geometry(session, main)
    key(session, "Tab", "Tab")  # the file list
    left, top, right, bottom = DRIVES
    box = (g["x"] + left, g["y"] + top, right - left, bottom - top)
    shown = screen_region(session, box)
    # Down twice, up once: however many volumes there are, a selector that took the turns would
    # stand on another one.
    x(["xdotool", "mousemove", str(box[0] + box[2] // 2), str(box[1] + box[3] // 2),
       "click", "5", "sleep", "0.2", "click", "5", "sleep", "0.2", "click", "4",
       "mousemove", "5", "5"], session)
    # Down in the file list previews its first file, which is in the start folder only.
    key(session, "Down", "Home")
    wrong = wait_for_pane(session, main, lambda s: pane_shows(s, "blocks.bmp"), "after-wheel")
    checks.expect(not wrong, "after the wheel the file list does not preview blocks.bmp: "
                  + describe(wrong))
    checks.expect(screen_region(session, box) == shown,
                  "the drive selector changed under a wheel it did not have the focus for")
    close_program(checks, session, main, before, "alt+F4", converted=False)


# --- a screen reader's view over AT-SPI -------------------------------------------------------

# The AT-SPI roles and relations the checks name (AtspiRole, AtspiRelationType).
ROLE_CANVAS, ROLE_COMBO_BOX, ROLE_FILLER, ROLE_FRAME = 6, 11, 20, 23
ROLE_IMAGE, ROLE_LABEL, ROLE_LIST = 27, 29, 31
LABEL_FOR, LABELLED_BY = 1, 2
STATE_SHOWING = 25
ATSPI_ROOT = "/org/a11y/atspi/accessible/root"
BUS_LAUNCHERS = ("/usr/libexec/at-spi-bus-launcher", "/usr/lib/at-spi2-core/at-spi-bus-launcher")


def start_accessibility_bus(session):
    """A session bus of the test's own with the accessibility bus on it, as a desktop with a screen
    reader running has them; Qt in the program then speaks AT-SPI. Returns the accessibility bus's
    address."""
    launcher = next((p for p in BUS_LAUNCHERS if os.access(p, os.X_OK)), None)
    if launcher is None or not shutil.which("dbus-daemon") or not shutil.which("gdbus"):
        raise Failure("no AT-SPI bus to start (scripts/install-deps installs at-spi2-core, "
                      "dbus-daemon and libglib2.0-bin)")
    read_end, write_end = os.pipe()
    session.spawn(["dbus-daemon", "--session", "--nofork", "--print-address=%d" % write_end],
                  "dbus.log", pass_fds=(write_end,))
    os.close(write_end)
    with os.fdopen(read_end, "rb") as pipe:
        address = pipe.readline().decode().strip()  # ends when the daemon prints it, or dies
    if not address:
        raise Failure("the session bus did not start:\n" + session.log("dbus.log"))
    session.env["DBUS_SESSION_BUS_ADDRESS"] = address
    # The launcher starts the accessibility bus's own daemon, which starts the registry: they go
    # with it, as one process group.
    with open(os.path.join(session.root, "at-spi.log"), "wb") as out:
        launched = subprocess.Popen([launcher, "--launch-immediately"], cwd=session.root,
                                    env=session.env, stdout=out, stderr=subprocess.STDOUT,
                                    stdin=subprocess.DEVNULL, preexec_fn=_lead_a_group)
    session.procs.append(ProcessGroup(launched))
    # A screen reader that starts turns the accessibility bus on; the program is told so at once.
    session.env["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1"

    def bus():
        done = subprocess.run(["gdbus", "call", "--session", "--dest", "org.a11y.Bus",
                               "--object-path", "/org/a11y/bus", "--method",
                               "org.a11y.Bus.GetAddress"], env=session.env, capture_output=True,
                              text=True, timeout=10)
        return done.returncode == 0 and gvariant(done.stdout)[0]
    return wait_for(bus, "the accessibility bus", session)


def _lead_a_group():
    _die_with_parent()
    os.setpgid(0, 0)


class ProcessGroup:
    """A process and those it starts, ended together; torn down as the session's processes are."""

    def __init__(self, leader):
        self.leader = leader

    def poll(self):
        return None  # the others may outlive the leader: the group is always ended

    def kill(self):
        try:
            os.killpg(self.leader.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass

    def wait(self, timeout=None):
        return self.leader.wait(timeout=timeout)


def gvariant(text):
    """A value as gdbus prints it, as Python values: its type marks and variant brackets
    dropped."""
    text = re.sub(r"\b(objectpath|uint32|int32|uint64|int64|byte|boolean)\s+|@[a-z(){}]+\s*", "",
                  text.strip())
    # Variant brackets stand around values, never inside a string of ours.
    text = text.replace("<", "").replace(">", "")
    return ast.literal_eval(text.replace("true", "True").replace("false", "False"))


class Accessible:
    """One object of the program's accessibility tree, read over the accessibility bus."""

    def __init__(self, bus, app, path):
        self.bus, self.app, self.path = bus, app, path

    def call(self, method, *args, interface="org.a11y.atspi.Accessible"):
        done = subprocess.run(["gdbus", "call", "--address", self.bus, "--dest", self.app,
                               "--object-path", self.path, "--method",
                               "%s.%s" % (interface, method)] + list(args),
                              capture_output=True, text=True, timeout=10)
        if done.returncode != 0:
            raise Failure("%s of %s failed: %s" % (method, self.path, done.stderr.strip()))
        return gvariant(done.stdout)[0]

    def name(self):
        return self.call("Get", "org.a11y.atspi.Accessible", "Name",
                         interface="org.freedesktop.DBus.Properties")

    def role(self):
        return self.call("GetRole")

    def showing(self):
        return bool(self.call("GetState")[0] & (1 << STATE_SHOWING))

    def children(self):
        return [Accessible(self.bus, bus, path) for bus, path in self.call("GetChildren")]

    def related(self, relation):
        return [path for kind, targets in self.call("GetRelationSet") if kind == relation
                for _, path in targets]

    def describe(self):
        return "%r (role %d)" % (self.name(), self.role())


def accessible_window(bus, session):
    """The program's window among the applications the accessibility registry knows."""
    registry = Accessible(bus, "org.a11y.atspi.Registry", ATSPI_ROOT)

    def window():
        for app in registry.children():
            if app.name() == "quillon":
                frames = app.children()
                return frames[0] if frames else None
        return None
    return wait_for(window, "the program on the accessibility bus", session)


def accessible_tree(window):
    """Every object under the window, the entries of lists and combo boxes left out."""
    found, todo = [], [window]
    while todo:
        item = todo.pop()
        found.append(item)
        if item.role() not in (ROLE_LIST, ROLE_COMBO_BOX):
            todo.extend(item.children())
    return found


def scenario_access(session, checks, quillon):
    """What a screen reader reads of the window over AT-SPI: a frame named by its caption, each
    caption tied to the control it names, the preview an image named after the file it shows."""
    bus = start_accessibility_bus(session)
    main, before = start(session, quillon)
    window = accessible_window(bus, session)
    checks.expect(window.role() == ROLE_FRAME and window.name() == TITLE,
                  "the window is %s, not the frame %r" % (window.describe(), TITLE))
    objects = accessible_tree(window)
    by_path = {o.path: o for o in objects}
    shown = [o for o in objects if o.showing()]
    inner = [o.describe() for o in shown if o.role() == ROLE_FRAME and o.path != window.path]
    checks.expect(not inner, "frames inside the window's frame: %s" % inner)
    unnamed = [o.describe() for o in shown if o.role() == ROLE_FILLER and not o.name()]
    checks.expect(not unnamed, "unnamed fillers: %s" % unnamed)
    checks.expect(not [o for o in shown if o.role() == ROLE_CANVAS],
                  "the preview's frame is shown to a screen reader")
    hint = 'Click "Convert to JPG" to convert all BMP files in the current directory to JPG files!'
    checks.expect(any(o.role() == ROLE_LABEL and o.name() == hint for o in shown),
                  "no label reads the hint line without its \"&\"")

    # Each caption names the control it is for, and the control knows its caption.
    for caption, role, name in (("Drive:", ROLE_COMBO_BOX, "Drive:"),
                                ("Directory:", ROLE_LIST, "Folder list"),
                                ("Files:", ROLE_LIST, "File list"),
                                ("Preview:", ROLE_IMAGE, "No picture")):
        labels = [o for o in shown if o.role() == ROLE_LABEL and o.name() == caption]
        if not checks.expect(len(labels) == 1, "%d labels read %r" % (len(labels), caption)):
            continue
        targets = [by_path.get(path) for path in labels[0].related(LABEL_FOR)]
        if not checks.expect(len(targets) == 1 and targets[0] is not None,
                             "the label %r is for %d objects" % (caption, len(targets))):
            continue
        target = targets[0]
        checks.expect(target.role() == role and target.name() == name,
                      "the label %r is for %s, not %r" % (caption, target.describe(), name))
        if role != ROLE_LIST:  # Qt's item views take no relations of their own
            checks.expect(labels[0].path in target.related(LABELLED_BY),
                          "%s does not say that %r labels it" % (target.describe(), caption))

    # Selecting a picture names the image after it.
    images = [o for o in shown if o.role() == ROLE_IMAGE]
    if checks.expect(len(images) == 1, "%d images are shown" % len(images)):
        key(session, "Tab", "Tab", "Down", "Home")
        name = wait_for(lambda: images[0].name() != "No picture" and images[0].name(),
                        "the preview's image to be named", session)
        checks.expect(name == "blocks.bmp", "the preview of blocks.bmp is named %r" % name)

    close_program(checks, session, main, before, "alt+F4", converted=False)


SCENARIOS = {"window": scenario_window, "keyboard": scenario_keyboard, "mouse": scenario_mouse,
             "deep": scenario_deep, "desktop": scenario_desktop, "folder": scenario_folder,
             "missing-folder": scenario_missing_folder, "access": scenario_access, "wheel": scenario_wheel}


def main(argv):
    if len(argv) not in (3, 4) or argv[2] not in SCENARIOS:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    quillon = os.path.abspath(argv[1])
    failure_dir = argv[3] if len(argv) == 4 else None
    missing = [t for t in ("Xvfb", "openbox", "xdotool", "xwininfo", "xprop", "import")
               if not shutil.which(t)]
    if missing:
        print("window_test: missing %s (scripts/install-deps installs them)" % ", ".join(missing))
        return 1 if os.environ.get("CI") else 77

    def interrupted(signum, frame):
        raise Interrupted("signal %d" % signum)

    for s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(s, interrupted)

    session = Session(failure_dir)
    checks = Checks()
    failed = True
    try:
        SCENARIOS[argv[2]](session, checks, quillon)
        failed = False
    except (Failure, subprocess.TimeoutExpired) as e:
        checks.failed.append(str(e))
        print("FAILED: %s" % e)
    except Interrupted as e:
        print("window_test: interrupted (%s)" % e)
        checks.failed.append(str(e))
    finally:
        check_key_bindings_held(checks, session)
        session.close(failed or bool(checks.failed))
    if checks.failed:
        print("window_test %s: %d check(s) failed" % (argv[2], len(checks.failed)))
        return 1
    print("window_test %s: passed" % argv[2])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
