#!/usr/bin/env python3
"""serial_peer.py -- program [args...]

Plays the far end of COM3 for a Windows program run under Wine: opens a
pseudo-terminal, makes a Wine prefix of its own for the run (a copy of the
build tree's e2e-prefix-template), points its COM3 at the pty's slave side,
runs the program there and exits with the program's exit value; the prefix
goes with the run.

The prefix is fresh because a Wine session started while the registry maps
COM3 keeps that device for COM3 whenever the dosdevices link names nothing:
in a prefix used before (a second run of the suite), "MAP /nonexistent"
still opened the device that an earlier test had mapped.

The program steers the peer over a loopback TCP connection whose address is
in the environment variable TAPCAL_SERIAL_PEER ("127.0.0.1:port"). One
command per line, one answer line per command; bytes travel as hex:

  RESET               forget received bytes, answer nothing, read again,
                      drop input the program has not read, COM3 back to the pty
  SETTINGS            the line settings the program set, e.g.
                      "ispeed=9600 ospeed=9600 csize=8 parenb=0 ..."
  TAKE n ms           up to n received bytes, waiting up to ms for them
  QUIET ms            every received byte, once none came for ms
  SEND hex [ms]       send bytes to the program, after ms (default 0); answers
                      at once
  ANSWER [hex]        from now on send hex after every carriage return
                      received (no hex: stop answering)
  HOLD / RESUME       stop / start reading the line, so that writes back up
  DISCARD             throw away what the line holds for the peer, unread
  MAP [path]          point COM3 at path (no path: back at the pty)
Answers: "OK", "DATA <hex>" (possibly empty), "ERR <text>".
"""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import termios
import threading
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "script"))
import wine_harness  # noqa: E402


class Peer:
    def __init__(self):
        self.master, self.slave = os.openpty()
        self.slave_name = os.ttyname(self.slave)
        self.cond = threading.Condition()
        self.received = bytearray()
        self.last_arrival = time.monotonic()
        self.answer = None
        self.reading = True
        self.write_lock = threading.Lock()
        self.prefix = None

    # The line -------------------------------------------------------------
    def reader(self):
        import select
        while True:
            with self.cond:
                while not self.reading:
                    self.cond.wait()
            ready, _, _ = select.select([self.master], [], [], 0.05)
            if not ready:
                continue
            with self.cond:
                if not self.reading:
                    continue
            try:
                data = os.read(self.master, 4096)
            except OSError:
                time.sleep(0.01)
                continue
            reply = b""
            with self.cond:
                self.received += data
                self.last_arrival = time.monotonic()
                if self.answer is not None:
                    reply = self.answer * data.count(b"\r")
                self.cond.notify_all()
            if reply:
                self.write(reply)

    def write(self, data):
        with self.write_lock:
            os.write(self.master, data)

    def send_later(self, data, delay):
        def run():
            time.sleep(delay)
            self.write(data)
        threading.Thread(target=run, daemon=True).start()

    # COM3 -----------------------------------------------------------------
    def map_com3(self, path):
        link = os.path.join(self.prefix, "dosdevices", "com3")
        tmp = link + ".new"
        if os.path.lexists(tmp):
            os.unlink(tmp)
        os.symlink(path, tmp)
        os.replace(tmp, link)

    def settings(self):
        iflag, oflag, cflag, lflag, ispeed, ospeed, _ = termios.tcgetattr(self.slave)
        speeds = {getattr(termios, n): n[1:] for n in dir(termios)
                  if n.startswith("B") and n[1:].isdigit()}
        sizes = {termios.CS5: 5, termios.CS6: 6, termios.CS7: 7, termios.CS8: 8}
        fields = [
            ("ispeed", speeds.get(ispeed, "?")),
            ("ospeed", speeds.get(ospeed, "?")),
            ("csize", sizes[cflag & termios.CSIZE]),
            ("parenb", int(bool(cflag & termios.PARENB))),
            ("cstopb", int(bool(cflag & termios.CSTOPB))),
            ("crtscts", int(bool(cflag & termios.CRTSCTS))),
            ("icanon", int(bool(lflag & termios.ICANON))),
            ("echo", int(bool(lflag & termios.ECHO))),
            ("isig", int(bool(lflag & termios.ISIG))),
            ("iexten", int(bool(lflag & termios.IEXTEN))),
            ("opost", int(bool(oflag & termios.OPOST))),
            ("icrnl", int(bool(iflag & termios.ICRNL))),
            ("inlcr", int(bool(iflag & termios.INLCR))),
            ("igncr", int(bool(iflag & termios.IGNCR))),
            ("istrip", int(bool(iflag & termios.ISTRIP))),
            ("ixon", int(bool(iflag & termios.IXON))),
            ("ixoff", int(bool(iflag & termios.IXOFF))),
        ]
        return " ".join("%s=%s" % f for f in fields)

    # Control --------------------------------------------------------------
    def command(self, line):
        words = line.split()
        if not words:
            return "ERR empty"
        op, args = words[0], words[1:]
        if op == "RESET":
            with self.cond:
                self.received.clear()
                self.answer = None
                self.reading = True
                self.cond.notify_all()
            termios.tcflush(self.slave, termios.TCIFLUSH)
            # An XOFF of an earlier test must not keep the line stopped.
            termios.tcflow(self.slave, termios.TCOON)
            self.map_com3(self.slave_name)
            return "OK"
        if op == "SETTINGS":
            return self.settings()
        if op == "TAKE":
            n, wait = int(args[0]), int(args[1]) / 1000.0
            deadline = time.monotonic() + wait
            with self.cond:
                while len(self.received) < n and time.monotonic() < deadline:
                    self.cond.wait(deadline - time.monotonic())
                data = bytes(self.received[:n])
                del self.received[:n]
            return "DATA " + data.hex()
        if op == "QUIET":
            quiet = int(args[0]) / 1000.0
            with self.cond:
                while time.monotonic() - self.last_arrival < quiet:
                    self.cond.wait(quiet)
                data = bytes(self.received)
                self.received.clear()
            return "DATA " + data.hex()
        if op == "SEND":
            data = bytes.fromhex(args[0])
            delay = int(args[1]) / 1000.0 if len(args) > 1 else 0.0
            if delay > 0:
                self.send_later(data, delay)
            else:
                self.write(data)
            return "OK"
        if op == "ANSWER":
            with self.cond:
                self.answer = bytes.fromhex(args[0]) if args else None
            return "OK"
        if op in ("HOLD", "RESUME"):
            with self.cond:
                self.reading = op == "RESUME"
                self.last_arrival = time.monotonic()
                self.cond.notify_all()
            return "OK"
        if op == "DISCARD":
            termios.tcflush(self.slave, termios.TCOFLUSH)
            termios.tcflush(self.master, termios.TCIFLUSH)
            with self.cond:
                self.received.clear()
            return "OK"
        if op == "MAP":
            self.map_com3(args[0] if args else self.slave_name)
            return "OK"
        return "ERR unknown command " + op

    def serve(self, conn):
        with conn:
            buf = b""
            while True:
                chunk = conn.recv(4096)
                if not chunk:
                    return
                buf += chunk
                while b"\n" in buf:
                    line, buf = buf.split(b"\n", 1)
                    try:
                        answer = self.command(line.decode().strip())
                    except Exception as e:  # a bad command must not kill the peer
                        answer = "ERR %s" % e
                    conn.sendall(answer.encode() + b"\n")

    def listen(self, server):
        while True:
            conn, _ = server.accept()
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()


def main():
    args = sys.argv[1:]
    if args and args[0] == "--":
        args = args[1:]
    if not args:
        print(__doc__, file=sys.stderr)
        return 2
    peer = Peer()
    tree = build_tree()
    folder = tempfile.mkdtemp(prefix="serial-peer.", dir=tree)
    prefix = wine_harness.Prefix(os.path.join(folder, "prefix"),
                                 template=os.path.join(tree, "e2e-prefix-template"))
    try:
        prefix.ready()
        prefix.map_com3(peer.slave_name)
        peer.prefix = prefix.path

        server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        server.bind(("127.0.0.1", 0))
        server.listen(4)
        threading.Thread(target=peer.reader, daemon=True).start()
        threading.Thread(target=peer.listen, args=(server,), daemon=True).start()

        env = dict(os.environ)
        env["TAPCAL_SERIAL_PEER"] = "127.0.0.1:%d" % server.getsockname()[1]
        env["TAPCAL_WINE_PREFIX"] = prefix.path
        return subprocess.call(args, env=env)
    finally:
        prefix.remove()
        shutil.rmtree(folder, ignore_errors=True)


def build_tree():
    """The build tree that holds the current directory (CTest runs each
    test inside it), as cmake/wine-env.sh finds it."""
    d = os.getcwd()
    while d != "/":
        if os.path.exists(os.path.join(d, "CMakeCache.txt")):
            return d
        d = os.path.dirname(d)
    return os.path.join(ROOT, "build", "windows")


if __name__ == "__main__":
    sys.exit(main())
