#!/usr/bin/python3
"""DKIM signing as a receiver sees it: the real kovra-server with keys made by
its own --dkim-keygen, the public keys served as TXT records by dnsmasq, mail
delivered through MX records to aiosmtpd sinks, and every delivered message
checked with Python's dkim package, which looks the keys up in that dnsmasq
(never the machine's resolver).

Usage: test_dkim.py PATH/TO/kovra-server   (as root, inside `unshare -n`)
"""
import os
import re
import shutil
import smtplib
import subprocess
import sys
import unittest

import dkim
import dns.message
import dns.query
import dns.rdatatype

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "relay"))
from relay_harness import PEERS, Net, Process, Relay, Sink, Workdir, free_port, send_log, wait_for  # noqa: E402

SERVER = None
DOMAINS = ("a.test", "b.test", "c.test")
# A 1x1 PNG for the HTML signature's inline image.
PNG = bytes.fromhex("89504e470d0a1a0a0000000d4948445200000001000000010806000000"
                    "1f15c4890000000d49444154789c6360000002000154a24f5d0000000049454e44ae426082")


def keygen(data_dir, domain, selector, kind):
    r = subprocess.run([SERVER, "--data-dir", data_dir, "--dkim-keygen", domain, selector, "--type", kind],
                       capture_output=True, text=True, timeout=60)
    if r.returncode != 0:
        raise AssertionError("keygen failed: " + r.stderr)
    record = [l for l in r.stdout.splitlines() if l.startswith("v=DKIM1;")]
    assert len(record) == 1, r.stdout
    return "%s._domainkey.%s" % (selector, domain), record[0]


class DkimDns:
    """dnsmasq with the MX records of the sinks and the DKIM TXT records; a
    TXT value longer than 255 bytes is served as several strings."""

    def __init__(self, workdir, address, mx, a, txt):
        opts = ["--mx-host=%s,%s,10" % m for m in mx] + ["--host-record=%s,%s" % r for r in a]
        for name, value in txt:
            parts = [value[i:i + 255] for i in range(0, len(value), 255)]
            opts.append("--txt-record=%s,%s" % (name, ",".join(parts)))
        self.address = address
        self.p = Process(["sh", os.path.join(PEERS, "dnsmasq.sh"), address, "53"] + opts,
                         os.path.join(workdir, "dnsmasq.log"), ready="started")

    def txt(self, name, timeout=5):
        """dkimpy's DNS hook: asks this dnsmasq only and joins the strings."""
        if isinstance(name, bytes):
            name = name.decode()
        reply = dns.query.udp(dns.message.make_query(name, dns.rdatatype.TXT), self.address, timeout=timeout)
        for rrset in reply.answer:
            if rrset.rdtype == dns.rdatatype.TXT:
                return b"".join(list(rrset.items)[0].strings)
        return None

    def stop(self):
        self.p.stop()


def dkim_headers(data):
    return re.findall(rb"(?mi)^DKIM-Signature:.*(?:\r?\n[ \t].*)*", data)


class DkimTest(unittest.TestCase):
    def setUp(self):
        self.work = Workdir()
        self.addCleanup(self.work.remove)
        self.net = Net()
        self.port = free_port()
        n = self.net
        self.data = os.path.join(self.work.path, "data")
        os.makedirs(self.data)
        # Keys made the way an administrator makes them.
        txt = [keygen(self.data, "office.test", "rsa2026", "rsa"),
               keygen(self.data, "ed.test", "ed2026", "ed25519"),
               keygen(self.data, "bounce.test", "b1", "ed25519")]
        self.assertGreater(len(txt[0][1]), 255)  # the RSA record needs two strings
        self.dns = self.peer(DkimDns(self.work.path, n(53),
                                     mx=[(d, "mx." + d) for d in DOMAINS],
                                     a=[("mx." + d, n(2 + i)) for i, d in enumerate(DOMAINS)], txt=txt))
        self.sinks = [self.peer(Sink(self.work.path, n(2 + i), self.port)) for i in range(len(DOMAINS))]

    def peer(self, p):
        self.addCleanup(p.stop)
        return p

    def relay(self, settings=None, prepare=None):
        s = {"DKIM.Enabled": 1}
        s.update(settings or {})
        r = Relay(SERVER, self.work.path, self.net(53), self.port, s)
        if prepare:
            prepare(r)
        self.addCleanup(r.stop)
        return r.start()

    def verify(self, data):
        return dkim.verify(data, dnsfunc=self.dns.txt)

    def delivered(self, count):
        """The messages at each of the three sinks, once each has `count`."""
        return [s.wait_messages(count) for s in self.sinks]

    def assert_signed_once(self, data, domain):
        headers = dkim_headers(data)
        self.assertEqual(len(headers), 1, data[:2000])
        h = re.sub(rb"\s+", b"", headers[0])
        self.assertIn(b"d=" + domain.encode() + b";", h)
        self.assertIn(b"c=relaxed/relaxed;", h)
        self.assertIn(b";t=", h)
        self.assertNotIn(b";l=", h)
        signed = re.search(rb";h=([^;]*);", h).group(1).lower().split(b":")
        self.assertEqual(signed.count(b"from"), 2)  # From signed once more than present
        for name in (b"to", b"subject", b"date"):
            self.assertIn(name, signed)
        self.assertTrue(self.verify(data), data[:2000])
        return headers[0]

    # ---------------------------------------------------------------------------
    def test_rsa_signed_mail_verifies_at_every_sink_and_tampering_breaks_it(self):
        r = self.relay()
        rcpts = ["x@a.test", "y@b.test", "z@c.test"]
        cases = [
            # (name, envelope sender, From header, body, signing domain or None)
            ("plain", "alice@office.test", "Alice <alice@office.test>", b"Hello there.\r\n", "office.test"),
            ("dots", "alice@office.test", "alice@office.test",
             b".leading dot\r\n..two dots\r\n.\r\nend\r\n", "office.test"),
            ("8bit", "alice@office.test", "\"Office, Sales\" <sales@Office.Test>",
             "Gr\u00fc\u00dfe aus K\u00f6ln, caf\u00e9 \u2014 ok\r\n".encode("utf-8"), "office.test"),
            # The From: domain has no key: the envelope sender's domain signs.
            ("envelope", "list@bounce.test", "someone@nokey.test", b"Via a list.\r\n", "bounce.test"),
            # The From: domain wins over the envelope sender's.
            ("from-wins", "list@bounce.test", "Ed <ed@ed.test>", b"From Ed.\r\n", "ed.test"),
        ]
        bodies = {}
        for i, (name, env_from, from_header, body, _) in enumerate(cases):
            head = ("From: %s\r\nTo: %s\r\nSubject: case %s\r\nDate: Sun, 13 Dec 2026 10:00:00 +0000\r\n"
                    "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
                    "Content-Transfer-Encoding: 8bit\r\n\r\n" % (from_header, ", ".join(rcpts), name)).encode()
            with smtplib.SMTP("127.0.0.1", r.smtp_port, timeout=20) as c:
                c.sendmail(env_from, rcpts, head + body)
            bodies[name] = body
            self.delivered(i + 1)
        per_sink = [sorted(s.messages(), key=lambda m: m["message"]["Subject"]) for s in self.sinks]
        by_case = {name: [m for sink in per_sink for m in sink if m["message"]["Subject"] == "case " + name]
                   for name, *_ in cases}
        for name, _, _, body, domain in cases:
            with self.subTest(case=name):
                got = by_case[name]
                self.assertEqual(len(got), 3)
                headers = {self.assert_signed_once(m["data"], domain) for m in got}
                # (RSA and Ed25519 signatures are deterministic: the image ids
                # of the HTML case below show that the groups share one copy.)
                self.assertEqual(len(headers), 1, "one signature for the three domains")
                # The body arrives as submitted: signing touched only the header.
                self.assertTrue(got[0]["data"].endswith(b"\r\n\r\n" + body), got[0]["data"][-300:])
        # The control case: one changed body byte fails verification.
        data = by_case["plain"][0]["data"]
        self.assertFalse(self.verify(data.replace(b"Hello there.", b"Hello there!")))
        self.assertFalse(self.verify(data.replace(b"Subject: case plain", b"Subject: case plaiN")))

    def test_ed25519_signs_the_html_mail_after_the_signature_text_and_image(self):
        def prepare(r):
            os.makedirs(r.path("Signature"), exist_ok=True)
            with open(r.path("Signature", "TextSign.txt"), "w") as f:
                f.write("-- \r\nEd's office, signed\r\n")
            with open(r.path("Signature", "HTMLSign.txt"), "w") as f:
                f.write('<p>Ed\'s office <img src="file:logo.png"></p>\r\n')
            with open(r.path("Signature", "logo.png"), "wb") as f:
                f.write(PNG)
        r = self.relay({"Signature.InsertSignature": 1}, prepare)
        html = ("From: Ed <ed@ed.test>\r\nTo: x@a.test, y@b.test, z@c.test\r\nSubject: html\r\n"
                "Date: Sun, 13 Dec 2026 10:00:00 +0000\r\nMIME-Version: 1.0\r\n"
                "Content-Type: multipart/alternative; boundary=\"b1\"\r\n\r\n"
                "--b1\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\nHi.\r\n.dot line\r\n"
                "--b1\r\nContent-Type: text/html; charset=us-ascii\r\n\r\n<html><body><p>Hi.</p></body></html>\r\n"
                "--b1--\r\n")
        with smtplib.SMTP("127.0.0.1", r.smtp_port, timeout=20) as c:
            c.sendmail("ed@ed.test", ["x@a.test", "y@b.test", "z@c.test"], html.encode())
        got = [m[0] for m in self.delivered(1)]
        headers = {self.assert_signed_once(m["data"], "ed.test") for m in got}
        self.assertEqual(len(headers), 1)
        self.assertIn(b"a=ed25519-sha256", re.sub(rb"\s+", b"", headers.pop()))
        msg = got[0]["message"]
        self.assertIn("Ed's office, signed", msg.get_body(preferencelist=("plain",)).get_content())
        cid = re.search(r'src="cid:([^"]+)"', msg.get_body(preferencelist=("html",)).get_content()).group(1)
        images = [p for p in msg.walk() if p.get_content_type() == "image/png"]
        self.assertEqual(len(images), 1)
        self.assertEqual(images[0]["Content-ID"], "<%s>" % cid)
        # Every group got the same prepared message, image ids included.
        self.assertEqual(len({m["data"] for m in got}), 1)
        self.assertFalse(self.verify(got[0]["data"].replace(b"Hi.", b"Ho.", 1)))

    def test_no_key_sends_unchanged_and_settings_reload_reads_the_keys_again(self):
        bad = os.path.join(self.work.path, "outside.pem")
        shutil.copy(os.path.join(self.data, "DKIM", "ed.test.ed2026.pem"), bad)
        os.symlink(bad, os.path.join(self.data, "DKIM", "link.pem"))
        table = os.path.join(self.data, "dkim.txt")
        os.rename(table, table + ".later")
        r = self.relay()
        r.set_admin_password("dkim-admin-pw")

        def send(subject, sender):
            msg = r.submit(sender, ["x@a.test"], subject=subject)
            return msg.encode()
        sent = send("before", "ed@ed.test")
        first = self.sinks[0].wait_messages(1)[0]["data"]
        self.assertEqual(dkim_headers(first), [])
        self.assertTrue(first.endswith(sent), first)  # nothing but the relay's own trace lines added

        # Keys come back with LDST; lines that climb out of DKIM/ are refused.
        with open(table + ".later") as f:
            good = f.read()
        with open(table, "w") as f:
            f.write("# signing domains\r\nevil.test:s1:../outside.pem\r\nlinked.test:s1:link.pem\r\n"
                    "broken line\r\n" + good)
        c = r.control("dkim-admin-pw")
        self.assertEqual(c.ask("LDST"), "250 OK")
        c.close()
        status = wait_for(lambda: "DKIM: 3 signing domain(s)." in r.text("Mailbox", "Status.txt") and
                          r.text("Mailbox", "Status.txt"), 10, "the DKIM keys to be read again")
        self.assertEqual(status.count("is not inside the DKIM folder"), 2, status)
        self.assertIn("not \"domain:selector:key file\"", status)

        send("after", "ed@ed.test")
        send("outside", "someone@evil.test")
        got = {m["message"]["Subject"]: m["data"] for m in self.sinks[0].wait_messages(3)}
        self.assert_signed_once(got["after"], "ed.test")
        self.assertEqual(dkim_headers(got["outside"]), [])
        self.assertNotIn("DKIM signing failed", send_log(r))


def main():
    global SERVER
    SERVER = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)


if __name__ == "__main__":
    main()
