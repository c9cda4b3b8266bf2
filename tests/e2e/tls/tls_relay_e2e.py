#!/usr/bin/python3
"""TLS both ways through the whole relay: the real kovra-server (all three
services) takes mail over STARTTLS from smtplib and delivers it over STARTTLS
to aiosmtpd sinks, found through dnsmasq's MX records or as a relay account
with AUTH.

Usage: tls_relay_e2e.py PATH/TO/kovra-server   (as root, inside `unshare -n`)
"""
import os
import smtplib
import ssl
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "relay"))
from relay_harness import Dns, Net, Relay, Sink, Workdir, free_port, send_log  # noqa: E402

SERVER = None
STATE_SENT = 2


class TlsRelayTest(unittest.TestCase):
    def setUp(self):
        self.work = Workdir()
        self.addCleanup(self.work.remove)
        self.net = n = Net()
        self.sender_port = free_port()
        certs = os.path.join(self.work.path, "certs")
        subprocess.run([SERVER, "--make-test-cert", certs], check=True, capture_output=True)
        self.cert, self.key = os.path.join(certs, "kovra-test.crt"), os.path.join(certs, "kovra-test.key")
        self.dns = self.peer(Dns(self.work.path, n(53), mx=[("far.test", "mx.far.test", 10)],
                                 a=[("mx.far.test", n(2))]))
        self.mx = self.peer(Sink(self.work.path, n(2), self.sender_port, "--tls-cert", self.cert,
                                 "--tls-key", self.key))

    def peer(self, p):
        self.addCleanup(p.stop)
        return p

    def relay(self, prepare=None, settings=None):
        r = Relay(SERVER, self.work.path, self.net(53), self.sender_port,
                  dict({"SMTP.TLSCertFile": self.cert, "SMTP.TLSKeyFile": self.key, "SMTP.IfNoAllowIPs": 1},
                       **(settings or {})))
        if prepare:
            prepare(r)
        self.addCleanup(r.stop)
        return r.start()

    def submit_over_tls(self, relay, subject):
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        with smtplib.SMTP("127.0.0.1", relay.smtp_port, timeout=20) as c:
            c.starttls(context=ctx)
            c.sendmail("alice@office.test", ["bob@far.test"],
                       ("From: alice@office.test\r\nTo: bob@far.test\r\nSubject: %s\r\n\r\nHi.\r\n" % subject).encode())

    def test_mail_in_over_starttls_goes_out_over_starttls(self):
        relay = self.relay()
        self.submit_over_tls(relay, "both ways")
        msg = self.mx.wait_messages(1)[0]
        self.assertEqual(msg["tls"], "TLSv1.3")
        self.assertEqual(msg["message"]["Subject"], "both ways")
        # smtplib's EHLO name is named too.
        self.assertRegex(msg["message"]["Received"],
                         r"^from [^ (]+ \(\[127\.0\.0\.1\]\) \(using TLSv1\.3 with cipher \S+\) by ")
        self.assertEqual([c.split(" ", 1)[1].split(" ")[0] for c in self.mx.commands() if "<connected>" not in c],
                         ["EHLO", "STARTTLS", "EHLO", "RSET", "MAIL", "RCPT", "DATA"])
        self.assertIn("]TLS started: TLSv1.3 with cipher ", send_log(relay))

    def test_relay_account_with_auth_over_starttls(self):
        port = free_port()
        smarthost = self.peer(Sink(self.work.path, self.net(4), port, "--auth", "relayuser:relaypw",
                                   "--tls-cert", self.cert, "--tls-key", self.key))
        relay = self.relay(lambda r: r.relay_accounts([(self.net(4), port, True, "relayuser", "relaypw", True)]))
        self.submit_over_tls(relay, "via the smarthost")
        msg = smarthost.wait_messages(1)[0]
        self.assertEqual((msg["tls"], msg["auth_login"]), ("TLSv1.3", "relayuser"))
        verbs = [c.split(" ", 1)[1].split(" ")[0] for c in smarthost.commands() if "<connected>" not in c]
        self.assertLess(verbs.index("STARTTLS"), verbs.index("AUTH"))
        self.assertEqual(self.mx.messages(), [])

    def test_later_deliveries_to_a_server_resume_its_tls_session(self):
        # A new connection per mail: a kept one would need no new session at all.
        relay = self.relay(settings={"MailsPerConnection": 1})
        for i in range(3):
            self.submit_over_tls(relay, "mail %d" % i)
            self.mx.wait_messages(i + 1)  # one after the other: each may use the last one's ticket
        got = self.mx.wait_messages(3)
        self.assertEqual([m["tls"] for m in got], ["TLSv1.3"] * 3)
        self.assertEqual([m["tls_resumed"] for m in got], [False, True, True])
        self.assertEqual(send_log(relay).count(", session resumed."), 2)

    def test_a_renewed_certificate_is_served_after_ldst(self):
        # The files are replaced in place, as a renewal does; the control
        # port's LDST makes the Receive Service load them again.
        relay = self.relay()
        relay.set_admin_password("tls-admin-pw")

        def served():
            ctx = ssl.create_default_context()
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            with smtplib.SMTP("127.0.0.1", relay.smtp_port, timeout=20) as c:
                c.starttls(context=ctx)
                return c.sock.getpeercert(binary_form=True)

        first = served()
        renewed = os.path.join(self.work.path, "renewed")
        subprocess.run([SERVER, "--make-test-cert", renewed], check=True, capture_output=True)
        for name, target in (("kovra-test.crt", self.cert), ("kovra-test.key", self.key)):
            with open(os.path.join(renewed, name), "rb") as src, open(target, "wb") as dst:
                dst.write(src.read())
        self.assertEqual(served(), first, "nothing changes before LDST")
        c = relay.control("tls-admin-pw")
        self.assertEqual(c.ask("LDST"), "250 OK")
        c.close()
        with open(self.cert, "rb") as f:
            expected = ssl.PEM_cert_to_DER_cert(f.read().decode())
        self.assertEqual(served(), expected)
        # Mail still goes through on the new certificate.
        self.submit_over_tls(relay, "after renewal")
        self.assertEqual(self.mx.wait_messages(1)[0]["message"]["Subject"], "after renewal")

if __name__ == "__main__":
    SERVER = sys.argv.pop(1)
    unittest.main(verbosity=2)
