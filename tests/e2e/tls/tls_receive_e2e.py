"""The real kovra-server's Receive Service with a certificate, driven by
Python's smtplib and ssl, and by swaks: STARTTLS, AUTH only inside TLS,
commands pipelined ahead of the handshake, the implicit-TLS port, and what
is stored.

Usage: tls_receive_e2e.py PATH/TO/kovra-server
"""
import base64
import os
import re
import socket
import ssl
import smtplib
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "receive"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "peers"))
import receive_e2e  # noqa: E402
from testkit import free_port, wait_for  # noqa: E402

USERS = [{"login": "bob", "password": "Secret-1"}]
MESSAGE = b"From: bob@office.example\r\nTo: ann@far.example\r\nSubject: over tls\r\n\r\nbody line\r\n"


def client_context():
    # The test certificate is self-signed: the clients here check nothing.
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


class TlsReceiveE2E(unittest.TestCase):
    def server(self, settings=None, users=USERS, cert=True):
        s = receive_e2e.Server(dict({"IfNoAllowIPs": 1, "SMTPAuth": 1}, **(settings or {})), users)
        self.addCleanup(s.cleanup)
        if cert:
            certs = os.path.join(s.dir, "certs")
            out = subprocess.run([receive_e2e.SERVER, "--make-test-cert", certs],
                                 capture_output=True, text=True, check=True).stdout
            self.assertIn("TLSCertFile=" + certs + "/kovra-test.crt", out)
            for name in ("kovra-test.crt", "kovra-test.key"):
                self.assertEqual(os.stat(os.path.join(certs, name)).st_mode & 0o777, 0o600, name)
            with open(os.path.join(s.dir, "Settings.ini"), "a") as f:
                f.write("TLSCertFile=%s/kovra-test.crt\r\nTLSKeyFile=%s/kovra-test.key\r\n" % (certs, certs))
                for k, v in (settings or {}).items():
                    f.write("%s=%s\r\n" % (k, v))
        s.start()
        return s

    def stored(self, srv, count=1):
        srv.stop()  # a stop saves the queue to Mails.dat
        rows = srv.mails()
        self.assertEqual(len(rows), count)
        return rows, [receive_e2e.read_bytes(r["filename"]) for r in rows]

    def test_smtplib_auth_refused_in_plain_text_and_accepted_after_starttls(self):
        srv = self.server()
        with smtplib.SMTP("127.0.0.1", srv.port, local_hostname="pc-17") as c:
            code, lines = c.ehlo()
            # AUTH would be refused before TLS, so it is offered only after it.
            self.assertEqual(lines, b"localhost\nSTARTTLS\nHELP")
            code, text = c.docmd("AUTH", "LOGIN")
            self.assertEqual((code, text), (538, b"Encryption required for requested authentication mechanism"))
            self.assertEqual(c.starttls(context=client_context())[0], 220)
            self.assertEqual(c.sock.version(), "TLSv1.3")
            code, lines = c.ehlo()
            self.assertEqual(lines, b"localhost\nAUTH LOGIN\nHELP")  # AUTH now; STARTTLS no more
            self.assertEqual(c.login("bob", "Secret-1")[0], 235)
            self.assertEqual(c.sendmail("bob@office.example", ["ann@far.example"], MESSAGE), {})
            cipher = c.sock.cipher()[0]
        rows, texts = self.stored(srv)
        self.assertEqual(rows[0]["sender"], "bob")
        first = texts[0].split(b"\r\n")[0].decode()
        self.assertRegex(first, r"^Received: from [^ (]+ \(\[127\.0\.0\.1\]\) \(using TLSv1\.3 with cipher "
                         + re.escape(cipher) + r"\) by \S+ with Microsoft SMTPSVC\(6\.0\.2600\.1106\); ")
        self.assertTrue(texts[0].endswith(MESSAGE))

    def test_commands_pipelined_before_the_handshake_are_not_executed(self):
        srv = self.server({"SMTPAuth": 0})
        raw = socket.create_connection(("127.0.0.1", srv.port), timeout=10)
        f = raw.makefile("rb")
        self.assertTrue(f.readline().startswith(b"220 "))
        raw.sendall(b"EHLO pc\r\n")
        while not f.readline().startswith(b"250 "):
            pass
        # An attacker in the path appends a transaction to the client's STARTTLS.
        raw.sendall(b"STARTTLS\r\nMAIL FROM:<evil@attacker.example>\r\nRCPT TO:<victim@far.example>\r\n")
        self.assertEqual(f.readline(), b"220 Ready to start TLS\r\n")
        tls = client_context().wrap_socket(raw, server_hostname="relay.test")
        tf = tls.makefile("rb")

        def cmd(line):
            tls.sendall(line + b"\r\n")
            reply = tf.readline()
            while reply[3:4] == b"-":
                reply = tf.readline()
            return reply.rstrip(b"\r\n")

        # Nothing of the plain-text session survives: no greeting, no sender.
        self.assertEqual(cmd(b"RCPT TO:<victim@far.example>"), b"503 ")
        self.assertEqual(cmd(b"MAIL FROM:<a@office.example>"), b"501 Polite people say HELO")
        self.assertEqual(cmd(b"EHLO pc"), b"250 HELP")
        self.assertEqual(cmd(b"STARTTLS"), b"503 ")
        self.assertEqual(cmd(b"MAIL FROM:<a@office.example>"), b"250 Ok")
        self.assertEqual(cmd(b"RCPT TO:<ann@far.example>"), b"250 Ok")
        self.assertEqual(cmd(b"DATA")[:3], b"354")
        self.assertEqual(cmd(MESSAGE + b"."), b"250 Ok")
        self.assertEqual(cmd(b"QUIT"), b"221 Bye")
        tls.close()
        rows, _ = self.stored(srv)
        self.assertEqual([(r["from"], r["to1"]) for r in rows], [("a@office.example", "ann@far.example")])
        self.assertNotIn("evil@attacker.example", srv.text("Mailbox", "Receive.txt"))
        self.assertIn("Mail From: a@office.example", srv.text("Mailbox", "Receive.txt"))

    def test_a_client_can_resume_its_session(self):
        # A mail program that sends again soon after resumes with the ticket it was given
        # instead of paying for a full handshake.
        srv = self.server({"SMTPAuth": 0})
        ctx = client_context()

        def session(resume=None):
            raw = socket.create_connection(("127.0.0.1", srv.port), timeout=10)
            f = raw.makefile("rb")
            self.assertTrue(f.readline().startswith(b"220 "))
            raw.sendall(b"EHLO pc\r\nSTARTTLS\r\n")
            while not f.readline().startswith(b"250 "):
                pass
            self.assertEqual(f.readline(), b"220 Ready to start TLS\r\n")
            tls = ctx.wrap_socket(raw, server_hostname="relay.test", session=resume)
            tls.sendall(b"NOOP\r\n")  # the ticket comes after the handshake, before this reply
            self.assertEqual(tls.recv(100)[:3], b"250")
            reused, ticket = tls.session_reused, tls.session
            tls.sendall(b"QUIT\r\n")
            tls.recv(100)
            tls.close()
            return reused, ticket

        reused, ticket = session()
        self.assertFalse(reused)
        self.assertTrue(ticket.has_ticket)
        self.assertEqual(session(ticket)[0], True)

    def test_records_arriving_together_are_all_read(self):
        # A client that writes its message in several TLS records, all in one TCP segment: the
        # server takes them in with one read and must answer from what it holds, not wait for
        # the socket to say more has come.
        srv = self.server({"SMTPAuth": 0})
        raw = socket.create_connection(("127.0.0.1", srv.port), timeout=10)
        f = raw.makefile("rb")
        self.assertTrue(f.readline().startswith(b"220 "))
        raw.sendall(b"EHLO pc\r\nSTARTTLS\r\n")
        while not f.readline().startswith(b"250 "):
            pass
        self.assertEqual(f.readline(), b"220 Ready to start TLS\r\n")
        incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        tls = client_context().wrap_bio(incoming, outgoing, server_hostname="relay.test")
        pending = b""

        def pump():
            data = raw.recv(65536)
            self.assertTrue(data, "connection closed")
            incoming.write(data)

        while True:
            try:
                tls.do_handshake()
                break
            except ssl.SSLWantReadError:
                raw.sendall(outgoing.read())
                pump()
        raw.sendall(outgoing.read())

        def reply():
            nonlocal pending
            while True:
                while b"\r\n" not in pending:
                    try:
                        pending += tls.read(65536)
                    except ssl.SSLWantReadError:
                        pump()
                line, pending = pending.split(b"\r\n", 1)
                if line[3:4] != b"-":
                    return line

        def send(*records):
            for r in records:
                tls.write(r)
            raw.sendall(outgoing.read())

        send(b"EHLO pc\r\n")
        self.assertEqual(reply(), b"250 HELP")
        for command in (b"MAIL FROM:<a@office.example>", b"RCPT TO:<ann@far.example>"):
            send(command + b"\r\n")
            self.assertEqual(reply(), b"250 Ok")
        send(b"DATA\r\n")
        self.assertEqual(reply()[:3], b"354")
        body = b"x" * 70 + b"\r\n"
        send(MESSAGE, *([body] * 40), b".\r\n")
        self.assertEqual(reply(), b"250 Ok")
        send(b"QUIT\r\n")
        self.assertEqual(reply(), b"221 Bye")
        raw.close()
        _, texts = self.stored(srv)
        self.assertTrue(texts[0].endswith(MESSAGE + body * 40))

    def test_swaks_starttls_with_auth_and_implicit_tls_port(self):
        tls_port = free_port()
        srv = self.server({"SMTPSPort": tls_port})
        runs = [("--tls", srv.port, "swaks starttls"), ("--tlsc", tls_port, "swaks implicit")]
        for mode, port, subject in runs:
            out = subprocess.run(
                ["swaks", "-s", "127.0.0.1", "-p", str(port), mode, "--auth", "LOGIN", "--auth-user", "bob",
                 "--auth-password", "Secret-1", "-f", "bob@office.example", "-t", "ann@far.example",
                 "-h", "pc-9", "--header", "Subject: " + subject, "--timeout", "20"],
                capture_output=True, text=True)
            self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
            self.assertIn("=== TLS started with cipher TLSv1.", out.stdout)
            self.assertIn("<~  235 welcome bob", out.stdout)
            self.assertIn("<~  250 Ok", out.stdout)
        rows, texts = self.stored(srv, 2)
        self.assertEqual(sorted(r["subject"] for r in rows), ["swaks implicit", "swaks starttls"])
        for t in texts:
            self.assertIn(b") (using TLSv1.", t.split(b"\r\n")[0])

    def test_plain_text_client_on_the_implicit_port_gets_nothing(self):
        tls_port = free_port()
        srv = self.server({"SMTPSPort": tls_port})
        with socket.create_connection(("127.0.0.1", tls_port), timeout=10) as raw:
            raw.sendall(b"EHLO pc\r\n")
            try:
                answer = raw.recv(1000)
            except ConnectionResetError:
                answer = b""  # the server's TLS alert, then the reset
            self.assertNotIn(b"250", answer)
        # The plain port is unaffected.
        with smtplib.SMTP("127.0.0.1", srv.port) as c:
            self.assertEqual(c.noop()[0], 250)

    def test_unreadable_certificate_is_logged_and_the_service_runs_without_starttls(self):
        tls_port = free_port()
        srv = receive_e2e.Server({"IfNoAllowIPs": 1, "TLSCertFile": "/nonexistent/c.pem",
                                  "TLSKeyFile": "/nonexistent/k.pem", "SMTPSPort": tls_port})
        self.addCleanup(srv.cleanup)
        srv.start()
        status_path = os.path.join(srv.dir, "Mailbox", "Status.txt")
        status = wait_for(lambda: os.path.exists(status_path) and "Receive server started" in
                          srv.text("Mailbox", "Status.txt") and srv.text("Mailbox", "Status.txt"),
                          what="status log")
        self.assertIn("]Can not load the TLS certificate - /nonexistent/c.pem", status)
        self.assertIn("]No TLS certificate: SMTPSPort is not opened.", status)
        with smtplib.SMTP("127.0.0.1", srv.port) as c:
            self.assertEqual(c.ehlo()[1], b"localhost\nAUTH LOGIN\nHELP")
        with self.assertRaises(OSError):
            socket.create_connection(("127.0.0.1", tls_port), timeout=2).close()


if __name__ == "__main__":
    receive_e2e.SERVER = sys.argv.pop(1)
    unittest.main(verbosity=2)
