#!/usr/bin/env python3
"""The metrics endpoint and the console log of the real kovra-server: the
OpenMetrics text parses with prometheus_client's own parser and its counters
move as mail is received, delivered and refused at an aiosmtpd mail
exchanger; the start line names the data folder and the ports; status-log
lines reach standard error unless --quiet."""
import os
import smtplib
import sys
import unittest
import urllib.error
import urllib.request

from prometheus_client.openmetrics.parser import text_string_to_metric_families

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "relay"))
from relay_harness import Dns, Net, Process, Relay, Sink, Workdir, free_port, wait_for  # noqa: E402

SERVER = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else "kovra-server"


class MetricsAndLogsTest(unittest.TestCase):
    def setUp(self):
        self.work = Workdir()
        self.addCleanup(self.work.remove)
        n = Net()
        self.mx_port = free_port()
        self.peer(Dns(self.work.path, n(53), mx=[("far.test", "mx.far.test", 10), ("office.test", "mx.far.test", 10),
                                                 ("slow.test", "mx.slow.test", 10)],
                      a=[("mx.far.test", n(2)), ("mx.slow.test", n(3))]))
        self.mx = self.peer(Sink(self.work.path, n(2), self.mx_port, "--refuse", "bad@far.test"))
        self.slow = self.peer(Sink(self.work.path, n(3), self.mx_port, "--delay", "1.5"))
        self.metrics_port = free_port()
        self.relay = Relay(SERVER, self.work.path, n(53), self.mx_port,
                           {"Metrics.Port": self.metrics_port, "SMTP.SMTPAuth": 1})
        self.relay.users([("alice", "alicepw", 0, 0, 0)])
        self.addCleanup(self.relay.stop)

    def peer(self, p):
        self.addCleanup(p.stop)
        return p

    def scrape(self):
        with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % self.metrics_port, timeout=10) as r:
            self.assertEqual(r.headers["Content-Type"], "application/openmetrics-text; version=1.0.0; charset=utf-8")
            text = r.read().decode()
        self.assertTrue(text.endswith("# EOF\n"))
        values = {}
        for family in text_string_to_metric_families(text):
            for s in family.samples:
                values[(s.name, tuple(sorted(s.labels.items())))] = s.value
        return values

    @staticmethod
    def get(values, name, **labels):
        return values[(name, tuple(sorted(labels.items())))]

    def test_counters_follow_real_mail(self):
        self.relay.start()
        before = self.scrape()
        self.assertEqual(self.get(before, "kovra_mails_received_total"), 0)
        self.assertEqual(self.get(before, "kovra_service_up", service="ServiceKovraSMTP"), 1)
        self.assertGreater(self.get(before, "kovra_threads"), 1)

        self.relay.submit("alice@office.test", ["carol@far.test"], subject="Good", login=("alice", "alicepw"))
        self.relay.submit("alice@office.test", ["bad@far.test"], subject="Refused", login=("alice", "alicepw"))
        # Carol's mail and the notify-mail to alice about bad@far.test.
        self.mx.wait_messages(2)

        def settled():
            v = self.scrape()
            return self.get(v, "kovra_mails_delivered_total") >= 2 and v
        v = wait_for(settled, 30, "the deliveries counted")
        self.assertEqual(self.get(v, "kovra_mails_received_total"), 2)
        self.assertEqual(self.get(v, "kovra_mails_delivered_total"), 2)  # carol's and the notify-mail
        self.assertEqual(self.get(v, "kovra_mails_failed_total", reason="refused"), 1)
        self.assertEqual(self.get(v, "kovra_mails_failed_total", reason="dns"), 0)
        self.assertEqual(self.get(v, "kovra_notify_mails_sent_total"), 1)
        self.assertGreaterEqual(self.get(v, "kovra_smtp_sessions_total"), 2)
        self.assertEqual(self.get(v, "kovra_delivery_latency_seconds_count"), 2)
        self.assertEqual(self.get(v, "kovra_delivery_latency_seconds_bucket", le="+Inf"), 2)
        self.assertEqual(self.get(v, "kovra_delivery_attempt_seconds_count"), 3)
        self.assertGreater(self.get(v, "kovra_delivery_attempt_seconds_sum"), 0)
        self.assertEqual(self.get(v, "kovra_queue_mails", state="failed"), 1)

        # A refused SMTP AUTH.
        with smtplib.SMTP("127.0.0.1", self.relay.smtp_port, timeout=10) as s:
            with self.assertRaises(smtplib.SMTPAuthenticationError):
                s.login("alice", "wrong")
        self.assertEqual(self.get(self.scrape(), "kovra_smtp_auth_failures_total"), 1)

        # Only /metrics answers.
        with self.assertRaises(urllib.error.HTTPError) as e:
            urllib.request.urlopen("http://127.0.0.1:%d/" % self.metrics_port, timeout=10)
        self.assertEqual(e.exception.code, 404)

    def test_gauges_of_open_sessions_and_running_deliveries(self):
        self.relay.start()
        v = self.scrape()
        self.assertEqual(self.get(v, "kovra_smtp_connections"), 0)
        self.assertEqual(self.get(v, "kovra_queue_mails", state="sending"), 0)
        with smtplib.SMTP("127.0.0.1", self.relay.smtp_port, timeout=10) as s:
            s.ehlo("pc.office.test")
            wait_for(lambda: self.get(self.scrape(), "kovra_smtp_connections") == 1, 20, "one open session counted")
        wait_for(lambda: self.get(self.scrape(), "kovra_smtp_connections") == 0, 20, "the closed session uncounted")

        # The slow exchanger waits before every reply, so the delivery is in progress for several seconds.
        self.relay.submit("alice@office.test", ["dave@slow.test"], subject="Slow", login=("alice", "alicepw"))
        wait_for(lambda: self.get(self.scrape(), "kovra_queue_mails", state="sending") == 1, 30,
                 "the running delivery counted")
        self.slow.wait_messages(1, timeout=60)
        wait_for(lambda: self.get(self.scrape(), "kovra_queue_mails", state="sending") == 0, 30,
                 "the finished delivery uncounted")

    def test_start_line_and_status_lines_on_the_console(self):
        self.relay.start()
        log = self.relay.log
        line = "kovra-server 1.0.1.80: data folder %s/; SMTP port %d, control port %d, delivering, " \
               "metrics http://127.0.0.1:%d/metrics" % (self.relay.dir, self.relay.smtp_port,
                                                         self.relay.control_port, self.metrics_port)
        wait_for(lambda: line in Process.text(log), 10, "the start line")
        status = wait_for(lambda: self.relay.text("Mailbox", "Status.txt"), 10, "the status log")
        console = Process.text(log)
        for written in status.splitlines():
            self.assertIn(written, console)
        self.assertIn("Delivery service started.", console)
        self.relay.stop()

        quiet_log = os.path.join(self.work.path, "quiet.log")
        p = Process([SERVER, "--data-dir", self.relay.dir, "--quiet", "--only", "ServiceKovraControlMessage"],
                    quiet_log, env=self.relay.env)
        self.addCleanup(p.stop)
        wait_for(lambda: "control port" in Process.text(quiet_log), 10, "the quiet start line")
        wait_for(lambda: self.relay.text("Mailbox", "Status.txt").count("Message Service started.") == 2, 10,
                 "the second start in the status log")
        self.assertEqual(p.stop(), 0)
        self.assertEqual(Process.text(quiet_log).splitlines(),
                         ["kovra-server 1.0.1.80: data folder %s/; control port %d, metrics http://127.0.0.1:%d/metrics"
                          % (self.relay.dir, self.relay.control_port, self.metrics_port)])

    def test_a_port_in_use_is_reported_and_the_relay_runs_on(self):
        import socket
        blocker = socket.socket()
        blocker.bind(("127.0.0.1", self.metrics_port))
        blocker.listen(1)
        self.addCleanup(blocker.close)
        self.relay.start()
        wait_for(lambda: "The metrics endpoint cannot listen on 127.0.0.1:%d" % self.metrics_port
                 in self.relay.text("Mailbox", "Status.txt"), 10, "the status line")
        self.assertNotIn("metrics http", Process.text(self.relay.log))


if __name__ == "__main__":
    unittest.main(verbosity=2)
