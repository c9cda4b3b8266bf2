#!/usr/bin/python3
"""The monitor's mail list, account manager and first-use wizard against the
real kovra-server: the queue is made by sending real mail through dnsmasq's
MX records to an aiosmtpd sink that takes one recipient and refuses another;
lists_driver works the windows offscreen over the server's own files and the
control connection; the server's tables, files and machine store are read
afterwards.

Usage: test_monitor_lists.py PATH/TO/kovra-server PATH/TO/lists_driver   (as root, inside `unshare -n`)
"""
import configparser
import os
import smtplib
import stat
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "relay"))
from relay_harness import Control, Dns, Net, Relay, Sink, Workdir, free_port, wait_for  # noqa: E402
import testkit  # noqa: E402  (on the path through relay_harness)

SERVER = DRIVER = None
PASSWORD = "Admin pass 1"


def ini(path):
    p = configparser.ConfigParser(interpolation=None, strict=False)
    p.optionxform = str.lower
    p.read(path)
    return p


class MonitorListsTest(unittest.TestCase):
    def setUp(self):
        self.work = Workdir()
        self.addCleanup(self.work.remove)
        self.net = Net()
        self.sender_port = free_port()
        n = self.net
        self.dns = self.peer(Dns(self.work.path, n(53), mx=[("far.test", "mx.far.test", 10),
                                                            ("office.test", "mx.far.test", 10)],
                                 a=[("mx.far.test", n(2))]))
        self.sink = self.peer(Sink(self.work.path, n(2), self.sender_port, "--refuse", "bad@far.test"))

    def peer(self, p):
        self.addCleanup(p.stop)
        return p

    def relay(self, settings=None, password=PASSWORD):
        r = Relay(SERVER, self.work.path, self.net(53), self.sender_port, settings)
        if password:
            r.set_admin_password(password)
        # The monitor's own port setting (it never reads the port from Settings.ini alone).
        with open(r.path("KovraCOntrol.ini"), "w") as f:
            f.write("[MessageService]\r\nMessageServicePort=%d\r\n" % r.control_port)
        self.addCleanup(r.stop)
        return r.start()

    def drive(self, r, *args):
        os.makedirs(os.path.join(self.work.path, "xdg"), exist_ok=True)  # the user's trash lives there
        env = dict(os.environ, KOVRA_DATA_DIR=r.dir, KOVRA_MACHINE_REGISTRY=r.registry,
                   KOVRA_USER_REGISTRY=os.path.join(self.work.path, "user-registry.ini"),
                   KOVRA_RESOLV_CONF=r.resolv, XDG_DATA_HOME=os.path.join(self.work.path, "xdg"),
                   KOVRA_TEST_PASSWORD=PASSWORD, QT_QPA_PLATFORM="offscreen")
        p = subprocess.run([DRIVER] + list(args), env=env, capture_output=True, text=True, timeout=120,
                           cwd=self.work.path)
        self.assertEqual(p.returncode, 0, p.stderr)
        lines = p.stdout.splitlines()
        self.assertIn("DONE", lines, p.stdout + p.stderr)
        return lines

    @staticmethod
    def rows(lines, tag):
        out = {}
        for line in lines:
            if line.startswith(tag + " "):
                fields = line.split(" ")
                out[int(fields[1])] = dict(f.split("=", 1) for f in fields[2:] if "=" in f)
        return out

    # ---------------------------------------------------------------------------
    def test_mail_list_from_a_real_queue(self):
        r = self.relay()
        r.submit("alice@office.test", ["good@far.test"], subject="Delivered")
        r.submit("alice@office.test", ["bad@far.test"], subject="Refused")
        # The good mail and the failure notice to alice arrive at the sink.
        self.sink.wait_messages(2)
        self.assertEqual(r.service("stop")[0], 0)
        r.submit("alice@office.test", ["good@far.test"], subject="Waiting")

        def saved():
            rows = r.mails()
            return len(rows) == 4 and sorted(m["stat"] for m in rows) == [0, 2, 2, 3] and rows
        rows = wait_for(saved, 40, "Mails.dat with one queued, two sent and one failed mail")
        by_subject = {m["subject"]: m for m in rows}
        sent_id = by_subject["Delivered"]["id"]
        failed_id = by_subject["Refused"]["id"]
        queued_id = by_subject["Waiting"]["id"]
        notice = [m for m in rows if m["isnag"]][0]

        lines = self.drive(r, "maillist", "resend-failed", "delete=%d" % sent_id)
        self.assertIn("LOGIN ok", lines)
        self.assertEqual([l for l in lines if l.startswith("BOX")], [])
        shown = self.rows(lines, "ROW")
        self.assertEqual({i: v["status"] for i, v in shown.items()},
                         {sent_id: "2", failed_id: "3", queued_id: "0", notice["id"]: "2"})
        self.assertEqual(shown[notice["id"]]["picture"], "1")  # a notification (priority 2)
        self.assertEqual(shown[sent_id]["picture"], "0")
        self.assertEqual(shown[sent_id]["to"], "good@far.test")
        after = self.rows(lines, "AFTER")
        self.assertNotIn(sent_id, after)
        self.assertEqual(after[failed_id]["status"], "0")

        # The server applied both: the failed mail is queued again (the Delivery
        # Service is stopped, so it stays so) and the sent one is gone.
        def applied():
            rows = {m["id"]: m for m in r.mails()}
            return sent_id not in rows and rows.get(failed_id, {}).get("stat") == 0 and rows
        rows = wait_for(applied, 40, "Mails.dat after the resend and the delete")
        self.assertEqual(rows[failed_id]["to"], "bad@far.test?0")
        self.assertEqual(rows[notice["id"]]["stat"], 2)

    def test_accounts_reach_the_server_and_can_send(self):
        r = self.relay({"SMTP.SMTPAuth": 1})

        def user(login):
            return {u["loginname"]: u for u in testkit.table_rows(r.path("User.dat"))}.get(login)

        lines = self.drive(r, "add", "newuser", "newpass1")
        self.assertIn("LOGIN ok", lines)
        self.assertIn("ACCOUNT newuser locked=0", lines)
        added = wait_for(lambda: user("newuser"), 40, "newuser in User.dat")
        self.assertEqual(added["password"], "newpass1")
        self.assertEqual(added["description"], "Added by the monitor")
        self.assertEqual(added["locked"], 0)
        folder = r.path("Users", "newuser")
        self.assertEqual(stat.S_IMODE(os.stat(folder).st_mode), 0o700)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(folder, "iplist.txt")).st_mode), 0o600)

        r.submit("newuser@office.test", ["good@far.test"], subject="From the new account",
                 login=("newuser", "newpass1"))
        got = self.sink.wait_messages(1)
        self.assertEqual(got[0]["message"]["Subject"], "From the new account")

        self.drive(r, "edit", "newuser", "Changed in the monitor")
        wait_for(lambda: (user("newuser") or {}).get("description") == "Changed in the monitor", 40,
                 "the edited description in User.dat")

        self.drive(r, "lock", "newuser")
        wait_for(lambda: (user("newuser") or {}).get("locked") == 1, 40, "the lock in User.dat")
        with self.assertRaises(smtplib.SMTPAuthenticationError):
            r.submit("newuser@office.test", ["good@far.test"], login=("newuser", "newpass1"))

        lines = self.drive(r, "delete", "newuser")
        self.assertIn("BOX Are you sure you want to delete selected accounts?", lines)
        self.assertIn("BOX Do you want to delete the folder and files of selected user(s)?", lines)
        wait_for(lambda: user("newuser") is None and not os.path.exists(folder), 40,
                 "newuser gone from User.dat and its folder moved away")
        trash = os.path.join(self.work.path, "xdg", "Trash", "files", "newuser")
        self.assertTrue(os.path.exists(os.path.join(trash, "iplist.txt")))

    def test_wizard_on_a_fresh_data_folder(self):
        r = self.relay(password=None)
        lines = self.drive(r, "wizard", "Office Relay", "wizard pass 9")
        self.assertIn("WIZARD finished", lines)
        self.assertNotIn("ASKED", lines)
        self.assertIn("LOGIN ok", lines, "\n".join(lines))

        settings = ini(r.path("Settings.ini"))
        self.assertEqual(settings["General"]["servername"], "Office Relay")
        self.assertEqual(settings["SMTP"]["smtpauth"], "1")
        self.assertEqual(settings["SMTP"]["ifnoallowips"], "0")
        with open(r.path("ip.txt")) as f:
            self.assertEqual(f.read().splitlines(), ["192.168.10.0:255.255.255.0", "10.0.0.5-10.0.0.9"])
        registry = ini(r.registry)
        key = [s for s in registry.sections() if s.lower() == "software\\tarnwell\\courvane ruzuveraza"][0]
        self.assertTrue(registry[key]["adminpassword"])
        # The running server takes the password the wizard wrote.
        Control(r.control_port, "Mailmaster", "wizard pass 9").close()


if __name__ == "__main__":
    SERVER, DRIVER = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    unittest.main(argv=sys.argv[:1], verbosity=2)
