"""Runs tapcal.exe against the virtual instrument, as the demo and the
end-to-end tests do: a display (an Xvfb of our own unless told otherwise),
the virtual instrument, the Wine prefix with COM3 and the CAL file, and the
program in a Wine console window whose keys we send with xdotool.

Every process started here is stopped here, by its own id.
"""

import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
REGISTRY_KEY = r"HKLM\SOFTWARE\Tarvolen Corporation\Install Data\Opalview"
TARGET_DIR = r"C:\tapcal-instrument"

# Console keys: xdotool keysyms that reach the program as these characters
# (the asterisk is sent from the keypad: a shifted key loses its shift when
# sent to a window).
KEYSYMS = {"/": "slash", "*": "KP_Multiply", "ESC": "Escape", " ": "space",
           "\r": "Return"}
for _d in "0123456789":
    KEYSYMS[_d] = _d


class Failure(Exception):
    pass


def wait_until(predicate, timeout, interval=0.05, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    raise Failure("timed out after %.0f s waiting for %s" % (timeout, what))


class Xvfb:
    """An X server of our own on the first free display number from 90, with
    a window manager as on the workstation's desktop: Wine waits for one when
    a window goes away, and keys reach the window it activates."""

    def __init__(self):
        self.proc = None
        self.wm = None
        self.display = None

    def start(self):
        for n in range(90, 190):
            if os.path.exists("/tmp/.X%d-lock" % n) or os.path.exists("/tmp/.X11-unix/X%d" % n):
                continue
            proc = subprocess.Popen(["Xvfb", ":%d" % n, "-nolisten", "tcp", "-screen", "0",
                                     "1600x1200x24"], stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
            try:
                wait_until(lambda: os.path.exists("/tmp/.X11-unix/X%d" % n) or proc.poll() is not None,
                           10, what="Xvfb")
            except Failure:
                proc.kill()
                continue
            if proc.poll() is None:
                self.proc, self.display = proc, ":%d" % n
                self.wm = subprocess.Popen(["openbox"], env=dict(os.environ, DISPLAY=self.display),
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                time.sleep(0.5)
                return self.display
        raise Failure("no free display for Xvfb")

    def stop(self):
        for proc in (self.wm, self.proc):
            if proc and proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(5)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()


class Instrument:
    """tapcal-sim on free loopback ports."""

    def __init__(self, sim, args=(), state=None, workdir=None):
        self.sim = sim
        self.args = list(args)
        self.workdir = workdir or tempfile.mkdtemp(prefix="tapcal-sim.")
        self.ready_path = os.path.join(self.workdir, "ready.json")
        self.state_path = state or os.path.join(self.workdir, "state.json")
        self.log_path = os.path.join(self.workdir, "sim.log")
        self.proc = None
        self.ready = None

    def start(self):
        if not os.access(self.sim, os.X_OK):
            raise Failure("no tapcal-sim at %s" % self.sim)
        for p in (self.ready_path, self.state_path):
            if os.path.exists(p):
                os.remove(p)
        log = open(self.log_path, "w")
        self.proc = subprocess.Popen([self.sim, "--ready", self.ready_path, "--state",
                                      self.state_path, "--port-base", "0"] + self.args,
                                     stdout=log, stderr=subprocess.STDOUT)

        def is_ready():
            if self.proc.poll() is not None:
                raise Failure("tapcal-sim ended: " + open(self.log_path).read())
            return os.path.exists(self.ready_path) and os.path.getsize(self.ready_path) > 0

        wait_until(is_ready, 20, what="the virtual instrument")
        self.ready = json.load(open(self.ready_path))
        return self.ready

    def state(self):
        for _ in range(50):
            try:
                with open(self.state_path) as f:
                    return json.load(f)
            except (OSError, ValueError):
                time.sleep(0.05)
        raise Failure("cannot read the state file %s" % self.state_path)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class Prefix:
    """The Wine prefix the program runs in."""

    def __init__(self, path):
        self.path = path
        self.env = dict(os.environ)
        self.env.update({"WINEPREFIX": path, "WINEDEBUG": "-all",
                         "WINEDLLOVERRIDES": "mscoree,mshtml=", "WINEARCH": "win64"})

    def ready(self, display=None):
        """Makes the prefix once and starts a new wineserver session for it on
        this display. Wine ties a session's desktop to the display of its
        first program, so a session left from another run (another display,
        perhaps gone) is ended first."""
        if display:
            self.env["DISPLAY"] = display
        self.stop()
        subprocess.run(["bash", "-c", '. "$1"; tapcal_wine_prefix_ready',
                        "bash", os.path.join(ROOT, "cmake", "wine-env.sh")],
                       env=dict(self.env, TAPCAL_WINE_PREFIX=self.path), check=True)

    def wine(self, *args, check=True):
        return subprocess.run(["wine"] + list(args), env=self.env, check=check,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def unix_path(self, windows_path):
        assert windows_path[1:3] == ":\\"
        drive = windows_path[0].lower()
        rest = windows_path[3:].replace("\\", "/")
        return os.path.join(self.path, "dosdevices", drive + ":", rest)

    def map_com3(self, device):
        link = os.path.join(self.path, "dosdevices", "com3")
        if os.path.lexists(link):
            os.remove(link)
        if device:
            # Registry first: Wine may rebuild the links from it; the link
            # made last is the one in force.
            self.wine("reg", "add", r"HKLM\Software\Wine\Ports", "/v", "COM3", "/d", device, "/f", "/reg:64")
            if os.path.lexists(link):
                os.remove(link)
            os.symlink(device, link)

    def unmap_com3(self):
        """Takes the camera's port away. The registry value goes first: Wine
        makes a missing link again from it."""
        self.wine("reg", "delete", r"HKLM\Software\Wine\Ports", "/v", "COM3", "/f", "/reg:64", check=False)
        link = os.path.join(self.path, "dosdevices", "com3")
        if os.path.lexists(link):
            os.remove(link)

    def set_target_dir(self, value=TARGET_DIR):
        # With wine32 installed a plain "reg" writes the 32-bit view, which
        # the 64-bit program does not read: each view is written on purpose.
        for view in ("/reg:64", "/reg:32"):
            if value is None:
                self.wine("reg", "delete", REGISTRY_KEY, "/v", "TargetDir", "/f", view, check=False)
            else:
                self.wine("reg", "add", REGISTRY_KEY, "/v", "TargetDir", "/d", value, "/f", view)

    def write_cal_file(self, text, target_dir=TARGET_DIR):
        """Writes the workstation's CAL file (text None: removes it)."""
        cfg = os.path.join(self.unix_path(target_dir), "cfg")
        os.makedirs(cfg, exist_ok=True)
        path = os.path.join(cfg, socket.gethostname() + ".1")
        if text is None:
            if os.path.exists(path):
                os.remove(path)
        else:
            with open(path, "w") as f:
                f.write(text)
        return path

    def stop(self):
        subprocess.run(["wineserver", "-k"], env=self.env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)


class Program:
    """tapcal.exe in a Wine console window, its output redirected to a file."""

    def __init__(self, prefix, bin_dir, display, env=None, output=None):
        self.prefix = prefix
        self.bin_dir = bin_dir
        self.display = display
        self.output = output or os.path.join(tempfile.mkdtemp(prefix="tapcal-out."), "out.txt")
        self.env = dict(prefix.env)
        self.env["DISPLAY"] = display
        self.env.update(env or {})
        self.proc = None
        self.window = None
        self.started = None

    def start(self):
        out_dir = os.path.dirname(self.output)
        os.makedirs(out_dir, exist_ok=True)
        if os.path.exists(self.output):
            os.remove(self.output)
        # Wine's cmd does not take a quoted redirection target.
        if " " in self.output:
            raise Failure("the output path must not hold a blank: %s" % self.output)
        out_windows = "Z:" + self.output.replace("/", "\\")
        self.started = time.monotonic()
        self.proc = subprocess.Popen(["wineconsole", "cmd", "/c", "tapcal.exe > %s" % out_windows],
                                     cwd=self.bin_dir, env=self.env, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)

    def text(self):
        try:
            with open(self.output, "rb") as f:
                # Standard output is in text mode: each line ends in CR LF.
                return f.read().decode("latin-1").replace("\r\n", "\n")
        except OSError:
            return ""

    def running(self):
        return self.proc is not None and self.proc.poll() is None

    def wait_for(self, needle, timeout):
        def seen():
            if needle in self.text():
                return True
            if not self.running():
                raise Failure("the program ended before printing %r; it printed:\n%s"
                              % (needle, self.text()))
            return False

        wait_until(seen, timeout, interval=0.1, what=repr(needle))

    def xdotool(self, *args):
        return subprocess.run(["xdotool"] + list(args), env=self.env, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, text=True)

    def find_window(self, pattern, timeout=20):
        def found():
            r = self.xdotool("search", "--name", pattern)
            ids = r.stdout.split()
            return ids[0] if ids else None

        return wait_until(found, timeout, interval=0.2, what="window %r" % pattern)

    def console_window(self):
        if self.window is None:
            self.window = self.find_window(r"cmd\.exe|tapcal")
        return self.window

    def send(self, *keys):
        """Sends keys to the console window as they are, without activating
        it first: the live view of each pass opens over it without taking
        the keyboard, so the keys reach the program while the view is up."""
        window = self.console_window()
        for key in keys:
            self.xdotool("key", "--window", window, KEYSYMS.get(key, key))
            time.sleep(0.05)

    def press_until_exit(self, key=" ", timeout=20):
        """Presses a key until the program ends (a key that arrives while the
        console is still busy may be missed)."""
        deadline = time.monotonic() + timeout
        while self.running() and time.monotonic() < deadline:
            self.send(key)
            for _ in range(10):
                if not self.running():
                    break
                time.sleep(0.05)
        return self.wait(5)

    def close_message_box(self, timeout=60):
        box = self.find_window("^Error$", timeout)
        time.sleep(1)
        self.xdotool("windowactivate", box)
        time.sleep(0.3)
        self.xdotool("key", "--window", box, "Return")
        return box

    def wait(self, timeout):
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def screenshot(self, path, window="root"):
        subprocess.run(["import", "-display", self.display, "-window", window, path],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def stop(self):
        if self.running():
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def cal_file_for(mac):
    return "[Instrument]\nSERIAL = 0042\nMACADDRESS = %s\n" % mac


def pages_table(state):
    """Rows of the pages written: page, gains, vref codes, taps, difference %."""
    rows = []
    for page in sorted(state.get("pages", {}), key=int):
        p = state["pages"][page]
        a, b = p.get("tapA", 0.0), p.get("tapB", 0.0)
        diff = 100.0 * (b - a) / a if a else float("nan")
        rows.append((int(page), p.get("gainA"), p.get("gainB"), p.get("vrefA"), p.get("vrefB"),
                     a, b, diff))
    return rows


def format_pages(state):
    lines = ["page  gainA  gainB  vrefA  vrefB    tapA     tapB   B-A %"]
    for page, ga, gb, va, vb, a, b, diff in pages_table(state):
        lines.append("%4d  0x%03X  0x%03X  0x%03X  0x%03X  %7.3f  %7.3f  %+6.2f"
                     % (page, ga, gb, va, vb, a, b, diff))
    return "\n".join(lines)
