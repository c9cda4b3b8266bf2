#!/usr/bin/env python3
"""The control port as a headless administrator and a user's own client meet
it: set the administrator password from standard input, start the real
kovra-server, log in over TCP, read the status, add an account, let that user
submit a mail over SMTP and fetch it back with the user's client commands."""
import base64
import os
import shutil
import signal
import smtplib
import socket
import subprocess
import sys
import tempfile
import time
import unittest
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "peers"))
from testkit import free_port, wait_for  # noqa: E402

SERVER = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else "kovra-server"
PASSWORD = "Adm1n pass"




def b64(text):
    return base64.b64encode(text.encode("latin-1")).decode("ascii")


class Client:
    """A control-protocol client written from the protocol alone."""

    def __init__(self, port, source="127.0.0.1"):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30,
                                             source_address=(source, 0))
        self.buf = b""
        self.greeting = self.line()

    def close(self):
        self.sock.close()

    __del__ = close

    def send(self, line):
        self.sock.sendall(line.encode("latin-1") + b"\r\n")

    def line(self):
        while b"\r\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                return "<closed>"
            self.buf += chunk
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line.decode("latin-1")

    def ask(self, line):
        self.send(line)
        return self.line()

    def until_closed(self):
        data = self.buf
        while True:
            chunk = self.sock.recv(65536)
            if not chunk:
                return data
            data += chunk

    def auth(self, mechanism, user, password):
        self.send("AUTH " + mechanism)
        self.line()
        self.send(b64(user))
        self.line()
        self.send(b64(password))
        return self.line()



class ControlPortTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="kovra-control-")
        self.data = os.path.join(self.tmp, "data")
        os.makedirs(self.data)
        self.port = free_port()
        self.smtp_port = free_port()
        resolv = os.path.join(self.tmp, "resolv.conf")
        with open(resolv, "w") as f:
            f.write("nameserver 127.0.0.53\n")
        with open(os.path.join(self.data, "Settings.ini"), "w") as f:
            f.write("[General]\nServerName=Headless Relay\n"
                    "[SMTP]\nSMTPPort=%d\nSMTPAuth=1\n"
                    "[MessageService]\nMessageServicePort=%d\n"
                    "[Sender]\nFallbackDnsServers=127.0.0.53\n" % (self.smtp_port, self.port))
        self.env = dict(os.environ, KOVRA_MACHINE_REGISTRY=os.path.join(self.tmp, "registry.ini"),
                        KOVRA_RESOLV_CONF=resolv)
        self.server = None

    def tearDown(self):
        if self.server and self.server.poll() is None:
            self.server.send_signal(signal.SIGTERM)
            try:
                self.server.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.server.kill()
                self.server.wait()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def set_password(self, password):
        r = subprocess.run([SERVER, "--set-admin-password", "--data-dir", self.data], env=self.env,
                           input=password + "\n", capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertNotIn(password, r.stdout + r.stderr)

    def start(self, *only):
        args = [SERVER, "--data-dir", self.data]
        for name in only:
            args += ["--only", name]
        self.server = subprocess.Popen(args, env=self.env, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)

        def listening():
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return True
            except OSError:
                return False
        wait_for(listening, what="the control port")

    def status_log(self):
        try:
            with open(os.path.join(self.data, "Mailbox", "Status.txt"), encoding="latin-1") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def test_administrator_and_user_client(self):
        self.set_password(PASSWORD)
        self.start("ServiceKovraSMTP", "ServiceKovraControlMessage")

        c = Client(self.port)
        self.assertEqual(c.greeting, "220 Welcome to the Courvane Ruzuveraza SMTP Server")
        self.assertEqual(c.ask("RQST S"), "530 Authentication required")
        self.assertEqual(c.auth("LOGIN", "Mailmaster", "wrong"), "535 Authentication Failed")
        self.assertEqual(c.auth("LOGIN", "Mailmaster", PASSWORD), "235 Welcome Mailmaster")
        for letter, value in [("S", "Headless Relay"), ("H", "Courvane Ruzuveraza"),
                              ("1", "Running"), ("!", "Stopped"), ("@", "NONE"), ("F", ""),
                              ("M", "0")]:
            self.assertEqual(c.ask("RQST " + letter), "250 " + value, letter)

        # An account, added the way the monitor adds one.
        fields = ["bob", "bobpw", "NONE", "Bob", "NONE", "100", "FALSE", "FALSE", "TRUE", "FALSE",
                  "TRUE", "NONE", "FALSE", "NONE", "0", "NONE", "NONE", "FALSE", "10240"]
        c.send("ADDU")
        for field in fields:
            self.assertEqual(c.line(), "334 OK")
            c.send(field)
        self.assertEqual(c.line(), "334 OK")
        self.assertEqual(c.line(), "250 OK")
        c.close()

        # The user logs in with the account once it is applied.
        def user_login():
            u = Client(self.port)
            ok = u.auth("CLIENTLOGIN", "bob", "bobpw") == "235 00101"
            u.close()
            return ok
        wait_for(user_login, what="the new account")

        # The user submits a mail over SMTP and fetches it back.
        with smtplib.SMTP("127.0.0.1", self.smtp_port, timeout=10) as s:
            s.login("bob", "bobpw")
            s.sendmail("bob@example.test", ["carol@example.test"],
                       b"Subject: hello control\r\n\r\nbody\r\n")
        a = Client(self.port)
        a.auth("LOGIN", "Mailmaster", PASSWORD)
        wait_for(lambda: a.ask("RQST M") == "250 1", what="the queued count")
        a.close()

        def user_mails():
            u = Client(self.port)
            u.auth("CLIENTLOGIN", "bob", "bobpw")
            self.assertEqual(u.ask("GETM"), "334 OK")
            return u.until_closed()
        wait_for(lambda: b"hello control" in user_mails(), what="the user's mail table")

        # The user's own DNS list goes up and comes back.
        u = Client(self.port)
        u.auth("CLIENTLOGIN", "bob", "bobpw")
        self.assertEqual(u.ask("CLUP DNS"), "334 OK")
        self.assertEqual(u.ask("127.0.0.53"), "334 Next")
        self.assertEqual(u.ask("END"), "250 OK")
        self.assertEqual(u.ask("CLGT DNS"), "334 OK")
        self.assertEqual(u.until_closed(), b"127.0.0.53\r\n")

        # The administrator changes the password; the old one stops working.
        a = Client(self.port)
        a.auth("LOGIN", "Mailmaster", PASSWORD)
        self.assertEqual(a.ask("CHPW"), "334 " + b64("Oldpassword:"))
        self.assertEqual(a.ask(b64(PASSWORD)), "334 " + b64("Newpassword:"))
        self.assertEqual(a.ask(b64("next one")), "250 OK")
        a.close()
        self.assertEqual(Client(self.port).auth("LOGIN", "x", PASSWORD), "535 Authentication Failed")
        self.assertEqual(Client(self.port).auth("LOGIN", "x", "next one"), "235 Welcome x")

        wait_for(lambda: "Admin password changed." in self.status_log(), what="the status log")
        log = self.status_log()
        self.assertIn("[127.0.0.1]Command: [AUTH LOGIN]", log)
        self.assertIn("[127.0.0.1]User [bob] added.", log)
        for secret in (PASSWORD, b64(PASSWORD), "next one", b64("next one"), "bobpw"):
            self.assertNotIn(secret, log)

    def test_failed_logins_share_one_throttle_and_one_ceiling(self):
        settings = os.path.join(self.data, "Settings.ini")
        with open(settings) as f:
            text = f.read().replace("SMTPAuth=1\n", "SMTPAuth=1\nIfNoAllowIPs=1\n")
        with open(settings, "w") as f:
            f.write(text + "[Security]\nMaxFailedLoginsPerSecond=2\n")
        self.set_password(PASSWORD)
        self.start("ServiceKovraSMTP", "ServiceKovraControlMessage")

        def smtp_auth(source, passwords, until_closed=False):
            """AUTH LOGIN attempts on one SMTP connection: the reply to each, then
            (until_closed) every line up to the server's close."""
            sock = socket.create_connection(("127.0.0.1", self.smtp_port), timeout=30,
                                            source_address=(source, 0))
            f = sock.makefile("rb")
            f.readline()
            sock.sendall(b"EHLO pc\r\n")
            while f.readline()[3:4] == b"-":
                pass
            replies = []
            for password in passwords:
                sock.sendall(("AUTH LOGIN %s\r\n" % b64("bob")).encode())
                f.readline()
                sock.sendall((b64(password) + "\r\n").encode())
                replies.append(f.readline().decode().rstrip("\r\n"))
            if until_closed:
                replies += [line.decode().rstrip("\r\n") for line in f]
            sock.close()
            return replies

        def control_fail(source, mechanism="LOGIN", user="Mailmaster"):
            start = time.monotonic()
            self.assertEqual(Client(self.port, source).auth(mechanism, user, "guess"),
                             "535 Authentication Failed")
            return time.monotonic() - start

        # Three refusals on one SMTP connection close it ...
        self.assertEqual(smtp_auth("127.0.0.7", ["g1", "g2", "g3"], until_closed=True),
                         ["535 Authentication Failed"] * 3
                         + ["421 Too many failed authentications, closing connection"])
        # ... and the next refusal of bob from that address, on the control port, carries the
        # penalty the pair earned.
        self.assertGreaterEqual(control_fail("127.0.0.7", "CLIENTLOGIN", "bob"), 1.0)

        # Six addresses failing once each, over both protocols, pass the
        # ceiling of two per second only one pair per second.
        start = time.monotonic()
        for source in ("127.0.0.11", "127.0.0.12", "127.0.0.13"):
            self.assertEqual(smtp_auth(source, ["g"])[0], "535 Authentication Failed")
        for source in ("127.0.0.14", "127.0.0.15", "127.0.0.16"):
            control_fail(source)
        self.assertGreaterEqual(time.monotonic() - start, 2.0)

        # The right password still gets in.
        self.assertEqual(Client(self.port, "127.0.0.17").auth("LOGIN", "Mailmaster", PASSWORD),
                         "235 Welcome Mailmaster")

    def test_file_fetch_stays_in_the_copies_folder(self):
        self.set_password(PASSWORD)
        self.start("ServiceKovraControlMessage")
        copies = os.path.join(self.data, "Mailbox", "Copies")
        with open(os.path.join(copies, "kept copy.eml"), "wb") as f:
            f.write(b"Subject: kept\r\n\r\nkept body\r\n")
        c = Client(self.port)
        c.auth("LOGIN", "Mailmaster", PASSWORD)
        self.assertEqual(c.ask("GMAL " + os.path.join(copies, "kept%20copy.eml")), "334 OK")
        self.assertEqual(c.until_closed(), b"Subject: kept\r\n\r\nkept body\r\n")
        for path in ("/etc/passwd", os.path.join(self.data, "Settings.ini"),
                     os.path.join(copies, "..", "..", "Settings.ini")):
            c = Client(self.port)
            c.auth("LOGIN", "Mailmaster", PASSWORD)
            self.assertEqual(c.ask("GMAL " + path), "554 File not found.", path)
            self.assertEqual(c.until_closed(), b"", path)


if __name__ == "__main__":
    unittest.main(verbosity=2)
