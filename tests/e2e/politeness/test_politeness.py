#!/usr/bin/python3
"""Politeness per destination, as a large receiver sees it: the real
kovra-server delivers 30 mails to one domain whose exchanger (an aiosmtpd
sink) counts its simultaneous connections and answers its first connection
with "421 4.7.28 Rate limited". The relay pauses the domain (status line,
send-log line, metrics), keeps the mails queued without counting a failed
try (retries are off), sends them when the pause ends, never opens more
connections than allowed and carries several mails over one connection
with RSET between them.

Usage: test_politeness.py PATH/TO/kovra-server   (as root, inside `unshare -n`)
"""
import collections
import os
import sys
import unittest
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "relay"))
from relay_harness import Dns, Net, Relay, Sink, Workdir, free_port, send_log, wait_for  # noqa: E402

SERVER = None
MAILS = 30
STATE_SENT = 2


class PolitenessTest(unittest.TestCase):
    def setUp(self):
        self.work = Workdir()
        self.addCleanup(self.work.remove)
        n = Net()
        self.sender_port, self.metrics_port = free_port(), free_port()
        self.dns = Dns(self.work.path, n(53), mx=[("far.test", "mx.far.test", 10)], a=[("mx.far.test", n(2))])
        self.addCleanup(self.dns.stop)
        self.sink = Sink(self.work.path, n(2), self.sender_port, "--rate-limit", "1", "--max-connections", "3")
        self.addCleanup(self.sink.stop)
        self.relay = Relay(SERVER, self.work.path, n(53), self.sender_port, {
            "Threads": 20, "MaxConnectionsPerDomain": 3, "MailsPerConnection": 20, "DomainPauseSeconds": 8,
            "Retry": 0, "UseTLS": 0, "SMTP.IfNoAllowIPs": 1, "Metrics.Port": self.metrics_port})
        self.addCleanup(self.relay.stop)
        self.relay.start()

    def metrics(self):
        with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % self.metrics_port, timeout=10) as r:
            return r.read().decode()

    def test_pause_cap_and_reuse(self):
        r = self.relay
        r.submit("alice@office.test", ["bob@far.test"], subject="mail 0")
        status_line = "Deliveries to far.test paused for 8 seconds: 421 4.7.28 Rate limited, try again later"
        wait_for(lambda: status_line in r.text("Mailbox", "Status.txt"), 60, "the pause's status line")
        self.assertIn('kovra_destination_paused{destination="far.test"} 1', self.metrics())
        self.assertIn("kovra_paused_destinations 1", self.metrics())
        for i in range(1, MAILS):
            r.submit("alice@office.test", ["bob@far.test"], subject="mail %d" % i)
        msgs = self.sink.wait_messages(MAILS, timeout=180)
        self.assertEqual(sorted(m["message"]["Subject"] for m in msgs), sorted("mail %d" % i for i in range(MAILS)))

        log = send_log(r)
        self.assertIn("Deliveries to far.test paused for 8 seconds", log)
        self.assertIn("Deliveries to far.test are paused until", log)  # mails taken during the pause
        self.assertIn("Connection kept from an earlier mail", log)
        wait_for(lambda: "kovra_paused_destinations 0" in self.metrics(), 30, "the pause to end in the metrics")

        r.stop()  # kept conversations end with QUIT now
        with open(os.path.join(self.sink.out, "peak_connections")) as f:
            self.assertLessEqual(int(f.read()), 3)
        by_conn = collections.defaultdict(list)
        for line in self.sink.commands():
            conn, _, cmd = line.partition(" ")
            by_conn[conn].append(cmd.split(" ")[0])
        refusals = [line for line in self.sink.commands() if "<421" in line]
        self.assertEqual(len(refusals), 1, refusals)  # only the rate limit; the cap was never passed
        self.assertIn("4.7.28", refusals[0])
        carrying = [c for c in by_conn.values() if "MAIL" in c]
        self.assertLess(len(carrying), MAILS, "several mails went over one connection")
        for cmds in carrying:
            self.assertEqual(cmds[-1], "QUIT", cmds)  # every conversation ends with QUIT
            mails = [i for i, c in enumerate(cmds) if c == "MAIL"]
            for i in mails:
                self.assertEqual(cmds[i - 1], "RSET", cmds)  # a clean transaction each time
        rows = r.mails()
        self.assertEqual(len(rows), MAILS)
        for row in rows:
            self.assertEqual((row["stat"], row["retry"]), (STATE_SENT, 0), row)


if __name__ == "__main__":
    SERVER = os.path.abspath(sys.argv.pop(1))
    unittest.main()
