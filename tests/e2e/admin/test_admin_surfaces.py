#!/usr/bin/python3
"""The relay as an attacker on the office network meets it (127.0.0.66 and
friends play the other machines): the control port listens on loopback only,
kovra-ctl talks to the server's own socket and trusts nothing else, one
address cannot take every SMTP slot, and a refused address gets no TLS
handshake on the implicit-TLS port.

Usage: test_admin_surfaces.py PATH/TO/kovra-server PATH/TO/kovra-ctl   (inside `unshare -n`)
"""
import os
import socket
import ssl
import stat
import subprocess
import sys
import threading
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "relay"))
from relay_harness import Net, Relay, Workdir, free_port, wait_for  # noqa: E402

SERVER = CTL = None
PASSWORD = "Adm1n pass"


def first_line(sock, timeout=15):
    """The server's first line, b"" when it closes without one, None when it stays silent."""
    sock.settimeout(timeout)
    data = b""
    try:
        while b"\r\n" not in data:
            chunk = sock.recv(200)
            if not chunk:
                return data
            data += chunk
    except socket.timeout:
        return None
    except ConnectionResetError:
        return data
    return data.split(b"\r\n", 1)[0]


def connect(port, source, destination="127.0.0.1"):
    return socket.create_connection((destination, port), timeout=15, source_address=(source, 0))


class FakeControlPort:
    """Something else listening on the control port while the server's Message
    Service is stopped: it greets as the server does and records what it hears."""

    def __init__(self, port, then=b""):
        self.heard = b""
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", port))
        self.sock.listen(4)
        self.sock.settimeout(0.2)
        self.then = then
        self.stopping = False
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while not self.stopping:
            try:
                conn, _ = self.sock.accept()
                break
            except socket.timeout:
                continue
            except OSError:
                return
        else:
            return
        with conn:
            conn.sendall(b"220 Welcome to the Courvane Ruzuveraza SMTP Server\r\n")
            conn.settimeout(5)
            try:
                self.heard += conn.recv(4096)
                if self.then:
                    conn.sendall(self.then)
                    chunk = b"x" * 65536
                    for _ in range(2000):  # 128 MB at most; kovra-ctl hangs up long before
                        conn.sendall(chunk)
            except OSError:
                pass

    def close(self):
        self.stopping = True
        self.thread.join(30)
        self.sock.close()


class AdminSurfacesTest(unittest.TestCase):
    def setUp(self):
        self.work = Workdir()
        self.addCleanup(self.work.remove)
        self.net = Net()

    def relay(self, settings=None):
        r = Relay(SERVER, self.work.path, self.net(53), free_port(), settings)
        self.addCleanup(r.stop)
        return r

    def ctl(self, relay, *args, password_file=None):
        env = dict(relay.env, KOVRA_DATA_DIR=relay.dir, KOVRA_ADMIN_PASSWORD_FILE=password_file or self.pwfile)
        r = subprocess.run([CTL, *args], env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                           timeout=120)
        return r.returncode, r.stdout, r.stderr

    def write_secret(self, name, text, mode=0o600):
        path = os.path.join(self.work.path, name)
        with open(path, "w") as f:
            f.write(text + "\n")
        os.chmod(path, mode)
        return path

    def test_control_port_on_loopback_and_kovra_ctl_on_the_servers_socket(self):
        r = self.relay()
        r.set_admin_password(PASSWORD)
        r.start()
        self.pwfile = self.write_secret("admin.pw", PASSWORD)

        # ss -ltn: the control port is bound to the loopback addresses only.
        out = subprocess.run(["ss", "-ltnH"], capture_output=True, text=True, check=True).stdout
        bound = {line.split()[3] for line in out.splitlines() if line.split()[3].endswith(":%d" % r.control_port)}
        self.assertIn("127.0.0.1:%d" % r.control_port, bound)
        self.assertLessEqual(bound, {"127.0.0.1:%d" % r.control_port, "[::1]:%d" % r.control_port})
        with self.assertRaises(OSError):
            connect(r.control_port, "127.0.0.66", "127.0.0.66")

        sock = r.path(".kovra-message.sock")
        self.assertTrue(stat.S_ISSOCK(os.lstat(sock).st_mode))
        self.assertEqual(os.lstat(sock).st_mode & 0o777, 0o600)

        rc, out, err = self.ctl(r, "reload")
        self.assertEqual(rc, 0, err)
        wait_for(lambda: "[local]Command: [LDST]" in r.text("Mailbox", "Status.txt"), 20, "LDST over the socket")

        # A password file others may read is refused before anything is sent.
        cases = [(0o644, 2), (0o640, 2), (0o604, 2), (0o600, 0), (0o400, 0)]
        for mode, code in cases:
            with self.subTest(mode=oct(mode)):
                path = self.write_secret("pw-%o" % mode, PASSWORD, mode)
                rc, out, err = self.ctl(r, "reload", password_file=path)
                self.assertEqual(rc, code, err)
                if code:
                    self.assertIn(path, err)
                    self.assertIn("chmod 600 " + path, err)

        # The Message Service stopped, a stand-in takes its TCP port: kovra-ctl
        # goes to the socket, finds no server and sends the stand-in nothing.
        self.assertEqual(self.ctl(r, "service", "stop", "message")[0], 0)
        self.assertFalse(os.path.exists(sock))
        fake = FakeControlPort(r.control_port)
        rc, out, err = self.ctl(r, "reload")
        self.assertEqual(rc, 3, err)
        self.assertIn("cannot connect to the Message Service at " + sock, err)
        fake.close()
        self.assertEqual(fake.heard, b"")

        # Asked to use TCP, it meets a stand-in whose reply never ends: it
        # stops reading at the cap instead of growing, and the password never
        # crossed (it goes only after the server's prompts).
        fake = FakeControlPort(r.control_port, then=b"334 ")
        rc, out, err = self.ctl(r, "--tcp", "reload")
        fake.close()
        self.assertEqual(rc, 3, err)
        self.assertIn("a reply line longer than 65536 bytes", err)
        self.assertEqual(fake.heard, b"AUTH LOGIN\r\n")

    def test_one_address_cannot_take_every_smtp_slot_nor_a_tls_handshake(self):
        tls_port = free_port()
        certs = os.path.join(self.work.path, "certs")
        subprocess.run([SERVER, "--make-test-cert", certs], capture_output=True, text=True, check=True)
        r = self.relay({"SMTP.MaxConnections": 30, "SMTP.SMTPSPort": tls_port,
                        "SMTP.TLSCertFile": certs + "/kovra-test.crt", "SMTP.TLSKeyFile": certs + "/kovra-test.key"})
        with open(r.path("ip.txt"), "w") as f:
            f.write("127.0.0.9\r\n127.0.0.10\r\n")
        r.start()

        # Thirty idle connections from one address hold twenty slots; the rest
        # are closed at once, and another address is still served.
        held = [connect(r.smtp_port, "127.0.0.9") for _ in range(30)]
        self.addCleanup(lambda: [s.close() for s in held])
        first = [first_line(s) for s in held]
        self.assertEqual(first.count(b"220 Welcome to the Courvane SMTP Server"), 20, first)
        self.assertEqual(first.count(b""), 10, first)
        with connect(r.smtp_port, "127.0.0.10") as other:
            self.assertEqual(first_line(other), b"220 Welcome to the Courvane SMTP Server")

        # The implicit-TLS port checks the list before the handshake.
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        with connect(tls_port, "127.0.0.10") as raw, ctx.wrap_socket(raw) as tls:
            self.assertEqual(first_line(tls), b"220 Welcome to the Courvane SMTP Server")
        with connect(tls_port, "127.0.0.66") as raw:
            with self.assertRaises((ssl.SSLError, OSError)):
                ctx.wrap_socket(raw)
        wait_for(lambda: "406 <127.0.0.66> IP is unacceptable!" in r.text("Mailbox", "Receive.txt"), 20,
                 "the refusal in the receive log")


if __name__ == "__main__":
    SERVER, CTL = sys.argv.pop(1), sys.argv.pop(1)
    unittest.main(verbosity=2)
