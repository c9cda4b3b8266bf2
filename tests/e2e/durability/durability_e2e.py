"""Every mail whose acceptance the real kovra-server confirmed survives a
SIGKILL at any later moment, and every table stays readable.

The story: a server (Receive Service only) on a private data folder whose
queue already holds 30,000 sent mails, so that each table save takes a while.
Several SMTP clients submit mail at once. The server is killed with SIGKILL,
once right after a client heard "250" for its mail, once while Mails.dat is
being written (its rows are changed in place, in write-ahead-log
transactions: the kill lands as the log grows). It is started again and stopped gracefully, and then Mails.dat
must hold every confirmed mail exactly once, under the id it had before, with
its message file, and no id may ever have been given to two mails.

Usage: durability_e2e.py PATH/TO/kovra-server
"""
import os
import random
import shutil
import signal
import smtplib
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import unittest
from email.utils import formatdate
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "peers"))
from testkit import free_port  # noqa: E402

SERVER = None
PREFILLED = 30000




MAIL_COLUMNS = [
    ("id", "AUTOINC"), ("from", "VARCHAR(80)"), ("to", "MEMO"), ("to1", "VARCHAR(80)"),
    ("subject", "VARCHAR(80)"), ("date", "VARCHAR(40)"), ("stat", "INTEGER"),
    ("filename", "VARCHAR(200)"), ("size", "INTEGER"), ("error", "VARCHAR(80)"),
    ("retry", "INTEGER"), ("canretry", "BOOLEAN"), ("priority", "INTEGER"),
    ("sender", "VARCHAR(20)"), ("senderip", "VARCHAR(15)"), ("isnag", "BOOLEAN")]


class Server:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="kovra-e2e-durability-")
        self.port = free_port()
        with open(os.path.join(self.dir, "Settings.ini"), "w") as f:
            f.write("[SMTP]\r\nSMTPPort=%d\r\nIfNoAllowIPs=0\r\n" % self.port)
        with open(os.path.join(self.dir, "resolv.conf"), "w") as f:
            f.write("nameserver 127.0.0.1\n")
        self.proc = None

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def prefill(self, count):
        """A queue of sent mail written the way an administrator's sqlite3
        tool would, in the server's table layout."""
        os.makedirs(self.path("Mailbox"), exist_ok=True)
        db = sqlite3.connect(self.path("Mailbox", "Mails.dat"))
        db.execute("CREATE TABLE records (%s)" % ", ".join('"%s" %s' % c for c in MAIL_COLUMNS))
        date = formatdate(localtime=True)
        db.executemany(
            "INSERT INTO records VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
            ((i, "old%d@office.example" % i, "r%d@far.example?1" % i, "r%d@far.example" % i,
              "old mail %d" % i, date, 2, self.path("Mailbox", "Mails", "old%d.eml" % i),
              1000, "", 0, 0, 3, "alice", "Localhost", 0) for i in range(count)))
        db.commit()
        db.close()

    def start(self):
        self.proc = subprocess.Popen(
            [SERVER, "--data-dir", self.dir, "--registry", self.path("registry.ini"),
             "--resolv-conf", self.path("resolv.conf"), "--only", "ServiceKovraSMTP"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.time() + 60
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("kovra-server ended at start (%d)" % self.proc.returncode)
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=1) as s:
                    if s.recv(100).startswith(b"220"):
                        return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("kovra-server did not start")

    def kill9(self):
        if self.proc and self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGKILL)
            self.proc.wait(timeout=20)

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        return self.proc.wait(timeout=60)

    def cleanup(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


class Senders:
    """Clients submitting mail until the server goes away; `confirmed` holds
    each mail whose DATA was answered with 250."""

    def __init__(self, server, count, tag, on_confirmed=None, one_per_connection=False):
        self.server = server
        self.one_per_connection = one_per_connection
        self.confirmed = []
        self.lock = threading.Lock()
        self.on_confirmed = on_confirmed
        self.threads = [threading.Thread(target=self.run, args=("%s-%d" % (tag, n),))
                        for n in range(count)]

    def start(self):
        for t in self.threads:
            t.start()

    def join(self):
        for t in self.threads:
            t.join(timeout=60)

    def send(self, c, subject):
        c.sendmail("writer@office.example", ["reader@far.example"],
                   ("Subject: %s\r\n\r\nbody of %s\r\n" % (subject, subject)).encode())
        with self.lock:
            self.confirmed.append(subject)
        if self.on_confirmed:
            self.on_confirmed(subject)

    def run(self, name):
        n = 0
        try:
            if self.one_per_connection:
                # Like an office mail program: a connection for every mail.
                while True:
                    with smtplib.SMTP("127.0.0.1", self.server.port, timeout=30) as c:
                        self.send(c, "durable %s %d" % (name, n))
                    n += 1
            with smtplib.SMTP("127.0.0.1", self.server.port, timeout=30) as c:
                while True:
                    self.send(c, "durable %s %d" % (name, n))
                    n += 1
        except (OSError, smtplib.SMTPException):
            pass  # the server was killed


class Durability(unittest.TestCase):
    def setUp(self):
        self.server = Server()
        self.addCleanup(self.server.cleanup)
        self.server.prefill(PREFILLED)
        self.ids = {}          # subject -> id, as first seen
        self.confirmed = []

    def check_after_restart(self):
        """Start the killed server again, stop it gracefully, then read every
        table as an outsider would."""
        srv = self.server
        time.sleep(0.2)  # message files younger than the start are left alone
        srv.start()
        self.assertEqual(srv.stop(), 0)
        db = sqlite3.connect(srv.path("Mailbox", "Mails.dat"))
        self.assertEqual(db.execute("PRAGMA integrity_check").fetchone()[0], "ok")
        rows = db.execute("SELECT id, subject, filename, stat FROM records").fetchall()
        db.close()
        ids = [r[0] for r in rows]
        self.assertEqual(len(ids), len(set(ids)), "an id was given to two mails")
        by_subject = {}
        for mail_id, subject, filename, stat in rows:
            self.assertFalse(subject in by_subject, "mail stored twice: " + subject)
            by_subject[subject] = (mail_id, filename, stat)
        self.assertEqual(sum(1 for s in by_subject if s.startswith("old mail ")), PREFILLED)
        for subject in self.confirmed:
            self.assertTrue(subject in by_subject, "confirmed mail lost: " + subject)
            mail_id, filename, stat = by_subject[subject]
            self.assertEqual(stat, 0)
            with open(filename, "rb") as f:
                self.assertIn(("body of " + subject).encode(), f.read())
            # A mail keeps its number across crashes; no number is reused.
            self.assertEqual(self.ids.setdefault(subject, mail_id), mail_id, subject)
        self.assertEqual(len(set(self.ids.values())), len(self.ids))
        self.assertTrue(all(i >= PREFILLED for i in self.ids.values()))
        # The journal was emptied by the graceful stop's save.
        self.assertEqual(os.path.getsize(srv.path("Mailbox", "Mails.journal")), 0)
        users = sqlite3.connect(srv.path("User.dat"))
        self.assertEqual(users.execute("PRAGMA integrity_check").fetchone()[0], "ok")
        users.close()
        with open(srv.path("Settings.ini")) as f:
            ini = f.read()
        self.assertIn("SMTPPort=%d" % srv.port, ini)
        max_no = int(ini.split("MaxNo=")[1].split()[0])
        self.assertGreater(max_no, max(ids))
        # A crash in the middle of a save leaves no half-written file behind
        # once the server has started again.
        leftovers = [n for n in os.listdir(srv.path("Mailbox")) if ".tmp" in n]
        self.assertEqual(leftovers, [])
        # Messages cut off by the kill (their clients never heard "250") leave
        # no file: every message file with text in it is one a record names
        # (the empty ones are made ahead for mails to come).
        named = {os.path.basename(r[2]) for r in rows}
        mails = srv.path("Mailbox", "Mails")
        orphans = [n for n in os.listdir(mails) if n not in named and os.path.getsize(os.path.join(mails, n))]
        self.assertEqual(orphans, [])

    def test_kill_right_after_confirmed_adds(self):
        for round_no in range(3):
            self.server.start()
            target = random.randint(1, 8)
            count = [0]

            def on_confirmed(subject):
                count[0] += 1
                if count[0] == target:
                    self.server.kill9()   # the very moment after a "250"

            senders = Senders(self.server, 4, "r%d" % round_no, on_confirmed)
            senders.start()
            senders.join()
            self.server.kill9()
            self.assertGreaterEqual(len(senders.confirmed), target)
            self.confirmed += senders.confirmed
            self.check_after_restart()

    def test_kill_during_a_burst_of_ten_sessions(self):
        # Many connections share each sync of the message folder and the
        # journal: a kill between a shared sync and the "250"s it releases
        # must lose none of the mails confirmed.
        for round_no in range(3):
            self.server.start()
            target = random.randint(20, 150)
            count = [0]
            lock = threading.Lock()

            def on_confirmed(subject):
                with lock:
                    count[0] += 1
                    if count[0] == target:
                        self.server.kill9()

            senders = Senders(self.server, 10, "b%d" % round_no, on_confirmed, one_per_connection=True)
            senders.start()
            senders.join()
            self.server.kill9()
            self.assertGreaterEqual(len(senders.confirmed), target)
            self.confirmed += senders.confirmed
            self.check_after_restart()

    def test_kill_during_a_table_save(self):
        mailbox = self.server.path("Mailbox")
        for round_no in range(2):
            self.server.start()
            caught = []

            wal = os.path.join(mailbox, "Mails.dat-wal")
            senders = Senders(self.server, 3, "s%d" % round_no)

            def watch():
                deadline = time.time() + 40
                last = None
                while time.time() < deadline and not caught:
                    try:
                        st = os.stat(wal)
                        now = (st.st_size, st.st_mtime_ns)
                    except OSError:
                        now = None
                    # The log just changed while mail flows: a save is under way.
                    if last is not None and now != last and senders.confirmed:
                        self.server.kill9()
                        caught.append(now)
                        return
                    last = now
                    time.sleep(0.001)

            watcher = threading.Thread(target=watch)
            watcher.start()
            senders.start()
            watcher.join()
            self.server.kill9()
            senders.join()
            self.assertTrue(caught, "no save was seen to kill")
            self.confirmed += senders.confirmed
            self.assertTrue(senders.confirmed)
            self.check_after_restart()

    def test_kill_while_the_first_start_converts_the_table(self):
        # The first start of this build turns a table written whole into the
        # form it then changes in place (log mode, an index on id) in one
        # transaction over 30,000 rows: a kill in the middle of it leaves the
        # table as it was, and the next start converts it again.
        srv = self.server
        srv.proc = subprocess.Popen(
            [SERVER, "--data-dir", srv.dir, "--registry", srv.path("registry.ini"),
             "--resolv-conf", srv.path("resolv.conf"), "--only", "ServiceKovraSMTP"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wal = srv.path("Mailbox", "Mails.dat-wal")
        deadline = time.time() + 30
        while time.time() < deadline and not os.path.exists(wal) and srv.proc.poll() is None:
            time.sleep(0.0005)
        self.assertTrue(os.path.exists(wal), "the table was never opened in log mode")
        srv.kill9()
        self.check_after_restart()


if __name__ == "__main__":
    SERVER = sys.argv.pop(1)
    unittest.main(verbosity=2)
