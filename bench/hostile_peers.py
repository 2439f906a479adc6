#!/usr/bin/env python3
"""Hostile peers against the device port, for measurements by hand.

  hostile_peers.py PORT MODE CONNECTIONS SECONDS
    stall  send heartbeat frames as fast as possible, never read
    junk   send random bytes (and stray start markers) continuously
    drip   send one byte every 3 s
    silent connect and send nothing

Prints what it did at the end. See bench/run_hostile.sh.
"""
import os
import random
import socket
import sys
import time


def heartbeat(seq):
    body = bytes([seq & 0xFF, seq >> 8, 1, 0]) + bytes(6) + bytes.fromhex("0a0b0c0d0e0f") + bytes(6) + bytes([0, 0, 2])
    return b"@@" + body + bytes([sum(body) & 0xFF]) + b"##"


def main():
    port, mode, n, seconds = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
    socks = []
    for _ in range(n):
        s = socket.create_connection(("127.0.0.1", port))
        s.setblocking(False)
        socks.append(s)
    sent = 0
    end = time.time() + seconds
    rng = random.Random(1)
    frames = b"".join(heartbeat(i) for i in range(64))
    while time.time() < end:
        for s in socks:
            try:
                if mode == "stall":
                    sent += s.send(frames)
                elif mode == "junk":
                    chunk = bytes(rng.getrandbits(8) for _ in range(256)) + b"@@" + os.urandom(40) + b"##"
                    sent += s.send(chunk)
                elif mode == "drip":
                    sent += s.send(b"x")
            except (BlockingIOError, InterruptedError):
                pass
            except OSError:
                pass
        if mode == "drip":
            time.sleep(3)
        elif mode == "silent":
            time.sleep(0.5)
        else:
            time.sleep(0.001)
    print(f"{mode}: {n} connections, {sent} bytes sent in {seconds:.0f} s")


if __name__ == "__main__":
    main()
