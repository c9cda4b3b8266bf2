#!/usr/bin/python3
"""Relaying through Microsoft 365 / Google style routes, on loopback: the real
kovra-server relays to an aiosmtpd relay host that offers STARTTLS and
AUTH XOAUTH2 PLAIN LOGIN and takes only the bearer tokens a local HTTPS token
endpoint handed out. Checked: what arrives and how it logged in, how often the
endpoint was asked, what the logs say, and that no secret is written anywhere.

Usage: test_oauth_relay.py PATH/TO/kovra-server PATH/TO/kovra-ctl   (as root, inside `unshare -n`)
"""
import glob
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "relay"))
from relay_harness import Net, Relay, Sink, Workdir, free_port, send_log, wait_for  # noqa: E402
from oauth_peers import TokenEndpoint, make_certificate, write_routes  # noqa: E402

SERVER = CTL = None
STATE_SENT, STATE_FAILED = 2, 3
MAILBOX = "relay@office.test"
CLIENT_ID, CLIENT_SECRET = "app-7c1d", "s3cret-Client-Value-91"
REFRESH = "rt-initial-4711"


class OAuthRelayTest(unittest.TestCase):
    def setUp(self):
        self.work = Workdir()
        self.addCleanup(self.work.remove)
        self.net = Net()
        self.cert, self.key = make_certificate(os.path.join(self.work.path, "certs"),
                                               ["127.0.0.1", self.net(5)])
        self.tokens_dir = os.path.join(self.work.path, "tokens")
        self.endpoint_port = free_port()
        self.relay_port = free_port()
        self.host = self.peer(Sink(self.work.path, self.net(5), self.relay_port, "--tls-cert", self.cert,
                                   "--tls-key", self.key, "--auth", MAILBOX + ":mailbox-password",
                                   "--xoauth2", MAILBOX, "--token-dir", self.tokens_dir))

    def peer(self, p):
        self.addCleanup(p.stop)
        return p

    def endpoint(self, *options):
        return self.peer(TokenEndpoint(self.work.path, self.endpoint_port, self.cert, self.key, self.tokens_dir,
                                       "--client", CLIENT_ID + ":" + CLIENT_SECRET, *options))

    def route(self, **overrides):
        r = dict(host=self.net(5), port=self.relay_port, username=MAILBOX, authmethod="XOAUTH2",
                 oauthflow="client_credentials", tokenurl="https://127.0.0.1:%d/token" % self.endpoint_port,
                 clientid=CLIENT_ID, clientsecret=CLIENT_SECRET, scope="https://outlook.office365.com/.default")
        r.update(overrides)
        return r

    def relay(self, routes, settings=None):
        r = Relay(SERVER, self.work.path, self.net(53), free_port(),
                  dict({"OAuthCAFile": self.cert, "WhenFailed": 2, "MailsPerConnection": 1}, **(settings or {})))
        write_routes(r.path("SMTPs.dat"), routes)
        r.set_admin_password("admin-pw")
        self.addCleanup(r.stop)
        return r.start()

    def delivered(self, subject):
        return [m for m in self.host.messages() if m["message"]["Subject"] == subject]

    def send(self, r, subject):
        r.submit("alice@office.test", ["carol@far.test"], subject=subject)

    def send_and_wait(self, r, subject):
        self.send(r, subject)
        (m,) = wait_for(lambda: self.delivered(subject), 40, "'%s' at the relay host" % subject)
        return m

    def assert_no_secret_written(self, r, extra=()):
        secrets = [CLIENT_SECRET, REFRESH, "mailbox-password"] + self.endpoint_tokens() + list(extra)
        files = [r.log] + [f for f in glob.glob(os.path.join(r.dir, "**", "*"), recursive=True)
                           if os.path.isfile(f) and not f.endswith(".dat")]
        for f in files:
            with open(f, "rb") as fh:
                text = fh.read().decode("latin-1")
            for s in secrets:
                self.assertNotIn(s, text, "a secret in %s" % f)

    def endpoint_tokens(self):
        try:
            with open(os.path.join(self.tokens_dir, "tokens.txt")) as f:
                return f.read().split()
        except FileNotFoundError:
            return []

    # --- the stories -------------------------------------------------------------
    def test_client_credentials_route_relays_every_mail_with_one_token(self):
        ep = self.endpoint("--expires-in", "3600")
        r = self.relay([self.route()])
        for i in range(3):
            m = self.send_and_wait(r, "cc %d" % i)
            self.assertEqual((m["auth_mech"], m["auth_login"], m["tls"] is not None), ("XOAUTH2", MAILBOX, True))
            self.assertEqual(m["rcpt_tos"], ["carol@far.test"])
        self.assertEqual(ep.requests(), [("client_credentials", CLIENT_ID, "200")])
        self.assert_no_secret_written(r)

    def test_refresh_token_route_renews_an_expired_token_and_stores_the_new_refresh_token(self):
        # 62 s of life less the minute's margin: the token is kept for 2 s.
        ep = self.endpoint("--refresh", REFRESH, "--rotate", "--expires-in", "62")
        r = self.relay([self.route(oauthflow="refresh_token", tokenurl=ep.url, scope="https://mail.google.com/",
                                   refreshtoken=REFRESH)])
        self.assertEqual(self.send_and_wait(r, "rt 1")["auth_mech"], "XOAUTH2")
        stored = lambda: [row["refreshtoken"] for row in table_rows(r.path("SMTPs.dat"))]
        wait_for(lambda: stored() == [ep.refresh_token()], 20, "the new refresh token in SMTPs.dat")
        self.assertNotEqual(ep.refresh_token(), REFRESH)
        self.assertEqual(os.stat(r.path("SMTPs.dat")).st_mode & 0o777, 0o600)
        time.sleep(2.5)  # the first token has run out
        self.assertEqual(self.send_and_wait(r, "rt 2")["auth_mech"], "XOAUTH2")
        self.assertEqual([q[0] for q in ep.requests()], ["refresh_token", "refresh_token"])
        self.assertEqual({q[2] for q in ep.requests()}, {"200"}, "the rotated refresh token was used")
        wait_for(lambda: stored() == [ep.refresh_token()], 20, "the second refresh token in SMTPs.dat")
        self.assert_no_secret_written(r, [ep.refresh_token()])

    def test_a_users_own_route_gets_its_new_refresh_token_in_the_users_file(self):
        ep = self.endpoint("--refresh", REFRESH, "--rotate")
        r = Relay(SERVER, self.work.path, self.net(53), free_port(),
                  {"OAuthCAFile": self.cert, "MailsPerConnection": 1})
        # The server's only route is switched off, so bob's own is the one tried.
        write_routes(r.path("SMTPs.dat"), [dict(self.route(), enabled=0)])
        r.users([("bob", "bob-pw", 0, 1, 0)])
        user_file = r.path("Users", "bob", "SMTPs.dat")
        write_routes(user_file, [self.route(oauthflow="refresh_token", scope="https://mail.google.com/",
                                            refreshtoken=REFRESH)])
        self.addCleanup(r.stop)
        r.start()
        server_file_before = open(r.path("SMTPs.dat"), "rb").read()
        # Without AUTH the mail belongs to the name its client greeted with.
        r.submit("bob@office.test", ["carol@far.test"], subject="from bob", helo="bob")
        (m,) = wait_for(lambda: self.delivered("from bob"), 40, "bob's mail at the relay host")
        self.assertEqual((m["auth_mech"], m["auth_login"]), ("XOAUTH2", MAILBOX))
        stored = lambda: [row["refreshtoken"] for row in table_rows(user_file)]
        wait_for(lambda: stored() == [ep.refresh_token()], 20, "the new refresh token in bob's SMTPs.dat")
        self.assertNotEqual(ep.refresh_token(), REFRESH)
        self.assertEqual(open(r.path("SMTPs.dat"), "rb").read(), server_file_before)
        self.assertEqual(os.stat(user_file).st_mode & 0o777, 0o600)

    def test_revoked_token_is_replaced_once_then_the_mail_fails_cleanly(self):
        ep = self.endpoint()
        # No notices: one to alice would go through the same route and ask for tokens too.
        r = self.relay([self.route()], {"Retry": 1, "RetryCount": 3, "RetryInterval": 600, "WhenFailed": 0})
        self.send_and_wait(r, "before")
        (first,) = ep.tokens()
        ep.revoke(first)
        self.assertEqual(self.send_and_wait(r, "after revoke")["auth_mech"], "XOAUTH2")
        self.assertEqual(len(ep.requests()), 2)
        self.assertIn("refused the cached token (535); fetching a new one.", send_log(r))
        # Now the relay host takes no token at all: one more fetch, then the
        # mail fails with the host's refusal, not retried.
        ep.revoke("*")
        self.send(r, "never")
        wait_for(lambda: "Send Command Fail - 535" in send_log(r), 40, "the refusal in the send log")
        wait_for(lambda: "send fail." in send_log(r), 20, "the failed group")
        self.assertEqual(len(ep.requests()), 3, "one new token for the refused one, no more")
        r.stop()
        (row,) = [m for m in r.mails() if m["subject"] == "never"]
        self.assertEqual((row["stat"], row["canretry"]), (STATE_FAILED, 0))
        self.assertEqual(self.delivered("never"), [])

    def test_refused_client_is_logged_with_the_endpoints_words_and_no_secret(self):
        ep = self.endpoint()
        wrong = "wrong-Secret-Value-33"
        r = self.relay([self.route(clientsecret=wrong)], {"WhenFailed": 0})
        self.send(r, "bad client")
        words = "invalid_client - AADSTS7000215: Invalid client secret provided."
        wait_for(lambda: words in send_log(r), 40, "the endpoint's error in the send log")
        wait_for(lambda: words in r.text("Mailbox", "Status.txt"), 20, "the endpoint's error in the status log")
        self.assertIn("Relay route [%s]" % self.net(5), r.text("Mailbox", "Status.txt"))
        self.assertEqual(ep.requests(), [("client_credentials", CLIENT_ID, "401")])
        self.assertFalse(any(c.startswith(tuple("0123456789")) and " MAIL " in c for c in self.host.commands()))
        self.assert_no_secret_written(r, [wrong])

    def test_token_endpoint_down_means_the_mail_waits_and_is_retried(self):
        ep = self.endpoint("--fail-status", "503")
        r = self.relay([self.route()], {"Retry": 1, "RetryCount": 30, "RetryInterval": 2})
        self.send(r, "later")
        wait_for(lambda: "answered HTTP 503" in send_log(r), 40, "the 503 in the send log")
        ep.stop()  # now nothing listens at all
        wait_for(lambda: "Cannot reach the token endpoint" in send_log(r), 40, "a retry while the endpoint is down")
        self.assertEqual(self.delivered("later"), [])
        self.endpoint()
        m = wait_for(lambda: self.delivered("later"), 60, "the retry after the endpoint came back")[0]
        self.assertEqual(m["auth_mech"], "XOAUTH2")
        # No notice says the mail was given up.
        self.assertFalse([n for n in self.host.messages() if "Undeliverable" in str(n["message"]["Subject"])
                          and "will be retried" not in n["data"].decode("latin-1")])
        r.stop()
        (row,) = [m for m in r.mails() if m["subject"] == "later" and not m["isnag"]]
        self.assertEqual(row["stat"], STATE_SENT)

    def test_auto_and_password_methods_on_the_same_relay_host(self):
        ep = self.endpoint()
        cases = [("AUTO", dict(authmethod="AUTO"), "XOAUTH2"),
                 ("AUTO without OAuth", dict(authmethod="AUTO", tokenurl="", clientid="",
                                             password="mailbox-password"), "PLAIN"),
                 ("PLAIN", dict(authmethod="PLAIN", password="mailbox-password"), "PLAIN"),
                 ("LOGIN (empty column)", dict(authmethod="", password="mailbox-password"), "LOGIN")]
        r = self.relay([self.route()])
        for i, (name, cols, mech) in enumerate(cases):
            with self.subTest(name):
                write_routes(r.path("SMTPs.dat"), [self.route(**cols)])
                reload_settings(r)
                self.assertEqual(self.send_and_wait(r, "method %d" % i)["auth_mech"], mech)
        self.assertEqual(len(ep.requests()), 1)

    def test_ctl_route_test_shows_each_step_and_fails_on_a_refusal(self):
        self.endpoint()
        r = Relay(SERVER, self.work.path, self.net(53), free_port(), {"OAuthCAFile": self.cert})
        write_routes(r.path("SMTPs.dat"), [self.route(), self.route(clientsecret="wrong")])
        ok = ctl(r, "routes", "test", "1")
        self.assertEqual(ok.returncode, 0, ok.stdout + ok.stderr)
        for step in ("ok    token -> Token received", "ok    (connect) -> 220", "ok    STARTTLS -> 220",
                     "ok    AUTH XOAUTH2 (token) -> 235", "ok    QUIT -> 221", "Route test passed."):
            self.assertIn(step, ok.stdout)
        bad = ctl(r, "routes", "test", "2")
        self.assertEqual(bad.returncode, 1)
        self.assertIn("FAIL  token -> ", bad.stdout)
        self.assertIn("invalid_client", bad.stdout)
        listing = ctl(r, "routes", "list")
        self.assertIn("XOAUTH2 as %s" % MAILBOX, listing.stdout)
        for out in (ok, bad, listing):
            self.assertNotIn(CLIENT_SECRET, out.stdout + out.stderr)
            for t in self.endpoint_tokens():
                self.assertNotIn(t, out.stdout + out.stderr)


def table_rows(path):
    import sqlite3
    db = sqlite3.connect(path)
    db.row_factory = sqlite3.Row
    try:
        return [dict(row) for row in db.execute("SELECT * FROM records")]
    finally:
        db.close()


def reload_settings(r):
    """LDST on the control port: the server reads SMTPs.dat again."""
    c = r.control("admin-pw")
    try:
        reply = c.ask("LDST")
        assert reply.startswith("2") or reply.startswith("3"), reply
    finally:
        c.close()


def ctl(r, *args):
    return subprocess.run([CTL, "--data-dir", r.dir] + list(args), env=r.env, capture_output=True, text=True,
                          timeout=120)


if __name__ == "__main__":
    SERVER, CTL = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
