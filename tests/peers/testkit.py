"""Helpers shared by the end-to-end scenarios.

Ports for servers that tests start are drawn below the kernel's range for
outgoing connections (32768 and up): a client socket of a test running
alongside can never take one between the pick and the listen, and a port is
never handed out twice in one process."""
import os
import random
import socket
import sqlite3
import time

_handed_out = set()


def free_port():
    for _ in range(1000):
        port = random.randint(20000, 32000)
        if port in _handed_out:
            continue
        with socket.socket() as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                s.bind(("0.0.0.0", port))
            except OSError:
                continue
        _handed_out.add(port)
        return port
    raise RuntimeError("no free port")


def wait_for(pred, timeout=15.0, what="condition", step=0.05):
    """Polls pred until it gives a true value, and returns that value."""
    end = time.time() + timeout
    while time.time() < end:
        v = pred()
        if v:
            return v
        time.sleep(step)
    raise AssertionError("timed out waiting for " + what)


def table_rows(path):
    """The rows of a table file (Mails.dat, Copies.dat ...) in stored order,
    as dicts; none when the file does not exist yet."""
    if not os.path.exists(path):
        return []
    db = sqlite3.connect(path)
    db.row_factory = sqlite3.Row
    rows = [dict(r) for r in db.execute("SELECT * FROM records ORDER BY rowid")]
    db.close()
    return rows
