#!/usr/bin/env python3
"""kovra-ctl against the real kovra-server, dnsmasq and an aiosmtpd mail
exchanger that refuses one address: every subcommand's effect is read back
from the server's own tables, its JSON parsed, and its exit codes checked
(1 for the server's refusal, 2 for usage, 3 when the Message Service is
down)."""
import base64
import json
import os
import re
import socket
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "relay"))
from relay_harness import Dns, Net, Relay, Sink, Workdir, free_port, send_log, wait_for  # noqa: E402

SERVER = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else "kovra-server"
CTL = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else "kovra-ctl"
PASSWORD = "Adm1n pass"


def b64(text):
    return base64.b64encode(text.encode()).decode()


class CtlTest(unittest.TestCase):
    def setUp(self):
        self.work = Workdir()
        self.addCleanup(self.work.remove)
        n = self.net = Net()
        self.mx_port = free_port()
        self.dns = self.peer(Dns(self.work.path, n(53), mx=[("far.test", "mx.far.test", 10),
                                                             ("office.test", "mx.far.test", 10),
                                                             ("dead.test", "mx.dead.test", 10)],
                                 a=[("mx.far.test", n(2)), ("mx.dead.test", n(3))]))
        self.mx = self.peer(Sink(self.work.path, n(2), self.mx_port, "--refuse", "bad@far.test"))
        self.relay = Relay(SERVER, self.work.path, n(53), self.mx_port)
        self.addCleanup(self.relay.stop)
        self.relay.set_admin_password(PASSWORD)
        self.pwfile = self.write("admin.pw", PASSWORD)
        self.relay.start()

    def peer(self, p):
        self.addCleanup(p.stop)
        return p

    def write(self, name, text):
        path = os.path.join(self.work.path, name)
        with open(path, "w") as f:
            f.write(text + "\n")
        os.chmod(path, 0o600)
        return path

    def ctl(self, *args, password_file=None, stdin=subprocess.DEVNULL):
        env = dict(self.relay.env, KOVRA_DATA_DIR=self.relay.dir,
                   KOVRA_ADMIN_PASSWORD_FILE=password_file or self.pwfile)
        r = subprocess.run([CTL, *args], env=env, stdin=stdin, capture_output=True, text=True, timeout=120)
        return r.returncode, r.stdout, r.stderr

    def ok(self, *args, **kw):
        rc, out, err = self.ctl(*args, **kw)
        self.assertEqual(rc, 0, "kovra-ctl %s: %s%s" % (" ".join(args), out, err))
        return out

    def queue(self, state=None):
        args = ["queue", "--json"] + (["--state", state] if state else [])
        return [json.loads(line) for line in self.ok(*args).splitlines()]

    def wait_queue(self, pred, what):
        """Mails.dat is what kovra-ctl reads; the server writes a change there within a second."""
        return wait_for(lambda: pred({m["id"]: m for m in self.queue()}), 40, what, step=0.5)

    def users(self):
        return {u["login"]: u for u in map(json.loads, self.ok("users", "list", "--json").splitlines())}

    def client_login(self, user, password):
        with socket.create_connection(("127.0.0.1", self.relay.control_port), timeout=10) as c:
            f = c.makefile("rwb")
            f.readline()
            for line in ["AUTH CLIENTLOGIN", b64(user), b64(password)]:
                f.write(line.encode() + b"\r\n")
                f.flush()
                reply = f.readline().decode().strip()
            return reply

    # ---------------------------------------------------------------------------
    def test_queue_show_resend_retry_delete(self):
        r = self.relay
        r.submit("alice@office.test", ["carol@far.test"], subject="Good one")
        r.submit("alice@office.test", ["bad@far.test"], subject="Refused one")
        r.submit("alice@office.test", ["dan@dead.test"], subject="Nobody home")
        mails = self.wait_queue(lambda q: len(q) >= 3 and all(m["state"] in ("sent", "failed") for m in q.values())
                                and q, "three finished mails")
        by_subject = {m["subject"]: m for m in mails.values()}
        good, refused, dead = by_subject["Good one"], by_subject["Refused one"], by_subject["Nobody home"]
        self.assertEqual(good["state"], "sent")
        self.assertEqual(good["recipients"], [{"address": "carol@far.test", "state": "sent", "state_code": 1}])
        self.assertEqual(refused["state"], "failed")
        self.assertEqual(refused["recipients"][0]["state"], "invalid-user")
        self.assertEqual(dead["state"], "failed")
        self.assertIn(dead["recipients"][0]["state"], ("server-down", "send-failed"))
        self.assertTrue(dead["can_retry"])
        self.assertEqual(good["from"], "alice@office.test")
        self.assertGreater(good["size"], 0)
        self.assertGreaterEqual(good["age_seconds"], 0)

        # The text form: one line per mail, with its recipients and states.
        text = self.ok("queue", "--state", "failed")
        self.assertEqual(len(text.splitlines()), len([m for m in mails.values() if m["state"] == "failed"]))
        self.assertRegex(text, r"(?m)^%d\s+failed\s+\d+\s+\d+[smhd]\s+<alice@office.test> -> bad@far.test\(invalid-user\)"
                         % refused["id"])
        self.assertNotIn("carol@far.test", text)

        shown = self.ok("show", str(good["id"]))
        self.assertIn("Subject: Good one", shown)
        self.assertIn("recipient: carol@far.test (sent)", shown)
        j = json.loads(self.ok("show", str(good["id"]), "--json"))
        self.assertIn("Subject: Good one\n", j["headers"])
        self.assertEqual(self.ctl("show", "999999")[0], 1)

        # resend: the sent mail goes out a second time.
        before = len([m for m in self.mx.messages() if m["message"]["Subject"] == "Good one"])
        self.ok("resend", str(good["id"]))
        wait_for(lambda: len([m for m in self.mx.messages() if m["message"]["Subject"] == "Good one"]) == before + 1,
                 30, "the resent mail")

        # retry: the mail whose exchanger was down is tried again.
        fails = lambda: len(re.findall(r"\]Mail %d send fail\." % dead["id"], send_log(r)))  # noqa: E731
        tried = fails()
        self.ok("retry", str(dead["id"]))
        wait_for(lambda: fails() > tried, 30, "a second attempt")

        # delete --all-failed: no failed mail left, their files gone.
        self.wait_queue(lambda q: q[dead["id"]]["state"] == "failed" and q[good["id"]]["state"] == "sent",
                        "the retried and resent mails finished")
        failed = self.queue("failed")
        out = self.ok("delete", "--all-failed")
        self.assertEqual(len(out.splitlines()), len(failed))
        self.wait_queue(lambda q: not [m for m in q.values() if m["state"] == "failed"], "the failed mails deleted")
        for m in failed:
            self.assertFalse(os.path.exists(m["file"]), m["file"])
        self.assertIn(good["id"], {m["id"] for m in self.queue("sent")})

        # Usage errors.
        self.assertEqual(self.ctl("delete")[0], 2)
        self.assertEqual(self.ctl("retry", "--all-sent")[0], 2)
        self.assertEqual(self.ctl("queue", "--state", "lost")[0], 2)

    def test_accounts_password_reload_services_and_refusals(self):
        status = json.loads(self.ok("status", "--json"))
        self.assertEqual(status["server_name"], "RelayE2E")
        self.assertEqual(status["software"], "Courvane Ruzuveraza")
        self.assertEqual(set(status["services"].values()), {"running"})
        self.assertEqual(status["receive"]["status"], "Running")
        self.assertEqual(status["counters"], {"queued": 0, "sent": 0, "failed": 0})
        self.assertIn("Server:    RelayE2E", self.ok("status"))

        bobpw = self.write("bob.pw", "b0b secret")
        self.ok("users", "add", "bob", "--full-name", "Bob Brown", "--supervisor", "--max-size", "2048",
                "--user-password-file", bobpw)
        bob = wait_for(lambda: self.users().get("bob"), 40, "bob in User.dat", step=0.5)
        self.assertEqual((bob["full_name"], bob["supervisor"], bob["max_mail_size_kb"], bob["locked"]),
                         ("Bob Brown", True, 2048, False))
        self.assertNotIn("b0b secret", self.ok("users", "list") + self.ok("users", "list", "--json"))
        self.assertEqual(self.ctl("users", "add", "bob", "--user-password-file", bobpw)[0], 1)
        # A name that differs only in case would be the same account at the SMTP login.
        rc, _, err = self.ctl("users", "add", "Bob", "--user-password-file", bobpw)
        self.assertEqual(rc, 1)
        self.assertIn("an account named bob exists already (login names may not differ only in case)", err)

        self.ok("users", "edit", "bob", "--department", "Sales", "--no-supervisor", "--custom-dns")
        bob = wait_for(lambda: self.users()["bob"]["department"] == "Sales" and self.users()["bob"], 40,
                       "the edit", step=0.5)
        self.assertEqual((bob["full_name"], bob["supervisor"], bob["custom_dns"]), ("Bob Brown", False, True))
        # An edit keeps the stored password: bob's own client still logs in.
        self.assertEqual(self.client_login("bob", "b0b secret"), "235 10000")
        self.ok("users", "lock", "bob")
        wait_for(lambda: self.users()["bob"]["locked"], 40, "the lock", step=0.5)
        self.ok("users", "unlock", "bob")
        wait_for(lambda: not self.users()["bob"]["locked"], 40, "the unlock", step=0.5)
        self.ok("users", "delete", "bob")
        wait_for(lambda: "bob" not in self.users(), 40, "the delete", step=0.5)

        # A wrong password: exit code 1 and the server's own text.
        wrong = self.write("wrong.pw", "not it")
        rc, out, err = self.ctl("reload", password_file=wrong)
        self.assertEqual(rc, 1)
        self.assertIn("535 Authentication Failed", err)

        # The administrator password changes; the old one stops working.
        newpw = self.write("new.pw", "n3w admin")
        self.ok("password", "--new-password-file", newpw)
        rc, _, err = self.ctl("reload")
        self.assertEqual((rc, "535 Authentication Failed" in err), (1, True))
        self.ok("reload", password_file=newpw)
        wait_for(lambda: "Settings loaded." in self.relay.text("Mailbox", "Status.txt"), 10, "the reload line")
        self.pwfile = newpw

        # No password anywhere and no terminal: a usage error, nothing sent.
        env = dict(self.relay.env, KOVRA_DATA_DIR=self.relay.dir)
        env.pop("KOVRA_ADMIN_PASSWORD_FILE", None)
        r = subprocess.run([CTL, "reload"], env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                           timeout=30)
        self.assertEqual(r.returncode, 2, r.stderr)

        # Services: the Message Service stopped means exit code 3.
        self.assertEqual(self.ok("service", "stop", "message"), "ServiceKovraControlMessage: stopped\n")
        rc, out, err = self.ctl("status")
        self.assertEqual(rc, 3)
        self.assertIn("cannot connect to the Message Service at %s" % self.relay.path(".kovra-message.sock"), err)
        self.assertIn("ServiceKovraControlMessage: stopped", out)
        self.assertEqual(self.ctl("reload")[0], 3)
        self.ok("service", "start", "ServiceKovraControlMessage")
        self.ok("reload")
        self.assertEqual(self.ok("service", "restart", "delivery"),
                         "ServiceKovraDelivery: stopped\nServiceKovraDelivery: running\n")
        self.assertEqual(self.ok("service", "status").splitlines(),
                         ["ServiceKovraSMTP: running", "ServiceKovraDelivery: running",
                          "ServiceKovraControlMessage: running"])
        self.assertEqual(self.ctl("service", "start", "nosuch")[0], 2)


if __name__ == "__main__":
    unittest.main(verbosity=2)
