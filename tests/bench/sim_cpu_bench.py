#!/usr/bin/env python3
"""CPU per frame of the whole tapcal-sim process: 640 x 480 16-bit (10-bit
samples) frames at 200 per second, read by one client over the frame link.
Usage: sim_cpu_bench.py PATH-TO-tapcal-sim [seconds]"""
import json
import os
import socket
import struct
import subprocess
import sys
import tempfile
import time
import tty


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def main():
    sim = sys.argv[1]
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 5.0
    with tempfile.TemporaryDirectory() as d:
        ready = os.path.join(d, "ready.json")
        proc = subprocess.Popen([sim, "--ready", ready, "--port-base", "0", "--frame-rate", "200"],
                                stdout=subprocess.DEVNULL)
        try:
            for _ in range(200):
                if os.path.exists(ready):
                    break
                time.sleep(0.05)
            info = json.load(open(ready))
            fd = os.open(info["serial"], os.O_RDWR | os.O_NOCTTY)
            tty.setraw(fd)
            os.write(fd, b":DDP=1\r")
            time.sleep(0.2)
            host, port = info["frames"].split(":")
            sock = socket.create_connection((host, int(port)))
            buf = bytearray(1 << 20)

            def frame():
                need, got = 32, b""
                while len(got) < need:
                    got += sock.recv(need - len(got))
                size = struct.unpack("<I", got[24:28])[0]
                view = memoryview(buf)
                left = size
                while left:
                    left -= sock.recv_into(view[: min(left, len(buf))])
                return struct.unpack("<3I", got[8:20])

            for _ in range(50):  # warm up
                frame()
            c0, t0 = cpu_seconds(proc.pid), time.monotonic()
            n = 0
            while time.monotonic() - t0 < seconds:
                geometry = frame()
                n += 1
            c1, t1 = cpu_seconds(proc.pid), time.monotonic()
            os.close(fd)
            sock.close()
        finally:
            proc.terminate()
            proc.wait()
    wall = t1 - t0
    cpu = c1 - c0
    print("geometry %s, %d frames in %.2f s: %.1f frames/s" % (geometry, n, wall, n / wall))
    print("process CPU %.3f s: %.1f %% of one core, %.3f ms per frame" %
          (cpu, 100.0 * cpu / wall, 1000.0 * cpu / max(n, 1)))


if __name__ == "__main__":
    main()
