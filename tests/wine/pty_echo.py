#!/usr/bin/env python3
"""pty_echo.py - a pseudo-terminal that sends back every byte it receives.

Usage: pty_echo.py LINK [MAX_SECONDS]
Creates a pty, points the symbolic link LINK at its device, prints
"PTY <device>" and echoes until it is terminated or MAX_SECONDS (default
120) have passed."""
import os
import select
import signal
import sys
import time
import tty


def main():
    link = sys.argv[1]
    limit = float(sys.argv[2]) if len(sys.argv) > 2 else 120.0
    master, slave = os.openpty()
    tty.setraw(slave)  # no line discipline: 0x03, 0x15 ... pass through
    tty.setraw(master)
    name = os.ttyname(slave)
    tmp = link + ".new"
    if os.path.lexists(tmp):
        os.unlink(tmp)
    os.symlink(name, tmp)
    os.replace(tmp, link)
    print("PTY " + name, flush=True)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    end = time.monotonic() + limit
    while time.monotonic() < end:
        ready, _, _ = select.select([master], [], [], 0.5)
        if not ready:
            continue
        try:
            data = os.read(master, 4096)
        except OSError:
            continue
        if data:
            os.write(master, data)


if __name__ == "__main__":
    main()
