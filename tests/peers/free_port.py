"""Ports for servers that tests start, drawn below the kernel's range for
outgoing connections (32768 and up): a client socket of a test running
alongside can never take one between the pick and the listen, and a port is
never handed out twice in one process."""
import random
import socket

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
