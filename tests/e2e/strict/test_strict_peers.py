#!/usr/bin/python3
"""Delivery that strict receiving servers accept. The real kovra-server with
its default greeting settings delivers to a private Postfix instance set up as
a strict mail exchanger (HELO required and fully qualified, no unauthorised
pipelining, strict envelopes and SMTPUTF8), directly through dnsmasq's MX
records or through a second Postfix instance, a relay host taking mail only
after AUTH inside STARTTLS. Office mail programs (msmtp, s-nail) submit;
what the exchanger logged and kept in its Maildir is checked. One table of
cases; every peer is started and stopped by the test, on loopback.

Usage: test_strict_peers.py PATH/TO/kovra-server   (as root, inside `unshare -n`)
"""
import email
import email.policy
import os
import re
import smtplib
import socket
import ssl
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "relay"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "peers"))
from relay_harness import Dns, Net, Relay, Workdir, free_port, wait_for  # noqa: E402
from postfix_peer import Postfix  # noqa: E402

SERVER = None
SIGNATURE = "-- Sent through the office relay."
NOTES = "Meeting notes\nline two\n"
SIGNED = ("From: alice@office.test\r\nTo: bob@strict.test\r\nSubject: signed\r\nMIME-Version: 1.0\r\n"
          "Content-Type: multipart/signed; micalg=pgp-sha256; protocol=\"application/pgp-signature\"; "
          "boundary=\"s\"\r\n\r\n--s\r\nContent-Type: text/plain\r\n\r\nsigned body\r\n"
          "--s\r\nContent-Type: application/pgp-signature\r\n\r\n-----BEGIN PGP SIGNATURE-----\r\nabc\r\n"
          "-----END PGP SIGNATURE-----\r\n--s--\r\n")


def local_fqdn():
    """What `hostname -f` finds, when it is dotted."""
    try:
        name = subprocess.run(["hostname", "-f"], capture_output=True, text=True, timeout=10).stdout.strip()
    except OSError:
        return None
    return name if "." in name.strip(".") else None


class StrictPeersTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = Workdir()
        n = cls.net = Net()
        cls.mx_port, cls.relay_port = free_port(), free_port()
        cls.stack = []
        certs = os.path.join(cls.work.path, "certs")
        subprocess.run([SERVER, "--make-test-cert", certs], check=True, capture_output=True)
        cert, key = os.path.join(certs, "kovra-test.crt"), os.path.join(certs, "kovra-test.key")
        os.chmod(certs, 0o755)
        os.chmod(key, 0o644)  # the peers' own copy of a throw-away key
        try:
            cls.stack.append(Dns(cls.work.path, n(53), mx=[("strict.test", "mx.strict.test", 10)],
                                 a=[("mx.strict.test", n(2))]))
            cls.mx = Postfix(cls.work.path, "mx", n(2), cls.mx_port, cert, key, domains=["strict.test"],
                             mailboxes=["bob@strict.test"])
            cls.stack.append(cls.mx)
            cls.smarthost = Postfix(cls.work.path, "smarthost", n(3), cls.relay_port, cert, key, strict=False,
                                    relay_users=[("carol", "office.test", "Relay-Pass-1")],
                                    next_hop=(n(2), cls.mx_port))
            cls.stack.append(cls.smarthost)
            r = cls.relay = Relay(SERVER, cls.work.path, n(53), cls.mx_port, {
                "SMTP.TLSCertFile": cert, "SMTP.TLSKeyFile": key, "SMTP.SMTPAuth": 1,
                "Signature.InsertSignature": 1, "UseRule": 1})
            r.users([("alice", "Alice-Pass-1", 0, 0, 0), ("carol", "Carol-Pass-1", 0, 1, 1)])
            # Carol's own route, put before direct delivery by her rule.
            r.relay_accounts([(n(3), cls.relay_port, True, "carol@office.test", "Relay-Pass-1", True)], user="carol")
            r.user_file("carol", "Rule.txt", ["from address:carol@office.test:" + n(3)])
            os.makedirs(r.path("Signature"), exist_ok=True)
            with open(r.path("Signature", "TextSign.txt"), "w") as f:
                f.write(SIGNATURE + "\r\n")
            r.start()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "relay", None):
            cls.relay.stop()
        for p in reversed(cls.stack):
            p.stop()
        cls.work.remove()

    # --- the office mail programs -------------------------------------------------
    def msmtp(self, user, password, rcpt, message):
        r = subprocess.run(["msmtp", "--host=127.0.0.1", "--port=%d" % self.relay.smtp_port, "--tls=on",
                            "--tls-starttls=on", "--tls-certcheck=off", "--auth=login", "--user=" + user,
                            "--passwordeval=echo " + password, "--from=%s@office.test" % user, rcpt],
                           input=message.encode(), capture_output=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)

    def snail(self, user, password, rcpt, subject, body, attach):
        r = subprocess.run(["s-nail", "-n", "-#", "-S", "mta=smtp://127.0.0.1:%d" % self.relay.smtp_port,
                            "-S", "smtp-use-starttls", "-S", "tls-verify=ignore", "-S", "smtp-auth=login",
                            "-S", "smtp-auth-user=" + user, "-S", "smtp-auth-password=" + password,
                            "-S", "from=%s@office.test" % user, "-S", "sendwait", "-S", "ttycharset=utf-8",
                            "-s", subject, "-a", attach, rcpt],
                           input=body.encode(), capture_output=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr + r.stdout)

    def arrived(self, subject):
        def find():
            for raw in self.mx.maildir("bob@strict.test"):
                m = email.message_from_bytes(raw, policy=email.policy.default)
                if m["Subject"] == subject:
                    return m
            return None
        return wait_for(find, 90, "%r at the strict exchanger" % subject)

    def kovra_sessions(self, log):
        """The exchanger's disconnect lines of sessions that sent mail (helo, commands)."""
        return re.findall(r"disconnect from \S+ (ehlo=\d+ .*)", log)

    def test_strict_peers(self):
        greeting = local_fqdn()
        greeting_re = re.escape(greeting) if greeting else r"\[127\.\d+\.\d+\.\d+\]"
        notes = os.path.join(self.work.path, "notes.txt")
        with open(notes, "w") as f:
            f.write(NOTES)
        plain = "From: %s\r\nTo: bob@strict.test\r\nSubject: %s\r\n\r\nHello Bob.\r\n"
        cases = [
            # name, submit, subject, route, what the exchanger must hold
            ("direct, no Date header", lambda: self.msmtp("alice", "Alice-Pass-1", "bob@strict.test",
                                                          plain % ("alice@office.test", "direct")),
             "direct", "direct", {"signed": True}),
            ("s-nail with an attached text file", lambda: self.snail("alice", "Alice-Pass-1", "bob@strict.test",
                                                                    "with notes", "See the notes.\n", notes),
             "with notes", "direct", {"signed": True, "attachment": NOTES}),
            ("through the relay host with AUTH", lambda: self.msmtp("carol", "Carol-Pass-1", "bob@strict.test",
                                                                   plain % ("carol@office.test", "relayed")),
             "relayed", "relay", {"signed": True}),
            ("an OpenPGP signed mail", lambda: self.msmtp("alice", "Alice-Pass-1", "bob@strict.test", SIGNED),
             "signed", "direct", {"signed": False, "sealed": "signed body"}),
        ]
        for name, submit, subject, route, want in cases:
            with self.subTest(name):
                submit()
                m = self.arrived(subject)
                # The relay's trace line names the mail program's EHLO name.
                if route == "relay":
                    self.assertTrue(any("smarthost.peer.test" in h for h in m.get_all("Received")), m.get_all("Received"))
                # The Postfix that took it from Kovra names Kovra's greeting.
                hop = "smarthost" if route == "relay" else "mx"
                self.assertTrue(any(re.match(r"from %s \(\S+ \[127\.0\.0\.1\]\)\s+\(using TLS.*by %s\.peer\.test"
                                             % (greeting_re, hop), " ".join(h.split()))
                                    for h in m.get_all("Received")), m.get_all("Received"))
                kovra_received = [h for h in m.get_all("Received") if "Microsoft SMTPSVC" in h]
                self.assertEqual(len(kovra_received), 1, m.get_all("Received"))
                self.assertRegex(kovra_received[0], r"^from [^ (]+ \(\[127\.0\.0\.1\]\)")
                self.assertIsNotNone(m["Date"], "a Date header is added where the mail had none")
                text = m.get_body(preferencelist=("plain",)).get_content()
                self.assertEqual(SIGNATURE in text, want["signed"], text)
                if "attachment" in want:
                    files = [p for p in m.iter_attachments() if p.get_filename() == "notes.txt"]
                    self.assertEqual(len(files), 1)
                    self.assertEqual(files[0].get_content().replace("\r\n", "\n"), want["attachment"])
                if "sealed" in want:
                    self.assertIn(want["sealed"].encode() + b"\n--s\n", m.as_bytes().replace(b"\r\n", b"\n"))
                    self.assertNotIn(SIGNATURE.encode(), m.as_bytes())
        # Kovra's own conversations: greeted with the full name or the address
        # literal, accepted, and every one ended with QUIT (a conversation kept
        # for the next mail ends a few seconds later).
        def ended(peer, mails):
            sessions = [s for s in self.kovra_sessions(peer.log()) if "data=" in s]
            done = sum(int(n) for s in sessions for n in re.findall(r"data=(\d+)", s))
            return done >= mails and sessions
        for peer, mails, who in ((self.mx, 4, "exchanger"), (self.smarthost, 1, "relay host")):
            for s in wait_for(lambda: ended(peer, mails), 60, "the %s's sessions to end" % who):
                self.assertIn("quit=1", s, "%s: %s" % (who, s))
        mx_log, relay_log = self.mx.log(), self.smarthost.log()
        self.assertNotIn("Helo command rejected", mx_log)
        self.assertRegex(relay_log, r"sasl_method=LOGIN, sasl_username=carol@office.test")
        self.assertIn("Greeting name in use: " + (greeting or "the address literal"),
                      self.relay.text("Mailbox", "Status.txt"))

    def test_utf8_addresses_are_refused_at_the_envelope(self):
        ctx = ssl.create_default_context()
        ctx.check_hostname, ctx.verify_mode = False, ssl.CERT_NONE
        with smtplib.SMTP("127.0.0.1", self.relay.smtp_port, timeout=30) as c:
            c.starttls(context=ctx)
            c.login("alice", "Alice-Pass-1")
            self.assertEqual(c.docmd("MAIL FROM:<alice@office.test> SMTPUTF8")[0], 555)
            self.assertEqual(c.docmd("MAIL FROM:<alice@office.test> BODY=8BITMIME SIZE=100")[0], 250)
            c.command_encoding = "utf-8"
            code, text = c.docmd("RCPT TO:<j\u00fcrgen@strict.test>")
            self.assertEqual((code, text[:5]), (553, b"5.6.7"))
            self.assertEqual(c.docmd("RSET")[0], 250)


if __name__ == "__main__":
    SERVER = os.path.abspath(sys.argv.pop(1))
    unittest.main()
