"""A private X session for driving quokka-pack from the end-to-end tests.

XSession starts its own Xvfb (the server picks a free display number and
reports it through -displayfd), gives the run a fresh temporary HOME and XDG
directories, and on exit stops every process it started (by its own process
handle, never by name) and removes the temporary tree, also when a test
fails half way.

A window manager (openbox) runs in every session, as on a desktop: it
places windows, gives new ones the keyboard focus and draws their titles.
Helpers cover what the tests need from the desktop: an optional xsettingsd,
an optional private session bus with a fake settings portal on it, the
program itself with its "[shell] ..." dialog log, a GTK drag source
moved with xdotool, finding and dismissing FLTK dialogs, and screenshots
with pixel sampling.
"""
import os
import shutil
import signal
import subprocess
import tempfile
import threading
import time

from PIL import Image

import xlib_calls

HERE = os.path.dirname(os.path.abspath(__file__))
SCREEN = (1024, 768)
SOURCE_POS = (40, 450)     # where the drag source window is placed
SOURCE_SIZE = (160, 80)
PROGRESS_TITLES = ("Compressing", "Expanding", "Reading", "Testing")
CHOOSER_TITLE = "Choose "  # the choosers: "Choose what to compress — quokka-pack", ...


class TestFailure(Exception):
    pass


def wait_for(what, predicate, timeout, interval=0.05):
    """Polls `predicate` until it returns a true value; fails after `timeout`."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise TestFailure("timed out after %.1f s waiting for %s" % (timeout, what))
        time.sleep(interval)


class XSession:
    def __init__(self, app, artifacts, name):
        self.app_path = app
        self.artifacts = artifacts
        self.name = name
        self.procs = []          # every process we started, stopped in reverse order
        self.app = None
        self.app_log_path = None
        self.xsettings_conf = None
        self.xsettingsd = None
        self.drag_source = None
        self.drag_events = []    # what the last drag source reported, line by line
        self.source_geom = None  # (x, y, width, height) of the last drag source
        self.bus_address = None
        self.portal_value = None

    # --- life cycle --------------------------------------------------------
    def __enter__(self):
        self.tmp = tempfile.mkdtemp(prefix="qkshell-e2e-")
        self.home = os.path.join(self.tmp, "home")
        self.work = os.path.join(self.tmp, "work")
        for d in ("home", "work", "data", "config", "cache", "runtime"):
            os.makedirs(os.path.join(self.tmp, d), mode=0o700)
        os.makedirs(self.artifacts, exist_ok=True)
        try:
            self._start_xvfb()
            self._start_window_manager()
        except BaseException:
            self.__exit__(None, None, None)  # __exit__ is not called when __enter__ fails
            raise
        return self

    def __exit__(self, *exc):
        for proc in reversed(self.procs):
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(timeout=3)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        if self.app_log_path and os.path.exists(self.app_log_path):
            shutil.copy(self.app_log_path, os.path.join(self.artifacts, self.name + ".log"))
        wm_log = os.path.join(self.tmp, "openbox.log")
        if os.path.exists(wm_log) and os.path.getsize(wm_log):
            shutil.copy(wm_log, os.path.join(self.artifacts, self.name + "-openbox.log"))
        shutil.rmtree(self.tmp, ignore_errors=True)
        return False

    def env(self, **extra):
        env = {k: v for k, v in os.environ.items()
               if k not in ("GTK_THEME", "QKPACK_DEBUG", "QKPACK_DEBUG_THEME", "XDG_DATA_DIRS",
                            "DBUS_SESSION_BUS_ADDRESS")}
        env.update(DISPLAY=self.display, HOME=self.home,
                   XDG_DATA_HOME=os.path.join(self.tmp, "data"),
                   XDG_CONFIG_HOME=os.path.join(self.tmp, "config"),
                   XDG_CACHE_HOME=os.path.join(self.tmp, "cache"),
                   XDG_RUNTIME_DIR=os.path.join(self.tmp, "runtime"),
                   XDG_DATA_DIRS=os.path.join(self.tmp, "no-system-data"),
                   NO_AT_BRIDGE="1")
        # Without start_session_bus() there is no session bus at all: the
        # runtime directory above has no "bus" socket either.
        if self.bus_address:
            env["DBUS_SESSION_BUS_ADDRESS"] = self.bus_address
        env.update(extra)
        return env

    def _spawn(self, argv, **kw):
        proc = subprocess.Popen(argv, **kw)
        self.procs.append(proc)
        return proc

    def _start_xvfb(self):
        read_fd, write_fd = os.pipe()
        self._spawn(["Xvfb", "-displayfd", str(write_fd), "-screen", "0",
                     "%dx%dx24" % SCREEN, "-nolisten", "tcp", "-noreset"],
                    pass_fds=(write_fd,), stdout=subprocess.DEVNULL,
                    stderr=subprocess.DEVNULL)
        os.close(write_fd)
        number = b""
        with os.fdopen(read_fd, "rb") as pipe:
            while not number.endswith(b"\n"):
                chunk = pipe.read(1)
                if not chunk:
                    raise TestFailure("Xvfb did not report a display number")
                number += chunk
        self.display = ":" + number.decode().strip()

    def _start_window_manager(self):
        # Openbox gives up without its own theme, which lives in the system
        # data folders the program under test is kept away from.
        wm = self._spawn(["openbox", "--sm-disable"],
                         env=self.env(XDG_DATA_DIRS="/usr/local/share:/usr/share"),
                         stdout=subprocess.DEVNULL,
                         stderr=open(os.path.join(self.tmp, "openbox.log"), "w"))

        def managing():
            if wm.poll() is not None:
                raise TestFailure("openbox exited with status %d" % wm.returncode)
            # The theme is published last in openbox's start-up; a window
            # mapped before that may never be managed.
            return "_OB_THEME(UTF8_STRING)" in subprocess.run(
                ["xprop", "-root", "_OB_THEME"], env=self.env(),
                capture_output=True, text=True).stdout
        wait_for("openbox to finish starting", managing, 20)

    # --- desktop pieces ----------------------------------------------------
    def start_xsettingsd(self, settings):
        self.xsettings_conf = os.path.join(self.tmp, "xsettingsd.conf")
        self.write_xsettings(settings)
        self.xsettingsd = self._spawn(["xsettingsd", "-c", self.xsettings_conf],
                                      env=self.env(), stdout=subprocess.DEVNULL,
                                      stderr=open(os.path.join(self.tmp, "xsettingsd.log"), "w"))
        wait_for("xsettingsd to own the settings selection",
                 lambda: xlib_calls.selection_owner(self.display, "_XSETTINGS_S0"), 5)

    def write_xsettings(self, settings):
        with open(self.xsettings_conf, "w") as f:
            for key, value in settings.items():
                f.write('%s "%s"\n' % (key, value))

    def reload_xsettings(self, settings):
        self.write_xsettings(settings)
        self.xsettingsd.send_signal(signal.SIGHUP)

    def start_session_bus(self):
        """A private dbus-daemon that activates no services of the machine."""
        bus = self._spawn(["dbus-daemon", "--config-file=" + os.path.join(HERE, "private_bus.conf"),
                           "--nofork", "--print-address=1"],
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.bus_address = bus.stdout.readline().strip()
        if not self.bus_address.startswith("unix:"):
            raise TestFailure("dbus-daemon did not report an address")

    def start_fake_portal(self, mode, color_scheme):
        """fake_portal.py on the session bus, answering `color_scheme`."""
        self.portal_value = os.path.join(self.tmp, "color-scheme")
        self.set_portal_value(color_scheme)
        self.portal_log = os.path.join(self.tmp, "portal.log")
        portal = self._spawn(["/usr/bin/python3", os.path.join(HERE, "fake_portal.py"),
                              self.bus_address, self.portal_value, mode],
                             stdout=subprocess.PIPE, stderr=open(self.portal_log, "w"), text=True)
        if portal.stdout.readline().strip() != "ready":
            raise TestFailure("the fake portal did not start")

    def set_portal_value(self, color_scheme):
        with open(self.portal_value + ".new", "w") as f:
            f.write("%d\n" % color_scheme)
        os.replace(self.portal_value + ".new", self.portal_value)

    def portal_calls(self):
        with open(self.portal_log) as f:
            return [line.split()[1] for line in f if line.startswith("call ")]

    def start_app(self, *args, wrapper=(), **env):
        """Starts the program (under `wrapper`, a command prefix, if given)
        and waits for its main window's first paint."""
        self.app_log_path = os.path.join(self.tmp, "app.log")
        log = open(self.app_log_path, "a")
        self.app = self._spawn(list(wrapper) + [self.app_path] + list(args),
                               env=self.env(QKPACK_DEBUG="1", **env),
                               stdout=log, stderr=subprocess.STDOUT, cwd=self.work)
        def main_window():
            if self.app.poll() is not None:
                raise TestFailure("the program exited with status %d" % self.app.returncode)
            return self.find_window("^quokka-pack$")
        try:
            self.main_win = wait_for("the main window", main_window, 30)
        except TestFailure:
            tree = subprocess.run(["xwininfo", "-root", "-tree"], env=self.env(),
                                  capture_output=True, text=True).stdout
            with open(os.path.join(self.artifacts, self.name + "-windows.txt"), "w") as f:
                f.write("DISPLAY=%s\n%s" % (self.display, tree))
            raise
        self.main_geom = wait_for("main window geometry", lambda: self.geometry(self.main_win), 5)
        # Mapped is not yet drawn: until the first expose is handled the
        # window shows the server's black, and a colour sampled then would
        # judge the theme by a frame the program never painted.
        wait_for("the main window's first paint",
                 lambda: self.background_pixel("first-paint") != 0x000000, 10, interval=0.2)
        return self.app

    def app_log(self):
        with open(self.app_log_path, errors="replace") as f:
            return f.read()

    def app_log_lines(self):
        """The whole lines of the log: the program may be half-way through
        writing one, which would be read cut short."""
        log = self.app_log()
        return log[:log.rfind("\n") + 1].splitlines()

    def dialog_lines(self):
        """The '[shell] kind: text' lines the program logged, as (kind, text)."""
        lines = []
        for line in self.app_log_lines():
            if line.startswith("[shell] ") and not line.startswith(("[shell] job: ",
                                                                     "[shell] contents: ")):
                kind, _, text = line[len("[shell] "):].partition(": ")
                lines.append((kind, text.replace("|", "\n")))
        return lines

    def wait_dialog(self, kind, timeout=30, after=0):
        """Waits for the n-th (n > after) message box to be on screen and
        returns its text if it is of `kind`; fails if a box of another kind
        came instead. The box's window is the event waited for; its text,
        which cannot be read back from the X server, comes from the line the
        program logs as it opens the box."""
        def shown():
            entries = [d for d in self.dialog_lines() if d[0] != "answer"][after:]
            return entries if entries and self.dialogs() else None
        entries = wait_for("a '%s' dialog" % kind, shown, timeout)
        got_kind, text = entries[0]
        if got_kind != kind:
            raise TestFailure("expected a %s, got %s: %r" % (kind, got_kind, text))
        return text

    def wait_answers(self, answer, count=1, timeout=5):
        """Waits until the program has logged `answer` to its questions
        `count` times and returns how often it has. The box is unmapped
        inside the dialog call, a moment before the answer is logged."""
        wait_for("the answer %r" % answer,
                 lambda: self.dialog_lines().count(("answer", answer)) >= count, timeout)
        return self.dialog_lines().count(("answer", answer))

    def jobs_started(self):
        """Destinations of the jobs the program started, in order."""
        return [line.partition(" -> ")[2] for line in self.app_log_lines()
                if line.startswith("[shell] job: ")]

    def dialog_count(self):
        return len([d for d in self.dialog_lines() if d[0] != "answer"])

    # --- windows -------------------------------------------------------------
    def xdotool(self, *args, check=True):
        out = subprocess.run(["xdotool"] + [str(a) for a in args], env=self.env(),
                             capture_output=True, text=True)
        if check and out.returncode != 0:
            raise TestFailure("xdotool %s failed: %s" % (" ".join(map(str, args)), out.stderr))
        return out.stdout

    def find_window(self, name_regex):
        out = self.xdotool("search", "--onlyvisible", "--name", name_regex, check=False)
        ids = out.split()
        return ids[0] if ids else None

    def geometry(self, win):
        """(x, y, width, height) of a window's own area on the screen. xwininfo
        translates to root coordinates itself; xdotool's figure is off by the
        frame under a reparenting window manager."""
        out = subprocess.run(["xwininfo", "-id", str(win)], env=self.env(),
                             capture_output=True, text=True).stdout
        vals = {}
        for line in out.splitlines():
            key, _, value = line.strip().partition(":")
            vals[key] = value.strip()
        try:
            return tuple(int(vals[k]) for k in ("Absolute upper-left X", "Absolute upper-left Y",
                                                "Width", "Height"))
        except (KeyError, ValueError):
            return None

    def dialogs(self):
        """Visible message boxes of the program, as (window, geometry, title).
        Each is titled "<what> — quokka-pack"; the progress windows are too,
        but are named after their job."""
        out = self.xdotool("search", "--onlyvisible", "--class", "^quokka-pack$", check=False)
        found = []
        for win in out.split():
            name = self.xdotool("getwindowname", win, check=False).strip()
            if (name.endswith(" — quokka-pack") and not name.startswith(PROGRESS_TITLES)
                    and not name.startswith(CHOOSER_TITLE)):
                geom = self.geometry(win)
                if geom:
                    found.append((win, geom, name))
        return found

    def dialog_screenshot(self, name):
        """Screenshot once a message box is mapped and has had time to paint."""
        wait_for("a message box window", lambda: self.dialogs(), 10)
        time.sleep(0.3)
        return self.screenshot(name)

    def focused_window(self):
        return self.xdotool("getwindowfocus", check=False).strip()

    def dismiss_dialog(self, key="Return", title=None):
        """Presses `key` in the one open message box, as a user would: the
        box must have a title, sit over the main window and hold the
        keyboard focus, so the key is typed without touching the mouse.
        Waits until the box is gone; returns its title."""
        win, (x, y, w, h), name = wait_for("a message box window",
                                            lambda: self.dialogs()[:1] or None, 10)[0]
        if title is not None and name != title + " — quokka-pack":
            raise TestFailure("message box titled %r, want %r" % (name, title))
        mx, my, mw, mh = self.main_geom
        cx, cy = x + w // 2, y + h // 2
        if not (mx <= cx <= mx + mw and my <= cy <= my + mh):
            raise TestFailure("message box %r at %s is not over the main window %s"
                              % (name, (x, y, w, h), self.main_geom))
        wait_for("the message box %r to take the keyboard focus" % name,
                 lambda: self.focused_window() == win, 5)
        self.xdotool("key", key)
        # That box: the answer may bring the next one up at once.
        wait_for("the message box to close",
                 lambda: win not in [d[0] for d in self.dialogs()], 5)
        return name

    def zone_center(self, zone):
        x, y, _, _ = self.main_geom
        return (x + (10 if zone == "compress" else 285) + 132, y + 40 + 120)

    def zone_has_focus_mark(self, shot, zone):
        """The focused zone's frame: the selection colour a few pixels
        inside its left border, half way down."""
        x, y, _, _ = self.main_geom
        left = x + (10 if zone == "compress" else 285)
        return self.pixel(shot, left + 6, y + 40 + 120) == self.focus_colour

    focus_colour = 0x80A0D8  # the light palette's selection colour

    def wait_chooser(self, title_start, timeout=10):
        """The chooser titled `title_start`..., once it holds the keyboard
        focus (its location field has it), as (window, geometry)."""
        win = wait_for("the chooser %r" % title_start,
                       lambda: self.find_window("^" + title_start), timeout)
        wait_for("the chooser to take the focus", lambda: self.focused_window() == win, 5)
        return win, wait_for("its geometry", lambda: self.geometry(win), 5)

    def type_text(self, text):
        """Types `text` a character at a time, as a person would."""
        self.xdotool("type", "--delay", 40, text)

    # --- drag and drop ---------------------------------------------------------
    def drag_and_drop(self, paths, zone, shift=False, hover_shot=None, after_release=None,
                      as_text=False, ctrl=False):
        """Drags `paths` from a GTK drag source onto a zone with real pointer
        motion; with `as_text` the source offers them as plain text lines
        instead of file URIs. With `shift`, Shift is held from before the release until
        `after_release` (a callable) reports that the drop was handled.
        With `ctrl`, Ctrl is held the same way.
        Returns the path of the `hover_shot` screenshot, taken while the
        drag hovers over the zone, if one was asked for."""
        # The previous source may still be needed until its drop is fully
        # handled (a question or a chooser answered inside the drop), so it
        # is only stopped when the next drag begins.
        if self.drag_source and self.drag_source.poll() is None:
            self.drag_source.terminate()
            self.drag_source.wait(timeout=5)
        self.drag_events = events = []
        source = self.drag_source = self._spawn(["/usr/bin/python3", os.path.join(HERE, "drag_source.py"),
                              str(SOURCE_POS[0]), str(SOURCE_POS[1])]
                             + (["--text"] if as_text else []) + list(paths),
                             env=self.env(), stdout=subprocess.PIPE, text=True)
        try:
            if source.stdout.readline().strip() != "ready":
                raise TestFailure("drag source did not start")
            # The source reports the end of the drag ("drag-end") once the
            # target has finished with the drop, or the drop was refused.
            threading.Thread(target=lambda: events.extend(l.strip() for l in source.stdout),
                             daemon=True).start()
            # The window manager decides where the source really is.
            src = wait_for("the drag source window", lambda: self.find_window("^qk-drag-source$"), 5)
            gx, gy, gw, gh = self.source_geom = wait_for("its geometry",
                                                         lambda: self.geometry(src), 5)
            sx, sy = gx + gw // 2, gy + gh // 2
            tx, ty = self.zone_center(zone)
            self.xdotool("mousemove", sx, sy)
            time.sleep(0.2)
            self.xdotool("mousedown", 1)
            time.sleep(0.1)
            for step in range(1, 5):  # past GTK's 8 px drag threshold
                self.xdotool("mousemove", sx + 4 * step, sy)
                time.sleep(0.05)
            steps = 12
            for step in range(1, steps + 1):
                self.xdotool("mousemove", sx + 16 + (tx - sx - 16) * step // steps,
                             sy + (ty - sy) * step // steps)
                time.sleep(0.04)
            time.sleep(0.35)  # the target must see the position before the drop
            shot = self.screenshot(hover_shot) if hover_shot else None
            held = (["shift"] if shift else []) + (["ctrl"] if ctrl else [])
            for key in held:
                self.xdotool("keydown", key)
                time.sleep(0.1)
            self.xdotool("mouseup", 1)
            if after_release:
                after_release()
        finally:
            for key in (["shift"] if shift else []) + (["ctrl"] if ctrl else []):
                self.xdotool("keyup", key, check=False)
        return shot

    def wait_drop_handled(self, timeout=10):
        """Waits until the drag source has seen its drag end: the program
        has returned from its drop handler (FLTK tells the source the drop
        is finished only then) or refused the drop. Whatever the drop was
        going to start, it has started by now. Not for a drop whose handler
        opened a box or a chooser: the source never hears of those ending
        (FLTK loses the drop while the box runs its own event loop)."""
        wait_for("the drag to end", lambda: "drag-end" in self.drag_events, timeout)

    def ask_to_close(self, win):
        xlib_calls.ask_to_close(self.display, int(win))

    # --- pictures ----------------------------------------------------------------
    def screenshot(self, name):
        path = os.path.join(self.artifacts, "%s-%s.png" % (self.name, name))
        subprocess.run(["import", "-window", "root", path], env=self.env(), check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return path

    def pixel(self, shot, x, y):
        with Image.open(shot) as img:
            r, g, b = img.convert("RGB").getpixel((x, y))
        return (r << 16) | (g << 8) | b

    def background_pixel(self, name):
        """Colour of the main window's own background, below the zones."""
        x, y, _, _ = self.main_geom
        return self.pixel(self.screenshot(name), x + 280, y + 292)


def temp_leftovers(root):
    """Temporary files a job may leave behind: archive parts, spools,
    restores, staging folders."""
    found = []
    for dirpath, dirs, files in os.walk(root):
        for f in files:
            # NAME.qkpartXXXXXX, NAME.qktmpXXXXXX, qkspoolXXXXXX
            if ".qkpart" in f or ".qktmp" in f or f.startswith("qkspool"):
                found.append(os.path.join(dirpath, f))
        # Expansion stages into a folder, and moves a replaced entry aside.
        found += [os.path.join(dirpath, d) for d in dirs
                  if d.startswith((".qkexpand-", ".qkreplace-"))]
    return found
