#!/usr/bin/env python3
"""Sending limits on the real kovra-server: a client address at its limit is
refused at RCPT with a 450, the administrator's alarm mail arrives at the
sink once however many refusals follow, the counts outlive a SIGKILL, and an
account's own limit set with kovra-ctl bites where the server's would not."""
import json
import os
import signal
import smtplib
import sqlite3
import subprocess
import sys
import unittest
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "relay"))
from relay_harness import Dns, Net, Relay, Sink, Workdir, free_port, wait_for  # noqa: E402

SERVER = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else "kovra-server"
CTL = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else "kovra-ctl"
PASSWORD = "Adm1n pass"
ALARM = "Sending limit reached for 127.0.0.1"
REFUSAL = (450, b"4.7.1 Sending limit reached for 127.0.0.1, try again later")


class LimitsTest(unittest.TestCase):
    def setUp(self):
        self.work = Workdir()
        self.addCleanup(self.work.remove)
        n = Net()
        self.mx_port = free_port()
        # The sink takes both the office's mail and the administrator's.
        self.peer(Dns(self.work.path, n(53), mx=[("far.test", "mx.far.test", 10), ("relay.test", "mx.far.test", 10)],
                      a=[("mx.far.test", n(2))]))
        self.mx = self.peer(Sink(self.work.path, n(2), self.mx_port))
        self.metrics_port = free_port()
        self.n = n

    def peer(self, p):
        self.addCleanup(p.stop)
        return p

    def relay_with(self, settings):
        self.relay = Relay(SERVER, self.work.path, self.n(53), self.mx_port,
                           dict({"Metrics.Port": self.metrics_port}, **settings))
        self.addCleanup(self.relay.stop)
        return self.relay

    def ctl(self, *args):
        env = dict(self.relay.env, KOVRA_DATA_DIR=self.relay.dir, KOVRA_ADMIN_PASSWORD_FILE=self.pwfile)
        r = subprocess.run([CTL, *args], env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                           timeout=120)
        self.assertEqual(r.returncode, 0, "kovra-ctl %s: %s%s" % (" ".join(args), r.stdout, r.stderr))
        return r.stdout

    def metric(self, line_start):
        with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % self.metrics_port, timeout=10) as r:
            for line in r.read().decode().splitlines():
                if line.startswith(line_start + " "):
                    return int(float(line.split()[-1]))
        return None

    def send(self, rcpts, login=None):
        """Returns the refused recipients as smtplib reports them."""
        msg = "From: alice@office.test\r\nSubject: Hello\r\n\r\nHello there.\r\n"
        try:
            with smtplib.SMTP("127.0.0.1", self.relay.smtp_port, timeout=20) as c:
                if login:
                    c.login(*login)
                return c.sendmail("alice@office.test", rcpts, msg.encode())
        except smtplib.SMTPRecipientsRefused as e:
            return e.recipients

    def saved_count(self, kind, name):
        """The recipients Limits.dat holds for one counter (the server saves it every second)."""
        path = self.relay.path("Limits.dat")
        if not os.path.exists(path):
            return 0
        db = sqlite3.connect("file:%s?mode=ro" % path, uri=True)
        try:
            rows = db.execute("SELECT buckets FROM records WHERE kind=? AND name=?", (kind, name)).fetchall()
        except sqlite3.Error:
            return 0
        finally:
            db.close()
        return sum(int(b.split(":")[1]) for (text,) in rows for b in text.split(",") if b)

    def alarms(self):
        return [m for m in self.mx.messages() if m["message"]["Subject"] == ALARM]

    # ---------------------------------------------------------------------------
    def test_address_limit_alarm_once_and_counts_survive_a_crash(self):
        r = self.relay_with({"Limits.AddressRecipientsPerHour": 3, "Limits.AddressRecipientsPerDay": 100})
        r.start()
        self.assertEqual(self.send(["a1@far.test", "a2@far.test", "a3@far.test"]), {})
        # Five sessions of a spamming client: every recipient refused, temporarily.
        for s in range(5):
            refused = self.send(["spam%d-%d@far.test" % (s, i) for i in range(4)])
            self.assertEqual(len(refused), 4)
            self.assertEqual(set(refused.values()), {REFUSAL})

        # The accepted mail and exactly one alarm reach the sink.
        self.mx.wait_messages(2, timeout=60)
        alarm = wait_for(lambda: self.alarms(), 60, "the alarm mail")[0]
        self.assertEqual(alarm["rcpt_tos"], ["postmaster@relay.test"])
        body = alarm["message"].get_content()
        self.assertIn("client address 127.0.0.1", body)
        self.assertIn("3 recipients in the last hour (limit 3)", body)
        self.assertIn("spam0-0@far.test", body)
        self.assertEqual(self.metric('kovra_limit_refusals_total{kind="address"}'), 20)
        status = r.text("Mailbox", "Status.txt")
        self.assertEqual(status.count("Sending limit reached for client address 127.0.0.1"), 1, status)

        # A crash does not give the client a fresh quota, nor a second alarm.
        wait_for(lambda: self.saved_count("address", "127.0.0.1") == 3, 30, "Limits.dat to hold the count")
        r.p.stop(signal.SIGKILL)
        r.p = None
        r.start()
        self.assertEqual(set(self.send(["after@far.test"]).values()), {REFUSAL})
        r.stop()
        # Every alarm is queued before its 450 goes out, so the queue now holds all there ever were.
        subjects = [row["subject"] for row in r.mails()]
        self.assertEqual(subjects.count(ALARM), 1, subjects)
        self.assertEqual(len(self.alarms()), 1)

    def test_account_own_limit_from_kovra_ctl_and_the_listings(self):
        r = self.relay_with({"SMTP.SMTPAuth": 1, "Limits.AccountRecipientsPerHour": 10})
        # A User.dat written before the limits existed (no rcptperhour, rcptperday).
        r.users([("bob", "bobpass", 0, 0, 0), ("carol", "carolpw", 0, 0, 0)])
        r.set_admin_password(PASSWORD)
        self.pwfile = os.path.join(self.work.path, "admin.pw")
        with open(self.pwfile, "w") as f:
            f.write(PASSWORD + "\n")
        os.chmod(self.pwfile, 0o600)
        r.start()
        self.ctl("users", "edit", "bob", "--rcpt-per-hour", "2")
        users = lambda: {u["login"]: u for u in map(json.loads, self.ctl("users", "list", "--json").splitlines())}
        wait_for(lambda: users()["bob"]["limit_per_hour"] == 2, 40, "bob's own limit in User.dat")
        self.assertEqual(users()["carol"]["limit_per_hour"], 10)

        refused = self.send(["b1@far.test", "b2@far.test", "b3@far.test"], login=("bob", "bobpass"))
        self.assertEqual(refused, {"b3@far.test": (450, b"4.7.1 Sending limit reached for bob, try again later")})
        self.assertEqual(self.send(["c%d@far.test" % i for i in range(3)], login=("carol", "carolpw")), {})

        wait_for(lambda: users()["bob"]["recipients_last_hour"] == 2 and users()["carol"]["recipients_last_hour"] == 3,
                 30, "the counts in kovra-ctl users list")
        self.assertIn("sent to 2 last hour (limit 2)", self.ctl("users", "list"))
        near = self.ctl("limits")
        self.assertRegex(near, r"(?m)^account\s+bob\s+at-limit\s+sent to 2 last hour")
        self.assertNotIn("carol", near)
        listed = [json.loads(l) for l in self.ctl("limits", "--all", "--json").splitlines()]
        self.assertEqual({(l["kind"], l["name"], l["recipients_last_hour"]) for l in listed},
                         {("account", "bob", 2), ("account", "carol", 3)})

        # The server's limits from kovra-ctl: carol is now at hers.
        self.ctl("limits", "set", "--account-per-hour", "3")
        self.assertIn("AccountRecipientsPerHour=3", r.text("Settings.ini"))
        refused = self.send(["c9@far.test"], login=("carol", "carolpw"))
        self.assertEqual(set(refused.values()), {(450, b"4.7.1 Sending limit reached for carol, try again later")})
        # An edit of bob's other fields keeps his own limit.
        self.ctl("users", "edit", "bob", "--full-name", "Bob Brown")
        wait_for(lambda: users()["bob"]["full_name"] == "Bob Brown", 40, "bob's edit in User.dat")
        self.assertEqual(users()["bob"]["limit_per_hour"], 2)


if __name__ == "__main__":
    unittest.main(verbosity=2)
