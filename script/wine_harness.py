"""Runs tapcal.exe against the virtual instrument, as the demo and the
end-to-end tests do: a display (an Xvfb of our own unless told otherwise),
the virtual instrument, the Wine prefix with COM3 and the CAL file, and the
program in a Wine console window whose keys we send with xdotool.

Every process started here is stopped here, by its own id.

Nothing ends without a trace: each run of the program keeps, beside its
transcript, Wine's error output (error channel on, fixme lines off) and the
program's exit status; the virtual instrument keeps its log in the same
folder. When the program ends early or the instrument fails, the Failure says
so with those files' last lines.
"""

import fcntl
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
REGISTRY_KEY = r"HKLM\SOFTWARE\Tarvolen Corporation\Install Data\Opalview"
TARGET_DIR = r"C:\tapcal-instrument"
# Wine's error channel stays on (unhandled exceptions with their address and
# module, a backtrace where Wine gives one); its fixme lines are noise here.
WINEDEBUG = "fixme-all"
# Names of the files kept beside a run's transcript.
WINE_ERRORS = "wine-errors.txt"
# Wine itself now and then cannot start a process: it fails to map the
# shared user data page at its fixed address, before any of the program has
# run. Such a start says nothing of the program.
WINE_START_FAILURE = "failed to map the shared user data"
EXIT_STATUS = "exit-status.txt"
SIM_LOG = "sim.log"
# The drive letter through which the program's transcript is written.
OUTPUT_DRIVE = "o"
# The window manager's configuration: it gives no new window the focus.
OPENBOX_CONFIG = os.path.join(ROOT, "script", "openbox-rc.xml")

# Console keys: xdotool keysyms that reach the program as these characters
# (the asterisk is sent from the keypad: a shifted key loses its shift when
# sent to a window).
KEYSYMS = {"/": "slash", "*": "KP_Multiply", "ESC": "Escape", " ": "space",
           "\r": "Return"}
for _d in "0123456789":
    KEYSYMS[_d] = _d


class Failure(Exception):
    pass


def refuse(who, message):
    """Ends a companion with one line and exit status 2, as a command-line
    error ends it: before anything is built or started."""
    print("%s: %s" % (who, message), file=sys.stderr)
    raise SystemExit(2)


def writable_folder(path, who):
    """The folder, made if need be, once a file can be written in it: a
    companion checks its folders before it starts anything, so that it
    cannot fail on them half-way with a display and an instrument up."""
    path = os.path.abspath(path)
    try:
        os.makedirs(path, exist_ok=True)
        tempfile.TemporaryFile(dir=path).close()
    except OSError as e:
        refuse(who, "cannot make or write the folder %s: %s" % (path, e.strerror or e))
    return path


def needed_file(path, who, what, executable=False):
    """The file's absolute path once it is there (and runs, if executable)."""
    path = os.path.abspath(path)
    if not os.path.isfile(path) or (executable and not os.access(path, os.X_OK)):
        refuse(who, "no %s at %s" % (what, path))
    return path


def tail(path, lines=15):
    """The last lines of a file, or "" when it cannot be read."""
    try:
        with open(path, "rb") as f:
            text = f.read().decode("latin-1").replace("\r\n", "\n")
    except OSError:
        return ""
    return "\n".join(text.rstrip("\n").split("\n")[-lines:]) if text.strip() else ""


def indent(text, by="    "):
    return "\n".join(by + line for line in text.split("\n"))


def wait_until(predicate, timeout, interval=0.05, what="condition"):
    """The first true value of predicate(), asked every interval seconds;
    a Failure naming what was awaited once timeout seconds have gone. what
    may be a function, asked at the time-out: the message then says how
    things stood when the wait gave up, not when it began."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    raise Failure("timed out after %.0f s waiting for %s"
                  % (timeout, what() if callable(what) else what))


class Xvfb:
    """An X server of our own on a free display number, with a window
    manager as on the workstation's desktop: Wine waits for one when a
    window goes away. The window manager gives no new window the focus
    (OPENBOX_CONFIG), as Windows gives none to a window shown without
    activation; a click focuses and raises a window."""

    def __init__(self):
        self.proc = None
        self.wm = None
        self.display = None

    def start(self):
        # Xvfb picks a free display number itself and tells it through a
        # pipe once it listens: runs started side by side never race for one.
        read_end, write_end = os.pipe()
        proc = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp",
                                 "-screen", "0", "1600x1200x24"], pass_fds=(write_end,),
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        number = b""
        deadline = time.monotonic() + 20
        os.set_blocking(read_end, False)
        while not number.endswith(b"\n") and time.monotonic() < deadline:
            try:
                chunk = os.read(read_end, 16)
            except BlockingIOError:
                chunk = None
            if chunk == b"" or proc.poll() is not None:
                break
            if chunk:
                number += chunk
            else:
                time.sleep(0.02)
        os.close(read_end)
        if not number.strip().isdigit():
            if proc.poll() is None:
                proc.kill()
            proc.wait()
            raise Failure("Xvfb did not start")
        self.proc, self.display = proc, ":" + number.decode().strip()
        self._start_window_manager()
        return self.display

    def _start_window_manager(self):
        """Starts openbox and waits until it manages the screen (it names its
        check window on the root window then), so that the program's first
        window is managed however slowly the manager started. An openbox
        that ends as it starts (seen once among six started at once on a
        loaded machine, exit status 1) is started again, twice at most; its
        output goes into the failure."""
        def managing():
            if self.wm.poll() is not None:
                return "ended"
            r = subprocess.run(["xprop", "-display", self.display, "-root",
                                "_NET_SUPPORTING_WM_CHECK"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            return r.returncode == 0 and "window id" in r.stdout

        for _ in range(3):
            with tempfile.TemporaryFile() as log:
                self.wm = subprocess.Popen(["openbox", "--config-file", OPENBOX_CONFIG],
                                           env=dict(os.environ, DISPLAY=self.display),
                                           stdout=log, stderr=subprocess.STDOUT)
                try:
                    outcome = wait_until(managing, 20, interval=0.05, what="the window manager")
                except Failure:
                    self.stop()
                    raise
                if outcome is True:
                    return
                log.seek(0)
                output = log.read().decode("latin-1").strip()
        status = self.wm.returncode
        self.stop()
        raise Failure("the window manager ended three times as it started (exit status %s): %s"
                      % (status, output or "(no output)"))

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
    """tapcal-sim on free loopback ports. Its log (standard output and
    error, where a sanitizer report lands) is kept in its folder."""

    # What a sanitizer or the C++ runtime writes when it ends the process.
    REPORT = re.compile(r"ERROR: (Address|Leak|Thread|UndefinedBehavior)Sanitizer|"
                        r"runtime error:|terminate called|Assertion .* failed")

    def __init__(self, sim, args=(), state=None, workdir=None):
        self.sim = sim
        self.args = list(args)
        self.workdir = workdir or tempfile.mkdtemp(prefix="tapcal-sim.")
        os.makedirs(self.workdir, exist_ok=True)
        self.ready_path = os.path.join(self.workdir, "ready.json")
        self.state_path = state or os.path.join(self.workdir, "state.json")
        self.log_path = os.path.join(self.workdir, SIM_LOG)
        self.proc = None
        self.ready = None
        self.stopped_by_us = False
        self.exit_status = None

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
        log.close()

        def is_ready():
            if self.proc.poll() is not None:
                raise Failure("tapcal-sim ended (exit status %s): %s"
                              % (self.proc.returncode, open(self.log_path).read()))
            return os.path.exists(self.ready_path) and os.path.getsize(self.ready_path) > 0

        wait_until(is_ready, 20, what="the virtual instrument")
        with open(self.ready_path) as f:
            self.ready = json.load(f)
        return self.ready

    def failure(self):
        """What went wrong with the virtual instrument itself, or None: it
        ended before we stopped it, it ended with a status other than 0 when
        we did, or its log holds a sanitizer's or the runtime's report."""
        problems = []
        if self.proc is not None and self.proc.poll() is not None:
            status = self.proc.returncode
            if not self.stopped_by_us:
                problems.append("the virtual instrument ended by itself (exit status %s)" % status)
            elif status != 0:
                problems.append("the virtual instrument ended with exit status %s when stopped"
                                % status)
        log = tail(self.log_path, 10 ** 6)
        match = self.REPORT.search(log)
        if match:
            start = log.rfind("\n", 0, match.start()) + 1
            report = log[start:].split("\n")[:25]
            problems.append("the virtual instrument's log holds a report:\n"
                            + indent("\n".join(report)))
        if not problems:
            return None
        return "; ".join(problems) + "\n  (its log: %s)" % self.log_path

    def state(self):
        """The state the instrument left behind. It rewrites its state file
        up to 50 ms after each change, so while it runs the file may lack the
        last command even once the program has had its answer: the file is
        read only once the instrument has ended (when stopped, it writes the
        file once more first)."""
        if self.proc is None or self.proc.poll() is None:
            raise RuntimeError("the state file is read only once the virtual instrument has "
                               "ended: use final_state()")
        try:
            with open(self.state_path) as f:
                return json.load(f)
        except (OSError, ValueError) as e:
            raise Failure("cannot read the state file %s: %s" % (self.state_path, e))

    def current_state(self):
        """The state as it stands while the instrument runs. The file is
        written whole (a new file renamed over the old), so what is read is
        complete, if perhaps a moment old: callers wait until it shows what
        they look for. {} while there is none yet."""
        try:
            with open(self.state_path) as f:
                return json.load(f)
        except (OSError, ValueError):
            return {}

    def final_state(self):
        """Stops the instrument and reads the state it wrote last."""
        self.stop()
        return self.state()

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.stopped_by_us = True
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc:
            self.exit_status = self.proc.returncode


def remove_server_folder(prefix, env):
    """Removes the folder of a prefix's wineserver sessions (their socket and
    lock) once its server has ended. Debian's Wine makes it in the temporary
    folder and writes its name into the prefix's file "wineserver"; it
    outlives the server."""
    try:
        with open(os.path.join(prefix, "wineserver")) as f:
            name = f.read().strip()
    except OSError:
        return
    if re.fullmatch(r"wine-\w+", name):
        shutil.rmtree(os.path.join(env.get("TMPDIR") or tempfile.gettempdir(), name),
                      ignore_errors=True)


class Prefix:
    """The Wine prefix the program runs in. With a template, the prefix is
    a copy of it of its own (made once, copied in a second), so that runs
    side by side share no registry, COM3 or wineserver."""

    def __init__(self, path, template=None):
        self.path = path
        self.template = template
        self.env = dict(os.environ)
        self.env.update({"WINEPREFIX": path, "WINEDEBUG": WINEDEBUG,
                         "WINEDLLOVERRIDES": "mscoree,mshtml=", "WINEARCH": "win64"})

    def _make_ready(self, path, env, start=True):
        """The prefix made (a copy of the build trees' base, cmake/wine-env.sh)
        and, with start, its persistent wineserver started."""
        step = "ready" if start else "made"
        subprocess.run(["bash", "-c", '. "$1"; tapcal_wine_prefix_' + step,
                        "bash", os.path.join(ROOT, "cmake", "wine-env.sh")],
                       env=dict(env, TAPCAL_WINE_PREFIX=path, WINEPREFIX=path), check=True)

    def _quiet_crashes(self, env):
        """A program that crashes ends with Wine's backtrace (on its standard
        output) instead of waiting behind a crash dialog that nobody sees."""
        subprocess.run(["wine", "reg", "add", r"HKCU\Software\Wine\WineDbg", "/v",
                        "ShowCrashDialog", "/t", "REG_DWORD", "/d", "0", "/f"], env=env,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)

    def _copy_template(self):
        """Makes the template once (under a lock, for parallel runs; made
        anew with the base when Wine changes) and copies it: the system files
        that Wine only reads are hard links, the registry and everything
        else are copies (cmake/wine-env.sh, tapcal_wine_prefix_copy)."""
        template = self.template
        os.makedirs(os.path.dirname(template), exist_ok=True)
        with open(template + ".copy-lock", "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            marker = os.path.join(template, ".tapcal-template")
            env = dict(self.env, WINEPREFIX=template, DISPLAY="")
            # A template of another Wine is made anew, without the marker.
            self._make_ready(template, env, start=False)
            if not os.path.exists(marker):
                self._quiet_crashes(env)
                open(os.path.join(template, ".tapcal-quiet-crashes"), "w").close()
                subprocess.run(["wineserver", "-k"], env=env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
                subprocess.run(["wineserver", "-w"], env=env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
                remove_server_folder(template, env)
                open(marker, "w").close()
            fcntl.flock(lock, fcntl.LOCK_SH)
            subprocess.run(["bash", "-c", '. "$1"; tapcal_wine_prefix_copy "$2" "$3"', "bash",
                            os.path.join(ROOT, "cmake", "wine-env.sh"), template, self.path],
                           env=self.env, check=True)

    def ready(self, display=None):
        """Makes the prefix once and starts a new wineserver session for it on
        this display. Wine ties a session's desktop to the display of its
        first program, so a session left from another run (another display,
        perhaps gone) is ended first."""
        if display:
            self.env["DISPLAY"] = display
        self.stop()
        if self.template:
            self._copy_template()
        self._make_ready(self.path, self.env)
        marker = os.path.join(self.path, ".tapcal-quiet-crashes")
        if not os.path.exists(marker):
            self._quiet_crashes(self.env)
            open(marker, "w").close()

    def remove(self):
        """Ends the prefix's wineserver and deletes the prefix, and the
        folder of its server sessions."""
        self.stop()
        subprocess.run(["wineserver", "-w"], env=self.env, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        remove_server_folder(self.path, self.env)
        shutil.rmtree(self.path, ignore_errors=True)
        if os.path.exists(self.path + ".lock"):  # cmake/wine-env.sh's, beside the prefix
            os.remove(self.path + ".lock")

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
            self.wine("reg", "add", r"HKLM\Software\Wine\Ports", "/v", "COM3", "/d", device,
                      "/f", "/reg:64")
            if os.path.lexists(link):
                os.remove(link)
            os.symlink(device, link)

    def unmap_com3(self):
        """Takes the camera's port away. The registry value goes first: Wine
        makes a missing link again from it."""
        self.wine("reg", "delete", r"HKLM\Software\Wine\Ports", "/v", "COM3", "/f", "/reg:64",
                  check=False)
        link = os.path.join(self.path, "dosdevices", "com3")
        if os.path.lexists(link):
            os.remove(link)

    def set_target_dir(self, value=TARGET_DIR):
        """Sets (None: removes) "TargetDir" in both registry views: once
        wine32 is installed, a plain `wine reg` writes only the 32-bit view,
        which the 64-bit program does not see."""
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


def console_command(output, runs=None):
    """What the console window runs: tapcal.exe, or with a runs folder the
    run keeper tapcal-run.exe, which starts tapcal.exe and keeps the run in
    that folder; standard output into the file output either way. Both are
    Windows paths without blanks: Wine's cmd takes no quoted redirection
    target, nor passes a quoted argument on as it is."""
    for path in [output] + ([runs] if runs else []):
        if " " in path:
            raise Failure("the path must not hold a blank: %s" % path)
    program = "tapcal-run.exe %s" % runs if runs else "tapcal.exe"
    return "%s > %s" % (program, output)


class Program:
    """tapcal.exe in a Wine console window, its output redirected to a file
    (with runs, a folder, through the run keeper: console_command).
    Beside the transcript: Wine's error output (WINE_ERRORS) and, once the
    program has ended, its exit status (EXIT_STATUS)."""

    CLOSING = "Application Terminating, press any key..."

    def __init__(self, prefix, bin_dir, display, env=None, output=None, runs=None):
        self.runs = runs
        self.prefix = prefix
        self.bin_dir = bin_dir
        self.display = display
        self.output = output or os.path.join(tempfile.mkdtemp(prefix="tapcal-out."), "out.txt")
        self.folder = os.path.dirname(self.output)
        self.errors_path = os.path.join(self.folder, WINE_ERRORS)
        self.status_path = os.path.join(self.folder, EXIT_STATUS)
        self.env = dict(prefix.env)
        self.env["DISPLAY"] = display
        self.env.update(env or {})
        self.proc = None
        self.window = None
        self.started = None
        self.console_checked = 0.0
        self.started_again = False

    def start(self):
        os.makedirs(self.folder, exist_ok=True)
        for path in (self.output, self.errors_path, self.status_path):
            if os.path.exists(path):
                os.remove(path)
        # Wine's cmd takes no quoted redirection target, so the transcript's
        # folder, whatever its name, is reached through a drive of its own
        # in the prefix: the target holds no blank.
        out_windows = "%s:\\%s" % (OUTPUT_DRIVE.upper(), os.path.basename(self.output))
        if " " in out_windows:
            raise Failure("the transcript's name must not hold a blank: %s" % self.output)
        drive = self._output_drive()
        if os.path.lexists(drive):
            os.remove(drive)
        os.symlink(os.path.abspath(self.folder), drive)
        runs = self.windows_path(self.runs) if self.runs else None
        command = console_command(out_windows, runs)
        self.started = time.monotonic()
        errors = open(self.errors_path, "wb")
        self.proc = subprocess.Popen(["wineconsole", "cmd", "/c", command],
                                     cwd=self.bin_dir, env=self.env, stdout=subprocess.DEVNULL,
                                     stderr=errors)
        errors.close()

    def _output_drive(self):
        return os.path.join(self.prefix.path, "dosdevices", OUTPUT_DRIVE + ":")

    def windows_path(self, path):
        """path as the program sees it: through the transcript's drive when
        it lies in the transcript's folder, else through Z:."""
        path = os.path.abspath(path)
        folder = os.path.abspath(self.folder)
        if path == folder or path.startswith(folder + os.sep):
            inside = os.path.relpath(path, folder)
            inside = "" if inside == "." else inside.replace("/", "\\")
            return "%s:\\%s" % (OUTPUT_DRIVE.upper(), inside)
        return "Z:" + path.replace("/", "\\")

    def text(self):
        try:
            with open(self.output, "rb") as f:
                # Standard output is in text mode: each line ends in CR LF.
                return f.read().decode("latin-1").replace("\r\n", "\n")
        except OSError:
            return ""

    def running(self):
        if self.proc is None:
            return False
        if self.proc.poll() is None or self._start_again():
            return True
        self._keep_status()
        return False

    def _start_again(self):
        """Starts the program once more when it ended before printing
        anything because Wine could not start a process (WINE_START_FAILURE
        in Wine's error output): none of it ran, so nothing reached the
        instrument. Once at most; true when it did."""
        if self.started_again or self.text() != "":
            return False
        try:
            with open(self.errors_path, errors="replace") as f:
                if WINE_START_FAILURE not in f.read():
                    return False
        except OSError:
            return False
        self.started_again = True
        self.window = None
        self.start()
        return True

    def _keep_status(self):
        """Writes the exit status beside the transcript, once. The console
        passes the program's own exit value on (an exception's code is cut
        to its low byte)."""
        if self.proc is None or self.proc.returncode is None or os.path.exists(self.status_path):
            return
        with open(self.status_path, "w") as f:
            f.write("%d\n" % self.proc.returncode)

    def exit_status(self):
        return self.proc.returncode if self.proc is not None else None

    def ended_early(self):
        """True once the program has ended without printing its closing prompt."""
        return not self.running() and self.proc is not None and self.CLOSING not in self.text()

    def report(self, what):
        """What happened, for a failure message: the exit status, the last
        lines of the transcript and of Wine's errors, and where they are."""
        lines = [what]
        if self.proc is not None and not self.running():
            lines[0] += " (exit status %s)" % self.exit_status()
        out = tail(self.output, 8)
        lines.append("  its last lines:\n" + (indent(out) if out else "    (none)"))
        errors = tail(self.errors_path, 15)
        lines.append("  Wine's last error lines:\n" + (indent(errors) if errors else "    (none)"))
        lines.append("  files kept in %s" % self.folder)
        return "\n".join(lines)

    def check_console(self):
        """Raises a Failure when the program's console window has gone while
        the program still runs (looked at no more than once a second)."""
        if self.window is None or time.monotonic() - self.console_checked < 1.0:
            return
        self.console_checked = time.monotonic()
        if not self.running():
            return
        if self.xdotool("getwindowname", self.window).returncode != 0:
            # The program goes with its console: give it a moment, so that
            # the report can name its exit status.
            self.wait(5)
            raise Failure(self.report("the program's console window went away"))

    def wait_for(self, needle, timeout):
        def seen():
            if needle in self.text():
                return True
            if not self.running():
                raise Failure(self.report("the program ended before printing %r" % needle))
            self.check_console()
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
        """Closes the message box (titled "Error") with Return. Wine makes
        the box the program's foreground window itself, so the key is sent to
        the box as it is, not through the window manager's focus: a key
        pressed in a box that the window manager focused went on to the
        console too (the box goes on the key's press, and the window focused
        next got the key as well), where it would answer the closing prompt.
        A key that reaches the box before it takes keys is lost, so the key
        goes again while the box is still shown (for 60 s at most)."""
        box = self.find_window("^Error$", timeout)

        def shown():
            visible = self.xdotool("search", "--onlyvisible", "--name", "^Error$").stdout
            return box in visible.split()

        wait_until(shown, 20, interval=0.1, what="the message box to show")
        time.sleep(0.5)
        deadline = time.monotonic() + 60
        while True:
            self.xdotool("key", "--window", box, "Return")
            try:
                wait_until(lambda: not shown(), 3, interval=0.1, what="the message box to close")
                return box
            except Failure:
                if time.monotonic() > deadline:
                    raise Failure(self.report("the message box did not close"))

    def wait(self, timeout):
        deadline = time.monotonic() + timeout
        while True:
            try:
                self.proc.wait(max(0.0, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                return None
            if not self._start_again():
                break
        self._keep_status()
        return self.proc.returncode

    def stacking(self):
        """The windows the window manager manages, from the bottom of its
        stack to the top (xdotool's decimal ids)."""
        r = subprocess.run(["xprop", "-root", "-notype", "_NET_CLIENT_LIST_STACKING"], env=self.env,
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        return [str(int(w, 16)) for w in re.findall(r"0x[0-9a-fA-F]+", r.stdout)]

    def above(self, window, other):
        """True when the window manager stacks window above other."""
        order = self.stacking()
        return window in order and other in order and order.index(window) > order.index(other)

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
            with open(self.status_path, "w") as f:
                f.write("%d (ended by the harness)\n" % self.proc.returncode)
        # The prefix may outlive the run (a prefix given, not a copy).
        if self.proc is not None and os.path.islink(self._output_drive()):
            os.remove(self._output_drive())


def cal_file_for(mac):
    return "[Instrument]\nSERIAL = 0042\nMACADDRESS = %s\n" % mac


# The light prompt's last words, after which the operator sets the light.
LIGHT_PROMPT = "Press 'ESC' to start."
# The operator's keys at the light prompt (half light, a little more, a
# little less) and the light levels they set.
OPERATOR_KEYS = ("5", "*", "*", "/")
OPERATOR_LEVELS = [32768, 32818, 32868, 32818]
# In place of a CAL file's text: the one that names the MAC of the
# instrument's bridge.
BRIDGE_CAL = "the bridge's CAL file"


def session_env(ready):
    """What the program's environment tells the stand-in libraries: where the
    virtual instrument's frame link and bridges listen."""
    return {"TAPCAL_FRAME_LINK": ready["frames"],
            "TAPCAL_CAN_SCAN": ",".join(b["endpoint"] for b in ready["bridges"])}


def install(prefix, ready, cal_text=BRIDGE_CAL, target_dir=TARGET_DIR, bridge=0, view=None):
    """The instrument software's installation as the workstation has it:
    "TargetDir" (in both registry views, or in the one named by view; None:
    removed) and the CAL file there (BRIDGE_CAL: the one that names the MAC
    of the instrument's bridge number `bridge`; None: removed). Returns the
    CAL file's path, or None without an installation directory."""
    if view is None:
        prefix.set_target_dir(target_dir)
    else:
        prefix.wine("reg", "add", REGISTRY_KEY, "/v", "TargetDir", "/d", target_dir, "/f", view)
    if target_dir is None:
        return None
    if cal_text == BRIDGE_CAL:
        cal_text = cal_file_for(ready["bridges"][bridge]["mac"])
    return prefix.write_cal_file(cal_text, target_dir)


def wire_session(prefix, ready, **installation):
    """Wires a prefix to a started instrument: COM3 is the virtual camera's
    line, the installation is there (install's arguments), and the program's
    environment, returned, names the frame link and the bridges."""
    prefix.map_com3(ready["serial"])
    install(prefix, ready, **installation)
    return session_env(ready)


def wait_for_levels(instrument, levels, timeout=30):
    """Waits until the light levels written so far are exactly `levels`."""
    def written():
        return light_levels(instrument.current_state())

    wait_until(lambda: written() == levels, timeout, interval=0.1,
               what=lambda: "light levels %s (written: %s)" % (levels, written()))


def operate(program, instrument, keys=OPERATOR_KEYS, levels=OPERATOR_LEVELS, timeout=60):
    """Plays the operator at the light prompt: sets the light with keys and
    presses ESC once the light source has taken their levels, so that the
    light the calibration starts from is the operator's. Without keys, ESC
    at once."""
    program.wait_for(LIGHT_PROMPT, 120)
    if keys:
        program.send(*keys)
        wait_for_levels(instrument, levels, timeout)
    program.send("ESC")


class Session:
    """What one run of the program needs, started in order and stopped again
    whatever happened: a display (an Xvfb of its own unless one is given),
    the virtual instrument with its log and state in the run's folder, a
    prefix wired to it (a copy of template, removed at the end, or the prefix
    given, left as it was found) and the program, ready to start, with its
    transcript in the folder (with runs, a folder, run through the run
    keeper, which keeps the run there)."""

    def __init__(self, sim, bin_dir, folder, sim_args=(), template=None, prefix=None,
                 state=None, env=None, display=None, output=None, runs=None):
        self.folder = folder
        self.runs = runs
        self.bin_dir = bin_dir
        self.xvfb = Xvfb()
        self.display = display
        self.instrument = Instrument(sim, sim_args, state=state, workdir=folder)
        self.prefix = Prefix(prefix or os.path.join(folder, "prefix"),
                             template=None if prefix else template)
        self.env = dict(env or {})
        self.output = output or os.path.join(folder, "out.txt")
        self.ready = None
        self.program = None

    def start(self, installed=True):
        """Starts the display and the instrument and wires the prefix (the
        installation too unless installed is False: then install() makes
        it). Returns the program, not yet started."""
        os.makedirs(self.folder, exist_ok=True)
        if not self.display:
            self.display = self.xvfb.start()
        self.ready = self.instrument.start()
        self.prefix.ready(self.display)
        self.prefix.map_com3(self.ready["serial"])
        if installed:
            self.install()
        env = session_env(self.ready)
        env.update(self.env)
        self.program = Program(self.prefix, self.bin_dir, self.display, env, output=self.output,
                               runs=self.runs)
        return self.program

    def install(self, **installation):
        return install(self.prefix, self.ready, **installation)

    def stop(self):
        if self.program:
            self.program.stop()
        self.instrument.stop()
        if self.prefix.template:
            self.prefix.remove()
        else:
            self.prefix.unmap_com3()
            self.prefix.set_target_dir(None)
            self.prefix.stop()
            # Its server has ended: the folder of its sessions goes too.
            subprocess.run(["wineserver", "-w"], env=self.prefix.env,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            remove_server_folder(self.prefix.path, self.prefix.env)
        self.xvfb.stop()

    def __enter__(self):
        return self

    def __exit__(self, exc_type, exc, tb):
        self.stop()
        return False


def light_levels(state):
    """The light levels written to the light source, in order (the level 0
    that each pass starts with changes nothing and is not logged)."""
    return [int(m.group(1)) for e in state.get("log", [])
            for m in [re.match(r"sdo 61 2001/0 = (\d+)$", e)] if m]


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
