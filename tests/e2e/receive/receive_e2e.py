"""The real kovra-server, Receive Service only, driven by clients nobody here
wrote: Python's smtplib and swaks. Each test starts the server on a private
data folder and a free loopback port, submits mail, stops the server and
checks what it stored: the message files, Mails.dat and the logs.

Usage: receive_e2e.py PATH/TO/kovra-server
"""
import os
import select
import shutil
import signal
import smtplib
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest
from email.message import EmailMessage
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "peers"))
from testkit import free_port, table_rows  # noqa: E402

SERVER = None


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()




class Server:
    def __init__(self, settings, users=()):
        self.dir = tempfile.mkdtemp(prefix="kovra-e2e-receive-")
        self.port = free_port()
        lines = ["[SMTP]", "SMTPPort=%d" % self.port]
        lines += ["%s=%s" % kv for kv in settings.items()]
        with open(os.path.join(self.dir, "Settings.ini"), "w") as f:
            f.write("\r\n".join(lines) + "\r\n")
        with open(os.path.join(self.dir, "resolv.conf"), "w") as f:
            f.write("nameserver 127.0.0.1\n")
        if users:
            self.write_users(users)
        self.proc = None

    def write_users(self, users):
        path = os.path.join(self.dir, "User.dat")
        db = sqlite3.connect(path)
        db.execute("CREATE TABLE records (loginname VARCHAR(20), password VARCHAR(20), "
                   "hisowncomputer BOOLEAN, sendmails INTEGER, lastmail VARCHAR(24), "
                   "lastip VARCHAR(15), locked BOOLEAN, maxmailsize INTEGER)")
        for u in users:
            db.execute("INSERT INTO records VALUES (?,?,?,?,?,?,?,?)",
                       (u["login"], u["password"], u.get("own", 0), 0, "", "",
                        u.get("locked", 0), u.get("maxkb", 1000)))
        db.commit()
        db.close()
        os.chmod(path, 0o600)

    def start(self):
        self.proc = subprocess.Popen(
            [SERVER, "--data-dir", self.dir, "--registry", os.path.join(self.dir, "registry.ini"),
             "--resolv-conf", os.path.join(self.dir, "resolv.conf"), "--only", "ServiceKovraSMTP"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + 60
        while time.time() < deadline:
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1) as s:
                    if s.recv(100).startswith(b"220"):
                        return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("kovra-server did not start")

    def stop(self, sig=signal.SIGTERM):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(sig)
            self.proc.wait(timeout=20)
        self.proc = None

    def mails(self):
        return table_rows(os.path.join(self.dir, "Mailbox", "Mails.dat"))

    def users(self):
        db = sqlite3.connect(os.path.join(self.dir, "User.dat"))
        db.row_factory = sqlite3.Row
        rows = {r["loginname"]: dict(r) for r in db.execute("SELECT * FROM records")}
        db.close()
        return rows

    def text(self, *parts):
        with open(os.path.join(self.dir, *parts), "rb") as f:
            return f.read().decode("latin-1")

    def cleanup(self):
        self.stop(signal.SIGKILL)
        shutil.rmtree(self.dir, ignore_errors=True)


class ReceiveE2E(unittest.TestCase):
    def server(self, settings=None, users=()):
        s = Server(settings or {}, users)
        self.addCleanup(s.cleanup)
        s.start()
        return s

    def test_smtplib_plain_submission_is_stored_and_queued(self):
        srv = self.server({"IfNoAllowIPs": 0})
        msg = EmailMessage()
        msg["From"] = "alice@office.example"
        msg["To"] = "bob@far.example, carol@far.example"
        msg["Subject"] = "Caf\u00e9 report"
        msg.set_content("line one\n.starts with a dot\n.\n..\nlast line\n")
        with smtplib.SMTP("127.0.0.1", srv.port, local_hostname="pc-17") as c:
            code, banner = c.ehlo()
            self.assertEqual(code, 250)
            self.assertEqual(banner, b"localhost\nAUTH LOGIN\nHELP")
            refused = c.send_message(msg)
            self.assertEqual(refused, {})
            with self.assertRaises(smtplib.SMTPRecipientsRefused) as err:
                c.sendmail("alice@office.example", ["nobody"], b"Subject: x\r\n\r\nx\r\n")
            self.assertEqual(err.exception.recipients["nobody"],
                             (553, b"Invalid email address: <nobody>"))
            self.assertEqual(c.noop(), (250, b"Ok"))
        srv.stop()

        mails = srv.mails()
        self.assertEqual(len(mails), 1)
        m = mails[0]
        self.assertEqual(m["from"], "alice@office.example")
        self.assertEqual(m["to"].split("\r\n") if "\r\n" in m["to"] else m["to"].split("\n"),
                         ["bob@far.example?0", "carol@far.example?0"])
        self.assertEqual(m["to1"], "bob@far.example")
        self.assertEqual(m["subject"], "Caf\u00e9 report")
        self.assertEqual(m["stat"], 0)
        self.assertEqual(m["priority"], 3)
        self.assertEqual(m["sender"], "")  # EHLO stores no greeting name
        self.assertEqual(m["senderip"], "Localhost")
        stored = read_bytes(m["filename"])
        # The trace line names the EHLO name, though the record's sender stays empty.
        self.assertTrue(stored.startswith(b"Received: from pc-17 ([127.0.0.1]) by "), stored[:120])
        self.assertIn(b"\r\nMessage-ID: <", stored.split(b"\r\n\r\n")[0])
        body = stored.split(b"\r\n\r\n", 1)[1]
        # smtplib stuffs the dots; the file holds the text as it was meant.
        self.assertIn(b"line one\r\n.starts with a dot\r\n.\r\n..\r\nlast line\r\n", body)
        # The size is the text as received, before the three added header lines
        # (Received, Message-ID, and Date, which the message lacked).
        self.assertTrue(stored.split(b"\r\n", 3)[2].startswith(b"Date: "), stored[:300])
        self.assertEqual(m["size"], len(stored.split(b"\r\n", 3)[3]))

        log = srv.text("Mailbox", "Receive.txt")
        for line in ["]- Connection is opened.", "]- Mail From: alice@office.example",
                     "]- Mail To: bob@far.example", "]- Invalid email address: nobody",
                     "DataMail has been received ( %d bytes)." % m["size"], "]- Connection is closed."]:
            self.assertIn(line, log)
        status = srv.text("Mailbox", "Status.txt")
        for line in ["]Start Receive Server", "]Set the bind IPs of SMTP server.",
                     "]IPs binded. Bind count is: ", "]Max connections of SMTP server is: 10",
                     "]Receive server started"]:
            self.assertIn(line, status)

    def test_smtplib_authentication_and_size_limit(self):
        srv = self.server({"SMTPAuth": 1},
                          users=[{"login": "alice", "password": "Secret7", "maxkb": 1},
                                 {"login": "locky", "password": "pw", "locked": 1}])
        with smtplib.SMTP("127.0.0.1", srv.port) as c:
            with self.assertRaises(smtplib.SMTPSenderRefused) as err:
                c.sendmail("a@b.c", ["x@y.z"], b"Subject: x\r\n\r\nx\r\n")
            self.assertEqual(err.exception.smtp_code, 553)
            with self.assertRaises(smtplib.SMTPAuthenticationError) as err:
                c.login("alice", "secret7")  # the password's case matters
            self.assertEqual(err.exception.smtp_code, 535)
            self.assertEqual(err.exception.smtp_error, b"Authentication Failed")
            with self.assertRaises(smtplib.SMTPAuthenticationError) as err:
                c.login("locky", "pw")
            self.assertEqual(err.exception.smtp_error, b"Account Locked")
            self.assertEqual(c.login("alice", "Secret7"), (235, b"welcome alice"))
            head = b"Subject: sized\r\n\r\n"
            exact = head + b"a" * (1000 - len(head) - 2) + b"\r\n"
            with self.assertRaises(smtplib.SMTPDataError) as err:
                c.sendmail("alice@office.example", ["bob@far.example"], exact + b"b")
            self.assertEqual((err.exception.smtp_code, err.exception.smtp_error),
                             (530, b"Mail size is too big."))
            self.assertEqual(c.sendmail("alice@office.example", ["bob@far.example"], exact), {})
        srv.stop()
        mails = srv.mails()
        self.assertEqual([(m["sender"], m["size"]) for m in mails], [("alice", 1000)])
        alice = srv.users()["alice"]
        self.assertEqual(alice["sendmails"], 1)
        self.assertEqual(alice["lastip"], "127.0.0.1")
        self.assertIn("]- 535 Account Locked", srv.text("Mailbox", "Receive.txt"))

    def test_swaks(self):
        srv = self.server({"SMTPAuth": 1}, users=[{"login": "bob", "password": "Pa55"}])
        base = ["swaks", "--server", "127.0.0.1", "--port", str(srv.port), "--from", "bob@office.example",
                "--to", "ann@far.example", "--helo", "bobs-pc", "--header", "Subject: via swaks",
                "--body", "Hello from swaks\n..\nend"]
        ok = subprocess.run(base + ["--auth", "LOGIN", "--auth-user", "bob", "--auth-password", "Pa55"],
                            capture_output=True, text=True, timeout=30)
        self.assertEqual(ok.returncode, 0, ok.stdout + ok.stderr)
        self.assertIn("<-  235 welcome bob", ok.stdout)
        self.assertIn("<-  250 Ok", ok.stdout)
        bad = subprocess.run(base + ["--auth", "LOGIN", "--auth-user", "bob", "--auth-password", "nope"],
                             capture_output=True, text=True, timeout=30)
        self.assertNotEqual(bad.returncode, 0)
        self.assertIn("535 Authentication Failed", bad.stdout)
        srv.stop()
        mails = srv.mails()
        self.assertEqual(len(mails), 1)
        self.assertEqual(mails[0]["subject"], "via swaks")
        self.assertEqual(mails[0]["sender"], "bob")
        stored = read_bytes(mails[0]["filename"])
        # swaks greets with EHLO, whose name the trace line names (the sender is the AUTH user).
        self.assertRegex(stored[:100], rb"^Received: from [^ (]+ \(\[127\.0\.0\.1\]\) by ")
        # Its "Message-Id:" is not the case-sensitive "Message-ID:", so one is added.
        self.assertIn(b"\r\nMessage-ID: <", stored.split(b"\r\n\r\n")[0])
        self.assertIn(b"\r\nMessage-Id: <", stored.split(b"\r\n\r\n")[0])
        self.assertIn(b"\r\nHello from swaks\r\n..\r\nend\r\n", stored)

    def test_confirmed_mail_survives_a_crash(self):
        srv = self.server()
        with smtplib.SMTP("127.0.0.1", srv.port) as c:
            c.helo("pc")
            for i in range(20):
                c.sendmail("a@office.example", ["z@far.example"], b"Subject: n%d\r\n\r\nbody\r\n" % i)
        srv.stop(signal.SIGKILL)  # no graceful save: only what was made durable remains
        srv.start()
        srv.stop()
        mails = srv.mails()
        self.assertEqual(sorted(m["subject"] for m in mails), sorted("n%d" % i for i in range(20)))
        for m in mails:
            self.assertIn(b"Subject: " + m["subject"].encode(), read_bytes(m["filename"]))

    def test_settings_guards_and_allowed_ips(self):
        srv = Server({"MaxMessageSize": 2000, "TimeOut": 500, "MaxConnections": 3})
        self.addCleanup(srv.cleanup)
        with open(os.path.join(srv.dir, "ip.txt"), "w") as f:
            f.write("127.0.0.3\r\n127.0.0.10-127.0.0.20\r\n")
        srv.start()
        with smtplib.SMTP("127.0.0.1", srv.port) as c:
            c.helo("pc")
            head = b"Subject: cap\r\n\r\n"
            exact = head + b"a" * (2000 - len(head) - 2) + b"\r\n"
            with self.assertRaises(smtplib.SMTPDataError) as err:
                c.sendmail("a@office.example", ["z@far.example"], exact + b"b")
            self.assertEqual(err.exception.smtp_code, 552)
            self.assertEqual(c.sendmail("a@office.example", ["z@far.example"], exact), {})
            # Idle past TimeOut: the server says why and hangs up.
            self.assertTrue(select.select([c.sock], [], [], 30)[0], "no word from the idle server")
            code, text = c.noop()  # smtplib reads the waiting 421 as the answer
            self.assertEqual((code, text), (421, b"Timeout waiting for client input, closing connection"))
            with self.assertRaises(smtplib.SMTPServerDisconnected):
                c.noop()
        for source, admitted in [("127.0.0.3", True), ("127.0.0.15", True), ("127.0.0.2", False)]:
            with socket.create_connection(("127.0.0.1", srv.port), source_address=(source, 0)) as s:
                f = s.makefile("rb")
                self.assertEqual(f.readline(), b"220 Welcome to the Courvane SMTP Server\r\n")
                if admitted:
                    s.sendall(b"NOOP\r\n")
                    self.assertEqual(f.readline(), b"250 Ok\r\n")
                else:
                    self.assertEqual(f.readline(), ("406 <%s> IP is unacceptable!\r\n" % source).encode())
                    self.assertEqual(f.readline(), b"")
        srv.stop()
        self.assertEqual(len(srv.mails()), 1)
        self.assertIn("]- 406 <127.0.0.2> IP is unacceptable!", srv.text("Mailbox", "Receive.txt"))


if __name__ == "__main__":
    SERVER = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
