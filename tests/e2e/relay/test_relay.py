#!/usr/bin/python3
"""The relay as a user sees it: the real kovra-server (all three services) on a
temporary data folder, mail submitted with smtplib, delivered through dnsmasq's
MX records to aiosmtpd sinks or through a relay account with AUTH, and what
arrives checked at the sinks. DNS discovery reads a resolv.conf of the test's
own and the fallback DNS servers are loopback, so nothing leaves the machine.

Usage: test_relay.py PATH/TO/kovra-server   (as root, inside `unshare -n`)
"""
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from relay_harness import (INTERNAL, Dns, Net, Process, Relay, Sink, Socks, Workdir, free_port,  # noqa: E402
                           send_log, wait_for)

SERVER = None
STATE_SENT, STATE_FAILED = 2, 3


def plain_body(message):
    return message.get_body(preferencelist=("plain",)).get_content().replace("\r\n", "\n")


class RelayTest(unittest.TestCase):
    def setUp(self):
        self.work = Workdir()
        self.addCleanup(self.work.remove)
        self.net = Net()
        self.sender_port = free_port()
        self.relay_port = free_port()
        n = self.net
        self.dns = self.peer(Dns(self.work.path, n(53), mx=[
            ("far.test", "mx.far.test", 10), ("office.test", "mx.office.test", 10),
            ("deadmx.test", "mx.deadmx.test", 10), ("flaky.test", "mx.flaky.test", 10),
            ("slow.test", "mx.slow.test", 10), ("grey.test", "mx.grey.test", 10)],
            a=[("mx.far.test", n(2)), ("mx.office.test", n(2)), ("mx.deadmx.test", n(3)),
               ("mx.flaky.test", n(6)), ("mx.slow.test", n(7)), ("mx.grey.test", n(8))]))
        # The mail exchanger of far.test and office.test; it refuses bad@far.test.
        self.mx = self.peer(Sink(self.work.path, n(2), self.sender_port, "--refuse", "bad@far.test"))
        # A relay account that requires AUTH LOGIN.
        self.smarthost = self.peer(Sink(self.work.path, n(4), self.relay_port, "--auth", "relayuser:relaypw"))

    def peer(self, p):
        self.addCleanup(p.stop)
        return p

    def relay(self, settings=None, prepare=None):
        r = Relay(SERVER, self.work.path, self.net(53), self.sender_port, settings)
        if prepare:
            prepare(r)
        self.addCleanup(r.stop)
        self.addCleanup(lambda: self.dump_on_failure(r))
        return r.start()

    def dump_on_failure(self, r):
        if hasattr(self, "_outcome") and any(e for _, e in getattr(self._outcome, "errors", [])):
            sys.stderr.write("--- relay.txt\n" + send_log(r)[-4000:] + "\n")

    def relay_route(self, enabled=True):
        return (self.net(4), self.relay_port, True, "relayuser", "relaypw", enabled)

    @staticmethod
    def mail_failures(r):
        return len(re.findall(r"\]Mail \d+ send fail\.", send_log(r)))

    def fails_logged(self, r, count):
        return wait_for(lambda: self.mail_failures(r) >= count, 30, "%d failure(s) logged" % count)

    @staticmethod
    def outcomes(r):
        """(mail id, "OK" or "fail") for every finished delivery, in the order logged."""
        return [(int(i), w) for i, w in re.findall(r"\]Mail (\d+) send (OK|fail)\.", send_log(r))]

    def sent_ok(self, r, mail_id):
        wait_for(lambda: (mail_id, "OK") in self.outcomes(r), 30, "mail %d to be sent" % mail_id)

    def retry_pass_seen(self, r):
        """Returns once a retry pass has run after this call: a mail no exchanger
        takes (nor its notices) is submitted, and a mail that first failed after
        the call fails again."""
        known = {i for i, _ in self.outcomes(r)}
        r.submit("marker@deadmx.test", ["marker@deadmx.test"], subject="Marker")

        def failed_again():
            new = [i for i, w in self.outcomes(r) if i not in known and w == "fail"]
            return any(new.count(i) >= 2 for i in new)
        wait_for(failed_again, 60, "a retry after the marker mail")

    # ---------------------------------------------------------------------------
    def test_direct_delivery_through_the_mail_exchanger(self):
        r = self.relay()
        r.submit("alice@office.test", ["carol@far.test", "dave@far.test"], subject="Direct")
        got = self.mx.wait_messages(1)
        self.assertEqual(got[0]["mail_from"], "alice@office.test")
        self.assertEqual(sorted(got[0]["rcpt_tos"]), ["carol@far.test", "dave@far.test"])
        self.assertEqual(got[0]["message"]["Subject"], "Direct")
        self.assertIn("Hello there.", plain_body(got[0]["message"]))
        self.assertIsNotNone(got[0]["message"]["Received"])
        wait_for(lambda: "send OK." in send_log(r), 10, "the send log line")
        self.assertEqual(r.stop(), 0)
        (row,) = r.mails()
        self.assertEqual(row["stat"], STATE_SENT)
        self.assertEqual(sorted(row["to"].split()), ["carol@far.test?1", "dave@far.test?1"])
        self.assertEqual(self.smarthost.messages(), [])

    def test_lines_starting_with_dots_arrive_unchanged(self):
        r = self.relay()
        lines = [".", "..", "...", ".x", "..x", "end"]
        # smtplib stuffs each of them on the way in; the relay must undo that
        # and stuff them again on the way out.
        r.submit("alice@office.test", ["carol@far.test"], subject="Dots", body="\r\n".join(lines) + "\r\n")
        got = self.mx.wait_messages(1)
        body = got[0]["data"].split(b"\r\n\r\n", 1)[1]
        self.assertEqual(body, ("\r\n".join(lines) + "\r\n").encode())

    def test_relay_route_with_authentication(self):
        r = self.relay(prepare=lambda r: r.relay_accounts([(INTERNAL, 0, False, "", "", False),
                                                           self.relay_route()]))
        r.submit("alice@office.test", ["carol@far.test"], subject="Via relay")
        got = self.smarthost.wait_messages(1)
        self.assertEqual(got[0]["auth_login"], "relayuser")
        self.assertEqual(got[0]["rcpt_tos"], ["carol@far.test"])
        self.assertEqual(got[0]["message"]["Subject"], "Via relay")
        # Every route the mail took was tried before its outcome was logged.
        wait_for(lambda: self.outcomes(r), 30, "the mail's outcome")
        self.assertEqual(self.outcomes(r), [(self.outcomes(r)[0][0], "OK")])
        self.assertEqual(self.mx.messages(), [], "the disabled direct route is not used")

    def test_per_user_routes_dns_and_rules_apply_to_the_exact_login_only(self):
        n = self.net
        # A DNS server only Dana's own list names; it alone knows private.test.
        self.peer(Dns(self.work.path, n(54), mx=[("private.test", "mx.private.test", 10)],
                      a=[("mx.private.test", n(2))]))

        def prepare(r):
            # Capitalised accounts first: a lookup ignoring case would find them.
            r.users([("Rita", "pw", 0, 1, 0), ("Dana", "pw", 1, 0, 0), ("Ruby", "pw", 0, 1, 1),
                     ("rita", "pw", 0, 0, 0), ("dana", "pw", 0, 0, 0), ("ruby", "pw", 0, 0, 0)])
            r.relay_accounts([self.relay_route()], user="Rita")
            r.relay_accounts([self.relay_route()], user="Ruby")
            r.user_file("Ruby", "Rule.txt", ["destination mail server:far.test:" + n(4)])
            r.user_file("Dana", "DNS.txt", [n(54)])

        # Without authentication a mail's sender is the name its client greeted
        # with. (With it, every spelling of a login is the first matching
        # account, so two accounts differing in case never share a sender.)
        r = self.relay({"UseRule": 1}, prepare)
        sent = [("Rita", "x1@deadmx.test"), ("rita", "x2@deadmx.test"), ("Dana", "y1@private.test"),
                ("dana", "y2@private.test"), ("Ruby", "z1@far.test"), ("ruby", "z2@far.test")]
        for login, rcpt in sent:
            r.submit(login.lower() + "@office.test", [rcpt], subject="from " + login, helo=login)
        # Rita's own route takes over when direct delivery fails; Ruby's rule
        # puts the relay first for far.test. Their lower-case twins get neither.
        self.smarthost.wait_messages(2)
        self.mx.wait_messages(4)
        # Six mails and two notices, each tried on every route it had before its
        # outcome was logged.
        wait_for(lambda: len(self.outcomes(r)) >= 8, 30, "every mail's outcome")
        self.assertEqual(sorted(m["rcpt_tos"][0] for m in self.smarthost.messages()),
                         ["x1@deadmx.test", "z1@far.test"])
        got = sorted(m["rcpt_tos"][0] for m in self.mx.messages())
        # Dana's own DNS server finds private.test; dana's mail and rita's fail
        # and their senders are notified.
        self.assertEqual(got, ["dana@office.test", "rita@office.test", "y1@private.test", "z2@far.test"])
        nags = {m["rcpt_tos"][0]: m for m in self.mx.messages() if m["mail_from"] == "postmaster@relay.test"}
        self.assertIn("x2@deadmx.test", plain_body(nags["rita@office.test"]["message"]))
        self.assertIn("y2@private.test", plain_body(nags["dana@office.test"]["message"]))

    def test_hosted_relay_service_through_its_fetched_host_list(self):
        web = os.path.join(self.work.path, "web")
        os.makedirs(web)
        with open(os.path.join(web, "relays.txt"), "w") as f:
            # The first host does not answer; the second is the relay account.
            f.write("%s:%d\r\n%s:%d\r\n" % (self.net(3), self.relay_port, self.net(4), self.relay_port))
        http_port = free_port()
        self.peer(Process(["/usr/bin/python3", "-u", "-m", "http.server", "--bind", self.net(9), str(http_port),
                           "--directory", web], os.path.join(self.work.path, "http.log"), ready="Serving HTTP"))
        url = "http://%s:%d/relays.txt" % (self.net(9), http_port)
        r = self.relay({"HostedRelayListUrl": url},
                       prepare=lambda r: r.relay_accounts([("Tessaline Service", 0, True, "relayuser", "relaypw",
                                                            True)]))
        r.submit("alice@office.test", ["carol@far.test"], subject="Hosted")
        got = self.smarthost.wait_messages(1)
        self.assertEqual(got[0]["auth_login"], "relayuser")
        self.assertEqual(got[0]["rcpt_tos"], ["carol@far.test"])
        with open(r.path("amtemp.txt")) as f:
            self.assertIn("%s:%d" % (self.net(4), self.relay_port), f.read())
        self.assertEqual(r.stop(), 0)
        settings = r.text("Settings.ini")
        self.assertIn("TessalineIP=%s" % self.net(4), settings)
        self.assertIn("TessalinePort=%d" % self.relay_port, settings)
        self.assertEqual(os.stat(r.path("Settings.ini")).st_mode & 0o777, 0o600)

    def test_direct_delivery_through_a_socks_proxy(self):
        proxy = self.peer(Socks(self.work.path, free_port()))
        # The version name is matched in any case.
        r = self.relay({"UseProxy": 1, "SocksVersion": "socks5", "Proxyhost": "127.0.0.1",
                        "ProxyPort": proxy.port})
        r.submit("alice@office.test", ["carol@far.test"], subject="Proxied")
        got = self.mx.wait_messages(1)
        self.assertEqual(got[0]["rcpt_tos"], ["carol@far.test"])
        self.assertIn("%s.%d" % (self.net(2), self.sender_port), proxy.text())

    def test_refused_recipient_gets_the_general_notice(self):
        r = self.relay()
        r.submit("alice@office.test", ["good@far.test", "bad@far.test"], subject="Quarterly")
        msgs = self.mx.wait_messages(2)
        nag = [m for m in msgs if m["mail_from"] == "postmaster@relay.test"]
        self.assertEqual(len(nag), 1)
        nag = nag[0]
        self.assertEqual(nag["rcpt_tos"], ["alice@office.test"])
        msg = nag["message"]
        self.assertEqual(msg["From"], "postmaster@relay.test")
        self.assertEqual(msg["To"], "alice@office.test")
        self.assertEqual(msg["Subject"], "Undeliverable Message.[Quarterly]")
        self.assertTrue(msg["X-Priority"].startswith("1"))
        self.assertIsNotNone(msg["Message-ID"])
        self.assertIsNotNone(msg["Date"])
        self.assertEqual(msg.get_content_type(), "text/plain")
        body = plain_body(msg)
        self.assertEqual(r.stop(), 0)
        failed = [m for m in r.mails() if not m["isnag"]][0]
        self.assertEqual(failed["stat"], STATE_FAILED)
        self.assertEqual(failed["retry"], 1)
        self.assertEqual(sorted(failed["to"].split()), ["bad@far.test?4", "good@far.test?1"])
        with open(failed["filename"], "rb") as f:
            quoted = f.read().decode("utf-8").replace("\r\n", "\n")

        head, sep, log_and_quote = body.partition("--- Error Logs.\n")
        self.assertTrue(sep, body)
        self.assertEqual(head,
                         "Hi, This is the RelayE2E.\n"
                         "I'm afraid I wasn't able to deliver your message to the following addresses. This is a "
                         "permanent error. I've given up. Sorry it didn't work out.\n"
                         "\n"
                         "RelayE2E has turn on the Retry-delivery, this email will be retried for 48 times and "
                         "interval is 30 minute(s) .\n"
                         "\n"
                         "--- Failed addresses.\n"
                         "\n"
                         "bad@far.test\n"
                         "\n"
                         "--- Message information.\n"
                         "From: alice@office.test\n"
                         "Date: %s\n"
                         "Subject: Quarterly\n"
                         "Retry Count: 0\n"
                         "\n" % failed["date"])
        log, sep, quote = log_and_quote.partition("\n\n--- Below this line is a copy of the message.\n\n")
        self.assertTrue(sep, log_and_quote)
        self.assertTrue(log.strip(), "the error log lines")
        for line in log.splitlines():
            self.assertTrue(line.startswith("["), line)  # the send thread's own lines
        self.assertIn("550 5.1.1 No such user", log)
        self.assertEqual(quote, quoted + "\n")

    def test_retry_notifies_first_and_last_failure_only(self):
        r = self.relay({"Retry": 1, "RetryCount": 2, "RetryInterval": 2, "NagMessageSubjectAR": "Gave up."})
        r.submit("alice@office.test", ["x@deadmx.test"], subject="Retried")
        first = self.mx.wait_messages(1)[0]["message"]
        self.assertEqual(first["Subject"], "Undeliverable Message.[Retried]")
        self.assertIn("this email will be retried for 2 times and interval is     2.00 second(s).",
                      plain_body(first))
        self.fails_logged(r, 2)
        self.assertEqual(len(self.mx.messages()), 1, "no notice for the failure in between")
        second = self.mx.wait_messages(2)[1]["message"]
        self.assertEqual(second["Subject"], "Gave up.[Retried]")
        body = plain_body(second)
        self.assertIn("I have tried for 2 times with interval     2.00 second(s), but still failed.", body)
        self.assertIn("Retry Count: 2\n", body)
        self.assertNotIn("has turn on the Retry-delivery", body)
        # Later retry passes: no further attempt, no further notice (an attempt
        # still under way at the stop would leave the mail queued).
        (mail_id,) = {i for i, w in self.outcomes(r) if w == "fail"}
        self.retry_pass_seen(r)
        self.retry_pass_seen(r)
        self.assertEqual(r.stop(), 0)
        self.assertEqual([w for i, w in self.outcomes(r) if i == mail_id], ["fail"] * 3)
        self.assertEqual([m["message"]["Subject"] for m in self.mx.messages()],
                         ["Undeliverable Message.[Retried]", "Gave up.[Retried]"])
        row = [m for m in r.mails() if m["id"] == mail_id][0]
        self.assertEqual((row["stat"], row["retry"]), (STATE_FAILED, 3))

    def test_mail_resent_by_hand_that_fails_again_gets_the_after_retry_notice(self):
        r = self.relay({"NagMessageSubjectAR": "Still undeliverable."},
                       prepare=lambda r: r.set_admin_password("Adm1n"))
        r.submit("alice@office.test", ["bad@far.test"], subject="Again")
        first = self.mx.wait_messages(1)[0]["message"]
        self.assertEqual(first["Subject"], "Undeliverable Message.[Again]")
        mail_id = int(re.search(r"\]Mail (\d+) send fail\.", send_log(r)).group(1))
        control = r.control("Adm1n")
        self.addCleanup(control.close)
        wait_for(lambda: control.counters() == (0, 1, 1), 10, "the notice to be counted as sent")

        self.assertEqual(control.ask("RESD %d" % mail_id), "250 OK")
        second = self.mx.wait_messages(2)[1]["message"]
        self.assertEqual(second["Subject"], "Still undeliverable.[Again]")
        body = plain_body(second)
        self.assertIn("but still failed.", body)
        self.assertIn("Retry Count: 1\n", body)
        self.assertIn("bad@far.test", body)
        wait_for(lambda: control.counters() == (0, 2, 1), 10, "the counters after the second failure")
        self.assertEqual(len(self.mx.messages()), 2)

    def test_when_failed_settings(self):
        cases = [
            ({"WhenFailed": 1, "DeleteMailAfterNotify": 1}, None, None),
            ({"WhenFailed": 3, "NotifyAddress": "admin@office.test"}, "admin@office.test", "admin@office.test"),
            ({"WhenFailed": 3, "NotifyAddress": ""}, "alice@office.test", None),
        ]
        for i, (settings, rcpt, to_header) in enumerate(cases):
            with self.subTest(settings=settings):
                self.fresh_exchanger()
                sub = os.path.join(self.work.path, "case%d" % i)
                os.makedirs(sub)
                r = Relay(SERVER, sub, self.net(53), self.sender_port, settings)
                self.addCleanup(r.stop)
                r.start()
                r.submit("alice@office.test", ["bad@far.test"], subject="Refused")
                self.fails_logged(r, 1)
                if rcpt is not None:
                    (nag,) = self.mx.wait_messages(1)
                    self.assertEqual(nag["rcpt_tos"], [rcpt])
                    self.assertEqual(nag["message"]["To"], to_header)
                # A notice is queued with the failure, so after the stop it is
                # either in the table or at the exchanger.
                self.assertEqual(r.stop(), 0)
                if rcpt is None:
                    self.assertEqual(self.mx.messages(), [])
                rows = r.mails()
                self.assertEqual([m["isnag"] for m in rows], [0] if rcpt is None else [0, 1])
                self.assertEqual(rows[0]["stat"], STATE_FAILED, "the failed mail stays, marked failed")

    def fresh_exchanger(self):
        self.mx.stop()
        self.sender_port = free_port()
        self.mx = self.peer(Sink(self.work.path, self.net(2), self.sender_port, "--refuse", "bad@far.test"))

    def test_retry_resets_states_2_3_5_but_never_4(self):
        # flaky.test's exchanger refuses DATA (state 5); deadmx.test's does not
        # answer (state 3); bad@far.test is refused at RCPT (state 4).
        self.peer(Sink(self.work.path, self.net(6), self.sender_port, "--refuse-data"))
        r = self.relay({"Retry": 1, "RetryCount": 2, "RetryInterval": 1, "WhenFailed": 1})
        r.submit("alice@office.test", ["bad@far.test", "x@deadmx.test", "y@flaky.test"], subject="Mixed")
        self.fails_logged(r, 3)
        # The retry limit is reached: a later retry pass does nothing more (an
        # attempt still under way at the stop would leave the mail queued).
        (mail_id,) = {i for i, w in self.outcomes(r) if w == "fail"}
        self.retry_pass_seen(r)
        self.assertEqual(r.stop(), 0)
        self.assertEqual([w for i, w in self.outcomes(r) if i == mail_id], ["fail"] * 3)
        (row,) = [m for m in r.mails() if m["id"] == mail_id]
        self.assertEqual(row["stat"], STATE_FAILED)
        self.assertEqual(row["retry"], 3)
        self.assertEqual(sorted(row["to"].split()), ["bad@far.test?4", "x@deadmx.test?3", "y@flaky.test?5"])
        rcpts = [c.split(" ", 1)[1] for c in self.mx.commands() if " RCPT TO:" in c.upper()]
        self.assertEqual(rcpts, ["RCPT TO:<bad@far.test>"], "a refused recipient is never offered again")
        flaky_sink = os.path.join(self.work.path, "sink-%s-%d" % (self.net(6), self.sender_port))
        with open(os.path.join(flaky_sink, "commands.log")) as f:
            flaky_rcpts = [l for l in f.read().splitlines() if "RCPT TO:<y@flaky.test>" in l]
        self.assertEqual(len(flaky_rcpts), 3, "the first attempt and two retries")

    def test_greylisted_recipient_is_retried_and_delivered(self):
        # The exchanger (or relay) answers 450 to carol's first RCPT, as a
        # greylisting server does, and accepts her on the next try.
        relay_port = free_port()
        cases = [("group", {"UseGroup": 1}, None),
                 ("per address", {"UseGroup": 0}, None),
                 ("relay route", {}, [(self.net(5), relay_port, False, "", "", True)])]
        for i, (name, settings, routes) in enumerate(cases):
            with self.subTest(name):
                # Each case has a sink (and so a sink folder) of its own.
                exchanger_port = free_port()
                grey = Sink(self.work.path, self.net(5) if routes else self.net(8),
                            relay_port if routes else exchanger_port, "--greylist", "carol@grey.test:1")
                self.addCleanup(grey.stop)
                sub = os.path.join(self.work.path, "grey%d" % i)
                os.makedirs(sub)
                r = Relay(SERVER, sub, self.net(53), exchanger_port,
                          dict(settings, Retry=1, RetryCount=2, RetryInterval=2))
                if routes:
                    r.relay_accounts(routes)
                self.addCleanup(r.stop)
                try:
                    r.start()
                    self.greylisted_mail_is_delivered_later(r, grey, name)
                finally:
                    r.stop()
                    grey.stop()
                row = [m for m in r.mails() if not m["isnag"]][0]
                self.assertEqual(row["stat"], STATE_SENT)
                self.assertEqual(sorted(row["to"].split()), ["carol@grey.test?1", "dave@grey.test?1"])

    def greylisted_mail_is_delivered_later(self, r, grey, name):
        r.submit("alice@grey.test", ["carol@grey.test", "dave@grey.test"], subject=name)

        def delivered():
            return sorted(a for m in grey.messages() if m["mail_from"] == "alice@grey.test" for a in m["rcpt_tos"])

        def notices():  # to alice, through the same exchanger or relay
            return [m["message"] for m in grey.messages()
                    if m["message"]["Subject"] == "Undeliverable Message.[%s]" % name]

        wait_for(lambda: len(delivered()) >= 2, 30, "the retry to deliver the mail")
        (nag,) = wait_for(notices, 10, "the notice")
        self.assertEqual(self.mail_failures(r), 1)
        body = plain_body(nag)
        self.assertIn("carol@grey.test", body)
        self.assertIn("450 4.2.0 Greylisted", body)
        self.assertNotIn("permanent", body)
        self.assertIn("this email will be retried for 2 times", body)
        # Nothing is sent twice: every message of the retry is in before the
        # mail's outcome is logged.
        (mail_id,) = {i for i, w in self.outcomes(r) if w == "fail"}
        self.sent_ok(r, mail_id)
        self.assertEqual(delivered(), ["carol@grey.test", "dave@grey.test"])

    def test_stopping_during_a_slow_delivery_requeues_the_mail(self):
        slow = self.peer(Sink(self.work.path, self.net(7), self.sender_port, "--delay", "1"))
        r = self.relay()
        r.submit("alice@office.test", ["carol@slow.test"], subject="Slow")
        wait_for(lambda: any("<connected>" in c for c in slow.commands()), 20, "the slow delivery to begin")
        self.assertEqual(r.service("stop"), (0, "ServiceKovraDelivery: stopped"))
        self.assertEqual(r.stop(), 0)
        (row,) = r.mails()
        self.assertEqual(row["stat"], 0, "back in the queue")
        self.assertEqual(row["to"].split(), ["carol@slow.test?0"])
        self.assertEqual(slow.messages(), [])
        r.start()
        got = slow.wait_messages(1, timeout=60)
        self.assertEqual(got[0]["rcpt_tos"], ["carol@slow.test"])
        self.sent_ok(r, row["id"])
        # A second attempt still under way at the stop would leave the mail queued.
        self.assertEqual(r.stop(), 0)
        (row,) = r.mails()
        self.assertEqual(row["stat"], STATE_SENT)
        self.assertEqual(len(slow.messages()), 1, "delivered once")

    def test_kept_copy_and_immediate_deletion_of_sent_mail(self):
        r = self.relay({"KeepMailCopy": 1, "MailKeepDay": 0})
        r.submit("alice@office.test", ["carol@far.test"], subject="Copied")
        self.mx.wait_messages(1)
        wait_for(lambda: "send OK." in send_log(r), 10, "the send log line")
        mails = r.path("Mailbox", "Mails")
        # (the empty files there are made ahead for mails to come)
        wait_for(lambda: [n for n in os.listdir(mails) if os.path.getsize(os.path.join(mails, n))] == [], 10,
                 "the message file to go")
        self.assertEqual(r.stop(), 0)
        self.assertEqual(r.mails(), [])
        (copy,) = r.copies()
        self.assertEqual(copy["stat"], STATE_SENT)
        self.assertEqual(copy["subject"], "Copied")
        self.assertEqual(os.path.dirname(copy["filename"]), r.path("Mailbox", "Copies"))
        with open(copy["filename"], "rb") as f:
            self.assertIn(b"Subject: Copied", f.read())


if __name__ == "__main__":
    SERVER = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
