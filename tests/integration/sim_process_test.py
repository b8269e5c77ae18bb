#!/usr/bin/env python3
"""tapcal-sim as a whole process: ready and state files, the camera line, the
bridges, the frame link, the faults, the signals and the option errors.
Usage: sim_process_test.py PATH-TO-tapcal-sim"""
import json
import os
import random
import select
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import tty
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "script"))
import wine_harness  # noqa: E402

SIM = None


def wait_for(predicate, timeout=10.0, step=0.02):
    """The harness's wait, with None for a time-out: the tests assert on
    what came, and say what they found instead."""
    try:
        return wine_harness.wait_until(predicate, timeout, interval=step)
    except wine_harness.Failure:
        return None


class Instrument:
    def __init__(self, *args):
        self.dir = tempfile.TemporaryDirectory(prefix="sim-process-test.")
        self.ready_path = os.path.join(self.dir.name, "ready.json")
        self.state_path = os.path.join(self.dir.name, "state.json")
        self.proc = subprocess.Popen(
            [SIM, "--ready", self.ready_path, "--state", self.state_path] + list(args),
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.fd = None
        self.sock = None
        wait_for(lambda: os.path.exists(self.ready_path) or self.proc.poll() is not None)
        if not os.path.exists(self.ready_path):
            _, err = self.stop()
            raise AssertionError("no ready file: %r" % err)
        with open(self.ready_path) as f:
            self.ready = json.load(f)

    def state(self):
        with open(self.state_path) as f:
            return json.load(f)

    def line(self):
        if self.fd is None:
            self.fd = os.open(self.ready["serial"], os.O_RDWR | os.O_NOCTTY)
            tty.setraw(self.fd)
        return self.fd

    def command(self, text, count=3, timeout=2.0):
        fd = self.line()
        for c in text.encode():
            os.write(fd, bytes([c]))
        return self.read(count, timeout)

    def read(self, count, timeout):
        out = b""
        fd = self.line()
        while len(out) < count:
            r, _, _ = select.select([fd], [], [], timeout)
            if not r:
                break
            out += os.read(fd, 1)
        return out

    def bridge(self, k=0):
        host, port = self.ready["bridges"][k]["endpoint"].split(":")
        return host, int(port)

    def stop(self, sig=signal.SIGTERM):
        """Ends the process (once) and returns its output; the sanitisers'
        reports land on its standard error."""
        if self.proc.returncode is not None:
            return self.output
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None
        if self.sock is not None:
            self.sock.close()
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            out, err = self.proc.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            out, err = self.proc.communicate()
        self.output = (out, err)
        return self.output


# --- bridge messages and SDO over CAN-ETH ---

def bridge_message(kind, nonce, mac=b""):
    return b"TVBRIDGE" + bytes([1, kind]) + struct.pack("<I", nonce) + mac


def can_eth(frames):
    out = b"ISO11898" + bytes([1, len(frames)])
    for ident, data in frames:
        out += struct.pack("<I", ident) + bytes([len(data)]) + data.ljust(8, b"\0") + b"\0\0"
    return out


def parse_can_eth(datagram):
    assert datagram[:8] == b"ISO11898", datagram
    count = datagram[9]
    frames = []
    for i in range(count):
        f = datagram[10 + 15 * i: 25 + 15 * i]
        ident = struct.unpack("<I", f[:4])[0]
        frames.append((ident, f[5:5 + f[4]]))
    return frames


class CanClient:
    def __init__(self, endpoint, mac):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(1.0)
        self.endpoint = endpoint
        self.mac = mac

    def connect(self):
        self.sock.sendto(bridge_message(0x02, 77, self.mac), self.endpoint)
        reply = self.sock.recv(100)
        return reply[9] == 0x82 and reply[-1] == 0

    def sdo(self, node, payload):
        self.sock.sendto(can_eth([(0x600 + node, payload)]), self.endpoint)
        for ident, data in parse_can_eth(self.sock.recv(1000)):
            if ident == 0x580 + node:
                return data
        return None

    def write(self, node, index, sub, value_bytes):
        command = {1: 0x2F, 2: 0x2B, 4: 0x23}[len(value_bytes)]
        return self.sdo(node, bytes([command]) + struct.pack("<HB", index, sub) +
                        value_bytes.ljust(4, b"\0"))

    def close(self):
        self.sock.close()


def parse_mac(text):
    return bytes(int(x, 16) for x in text.split("-"))


# --- frames ---

class FrameReader:
    """Room for several frames in its receive buffer, as the grabber's
    stand-in has: the link drops the frames a reader's socket cannot take at
    once, and this reader, slow under load, must not miss frames for that."""

    def __init__(self, endpoint):
        host, port = endpoint.split(":")
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        self.sock.settimeout(2.0)
        self.sock.connect((host, int(port)))

    def exact(self, n):
        out = b""
        while len(out) < n:
            chunk = self.sock.recv(n - len(out))
            if not chunk:
                raise EOFError
            out += chunk
        return out

    def frame(self):
        header = self.exact(32)
        assert header[:4] == b"TCFL"
        width, height, depth, seq, size = struct.unpack("<5I", header[8:28])
        return width, height, depth, seq, self.exact(size)

    def close(self):
        self.sock.close()


def window_mean(width, height, depth, pixels):
    c, r = width // 2, height // 2
    total = 0
    for row in range(r, r + 10):
        for col in range(c - 10, c):
            i = row * width + col
            total += pixels[i] if depth == 8 else (pixels[2 * i] | pixels[2 * i + 1] << 8) / 4
    return total / 100.0


class ProcessTest(unittest.TestCase):
    def start(self, *args):
        sim = Instrument(*args)
        self.addCleanup(self.finish, sim)
        return sim

    def finish(self, sim):
        _, err = sim.stop()
        sim.dir.cleanup()
        self.assertEqual(sim.proc.returncode, 0, err.decode(errors="replace"))
        self.assertNotIn(b"Sanitizer", err)

    def test_ready_file_names_every_endpoint(self):
        sim = self.start("--port-base", "0", "--bridges", "3", "--mac", "02-00-00-00-00-10")
        r = sim.ready
        self.assertEqual(sorted(r), ["bridges", "frames", "serial"])
        self.assertTrue(r["serial"].startswith("/dev/pts/"))
        self.assertTrue(os.path.exists(r["serial"]))
        self.assertTrue(r["frames"].startswith("127.0.0.1:"))
        self.assertEqual([b["mac"] for b in r["bridges"]],
                         ["02-00-00-00-00-10", "02-00-00-00-00-11", "02-00-00-00-00-12"])
        ports = {int(b["endpoint"].split(":")[1]) for b in r["bridges"]}
        self.assertEqual(len(ports), 3)
        for b in r["bridges"]:
            self.assertTrue(b["endpoint"].startswith("127.0.0.1:"))

    def test_port_base_places_bridges_and_frames(self):
        base = random.randrange(20000, 60000)
        sim = self.start("--port-base", str(base), "--bridges", "2")
        self.assertEqual([b["endpoint"] for b in sim.ready["bridges"]],
                         ["127.0.0.1:%d" % base, "127.0.0.1:%d" % (base + 1)])
        self.assertEqual(sim.ready["frames"], "127.0.0.1:%d" % (base + 100))

    def test_commands_registers_pages_and_log_reach_the_state_file(self):
        sim = self.start("--port-base", "0")
        for c in [":SMDA\r", ":SMB=4\r", ":DDP=1\r", ":ADS=0F0\r", ":MGA=045\r", ":VRA=008\r"]:
            self.assertEqual(sim.command(c), b"o\r\n", c)
        self.assertEqual(sim.command(":VRA=XYZ\r"), b"e\r\n")
        self.assertEqual(sim.command(":WRPG2\r"), b"o\r\n")
        want = [":SMDA", ":SMB=4", ":DDP=1", ":ADS=0F0", ":MGA=045", ":VRA=008", ":VRA=XYZ",
                ":WRPG2"]
        state = wait_for(lambda: (lambda s: s if s["log"] == want else None)(sim.state()))
        self.assertIsNotNone(state, sim.state())
        self.assertEqual(state["registers"], {"binning": 4, "depth": 10, "activeLines": 240,
                                              "gainA": 0x45, "gainB": 0x42, "vrefA": 8,
                                              "vrefB": 0})
        page = state["pages"]["2"]
        self.assertEqual(page["gainA"], 0x45)
        self.assertEqual(page["activeLines"], 240)
        self.assertAlmostEqual(page["tapA"], 0.4 + 0.35 * 8, places=3)  # light off: dark
        self.assertAlmostEqual(page["tapB"], 0.4, places=3)
        self.assertEqual(sorted(state["pages"]), ["2"])

    def test_light_over_the_bridge_shows_in_frames_and_state(self):
        sim = self.start("--port-base", "0")
        mac = parse_mac(sim.ready["bridges"][0]["mac"])
        can = CanClient(sim.bridge(), mac)
        self.addCleanup(can.close)
        self.assertTrue(can.connect())
        frames = FrameReader(sim.ready["frames"])
        self.addCleanup(frames.close)
        w, h, d, _, px = frames.frame()
        self.assertEqual((w, h, d, len(px)), (640, 480, 8, 640 * 480))
        self.assertLess(window_mean(w, h, d, px), 3.0)
        self.assertEqual(can.write(61, 0x2000, 0, b"\x01")[0], 0x60)
        self.assertEqual(can.write(61, 0x2001, 0, struct.pack("<H", 45150))[0], 0x60)
        self.assertEqual(can.write(127, 0x2030, 0, struct.pack("<f", 198.0))[0], 0x60)
        self.assertEqual(can.write(127, 0x2010, 2, struct.pack("<H", 526))[0], 0x60)
        self.assertEqual(sim.command(":VRA=008\r"), b"o\r\n")
        # Frames made before the change may still be queued, as many as the
        # socket holds however long the test took: the light shows in one of
        # the next frames (a bounded count of them).
        lit = None
        for _ in range(50):
            w, h, d, _, px = frames.frame()
            lit = window_mean(w, h, d, px)
            if lit > 230.0:
                break
        self.assertGreater(lit, 230.0)
        self.assertEqual(sim.command(":WRPG1\r"), b"o\r\n")
        want = ["sdo 61 2000/0 = 1", "sdo 61 2001/0 = 45150", "sdo 127 2030/0 = 198",
                "sdo 127 2010/2 = 526", ":VRA=008", ":WRPG1"]
        state = wait_for(lambda: (lambda s: s if s["log"] == want else None)(sim.state()))
        self.assertIsNotNone(state, sim.state())
        self.assertEqual(state["light"], {"switch": 1, "level": 45150})
        self.assertEqual(state["node127"], {"setting2030": 198, "setting2010": 526})
        self.assertGreater(state["pages"]["1"]["tapA"], 230.0)
        self.assertGreater(state["pages"]["1"]["tapB"], state["pages"]["1"]["tapA"])
        # The camera's geometry follows its commands from the next frames on.
        for c in [":SMB=4\r", ":ADS=0F0\r", ":DDP=1\r"]:
            self.assertEqual(sim.command(c), b"o\r\n")
        seen = None
        for _ in range(20):
            w, h, d, _, px = frames.frame()
            if (w, h, d) == (320, 240, 10):
                seen = px
                break
        self.assertIsNotNone(seen)
        self.assertEqual(len(seen), 320 * 240 * 2)
        self.assertGreater(window_mean(320, 240, 10, seen), 230.0)

    def test_sigterm_and_sigint_write_the_final_state_and_exit_zero(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            sim = self.start("--port-base", "0")
            self.assertEqual(sim.command(":MGB=047\r"), b"o\r\n")
            sim.stop(sig)
            self.assertEqual(sim.proc.returncode, 0, sig)
            state = sim.state()
            self.assertEqual(state["log"], [":MGB=047"])
            self.assertEqual(state["registers"]["gainB"], 0x47)
            leftovers = [n for n in os.listdir(sim.dir.name) if ".tmp" in n]
            self.assertEqual(leftovers, [])

    def test_bad_options_exit_two_with_a_message(self):
        cases = [["--bridges", "0"], ["--noise"], ["--fault", "nonsense"], ["--what"],
                 ["--mac", "zz-00-00-00-00-00"]]
        for args in cases:
            with tempfile.TemporaryDirectory() as d:
                ready = os.path.join(d, "ready.json")
                p = subprocess.run([SIM, "--ready", ready, "--port-base", "0"] + args,
                                   capture_output=True, timeout=10)
                self.assertEqual(p.returncode, 2, args)
                self.assertIn(b"tapcal-sim: ", p.stderr)
                self.assertIn(b"usage", p.stderr)
                self.assertFalse(os.path.exists(ready))

    # --- faults, each through the whole process ---

    def test_camera_faults(self):
        # Each answer is read whole, for as long as it may take; a short
        # answer shows as such before the answer to the next command (the
        # camera answers in order), not by a pause. Only silence is judged
        # by a wait, which a slow instrument cannot fail.
        sim = self.start("--port-base", "0", "--fault", "silent-camera")
        self.assertEqual(sim.command(":MGA=050\r", timeout=0.5), b"")
        sim.stop()
        sim = self.start("--port-base", "0", "--fault", "error-camera")
        self.assertEqual(sim.command(":MGA=050\r", timeout=10), b"e\r\n")
        sim.stop()
        sim = self.start("--port-base", "0", "--fault", "short-answers")
        sim.command(":MGA=050\r", count=0)
        self.assertEqual(sim.command(":MGA=051\r", count=4, timeout=10), b"o\ro\r")
        sim.stop()

    def test_late_answers_come_after_a_second(self):
        sim = self.start("--port-base", "0", "--fault", "late-answers")
        self.assertEqual(sim.command(":SMDA\r", timeout=1.0), b"")
        self.assertEqual(sim.read(3, 10.0), b"o\r\n")

    def test_silent_bridge_answers_nothing(self):
        sim = self.start("--port-base", "0", "--fault", "silent-bridge")
        can = CanClient(sim.bridge(), parse_mac(sim.ready["bridges"][0]["mac"]))
        self.addCleanup(can.close)
        with self.assertRaises(socket.timeout):
            can.connect()

    def test_bridges_fall_silent_once_the_camera_has_received_the_command(self):
        sim = self.start("--port-base", "0", "--fault", "bridge-silent-after-command=:WRPG1")
        can = CanClient(sim.bridge(), parse_mac(sim.ready["bridges"][0]["mac"]))
        self.addCleanup(can.close)
        self.assertTrue(can.connect())
        self.assertEqual(sim.command(":WRPG2\r"), b"o\r\n")
        self.assertEqual(can.write(61, 0x2000, 0, b"\x01")[0], 0x60)
        # The camera still answers the command itself; by then the bridges
        # are silent.
        self.assertEqual(sim.command(":WRPG1\r"), b"o\r\n")
        with self.assertRaises(socket.timeout):
            can.write(61, 0x2001, 0, b"\x10\x00")
        with self.assertRaises(socket.timeout):
            can.connect()
        self.assertEqual(sim.command(":MGA=050\r"), b"o\r\n")
        sim.stop()
        light = json.load(open(sim.state_path))["light"]
        self.assertEqual((light["switch"], light["level"]), (1, 0))

    def test_camera_falls_silent_once_it_has_answered_the_command(self):
        sim = self.start("--port-base", "0", "--fault", "camera-silent-after-command=:MGA=043")
        self.assertEqual(sim.command(":MGA=042\r"), b"o\r\n")
        self.assertEqual(sim.command(":MGA=043\r"), b"o\r\n")
        self.assertEqual(sim.command(":MGA=044\r", timeout=0.5), b"")
        sim.stop()
        state = json.load(open(sim.state_path))
        self.assertEqual(state["registers"]["gainA"], 0x43)
        self.assertEqual(state["log"][-3:], [":MGA=042", ":MGA=043", ":MGA=044"])

    def test_sdo_abort_answers_every_request_with_an_abort(self):
        sim = self.start("--port-base", "0", "--fault", "sdo-abort")
        can = CanClient(sim.bridge(), parse_mac(sim.ready["bridges"][0]["mac"]))
        self.addCleanup(can.close)
        self.assertTrue(can.connect())
        self.assertEqual(can.write(61, 0x2001, 0, b"\x10\x00")[0], 0x80)
        # Read once the instrument has written its last state: a write that
        # was wrongly applied could still be missing from the file before.
        sim.stop()
        self.assertEqual(sim.state()["light"]["level"], 0)

    def test_frames_stop_after_the_given_number(self):
        sim = self.start("--port-base", "0", "--fault", "frames-stop=5")
        frames = FrameReader(sim.ready["frames"])
        self.addCleanup(frames.close)
        sequences = [frames.frame()[3] for _ in range(5)]
        self.assertEqual(len(sequences), 5)
        frames.sock.settimeout(0.5)
        with self.assertRaises(socket.timeout):
            frames.frame()

    def test_stray_acknowledgement_then_refused_pages(self):
        sim = self.start("--port-base", "0", "--fault", "stray-ack-after-command=:SMDA",
                         "--fault", "refuse-page")
        self.assertEqual(sim.command(":SMDA\r", count=6), b"o\r\no\r\n")
        self.assertEqual(sim.command(":VRA=008\r", count=4, timeout=0.5), b"o\r\n")
        for page in "1234":
            self.assertEqual(sim.command(":WRPG%s\r" % page), b"e\r\n", page)
        sim.stop()
        state = sim.state()
        self.assertEqual(state["pages"], {})
        self.assertEqual(state["registers"]["vrefA"], 8)
        self.assertEqual(state["log"], [":SMDA", ":VRA=008", ":WRPG1", ":WRPG2", ":WRPG3",
                                        ":WRPG4"])

    def test_a_slow_link_carries_one_frame_at_a_time(self):
        delay = 0.4
        sim = self.start("--port-base", "0", "--frame-rate", "20", "--frame-link-delay",
                         str(int(delay * 1000)))
        connected = time.monotonic()
        frames = FrameReader(sim.ready["frames"])
        self.addCleanup(frames.close)
        first = frames.frame()
        self.assertGreaterEqual(time.monotonic() - connected, delay)
        # The frames the camera made while one crossed were dropped, not kept
        # for later: about seven of them at each crossing.
        w, h, d, seq, px = frames.frame()
        self.assertGreater(seq, first[3] + 1)
        self.assertLess(window_mean(w, h, d, px), 3.0)
        # A register change shows by the third frame read after its answer:
        # one may have arrived before the change, the next may have been made
        # before it, and the one after that was made once that one had
        # crossed. (Frames queued on the link would bring the change only
        # after all the frames made within the delay, eight here.)
        self.assertEqual(sim.command(":VRA=013\r"), b"o\r\n")
        means = []
        for _ in range(3):
            w, h, d, _, px = frames.frame()
            means.append(window_mean(w, h, d, px))
        self.assertGreater(means[-1], 6.0, "dark levels of the frames read after the change: %s"
                           % means)

    def test_dark_stuck_keeps_the_dark_level_at_or_below_three(self):
        sim = self.start("--port-base", "0", "--fault", "dark-stuck")
        self.assertEqual(sim.command(":VRA=013\r"), b"o\r\n")
        frames = FrameReader(sim.ready["frames"])
        self.addCleanup(frames.close)
        for _ in range(5):
            frames.frame()
        means = [window_mean(*f[:3], f[4]) for f in (frames.frame() for _ in range(10))]
        self.assertLessEqual(sum(means) / len(means), 3.0)


if __name__ == "__main__":
    SIM = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
