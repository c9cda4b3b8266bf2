#!/usr/bin/python3
"""The real kovra-server under the pressure an outsider can put on it: no
threads to be had, descriptors run out, idle and surplus control
connections, a full disk; and what it leaves on disk and accepts as the
administrator password while it runs.

Usage: test_robust.py PATH/TO/kovra-server   (as root, inside `unshare -n`)
"""
import os
import signal
import smtplib
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "relay"))
from relay_harness import Control, Net, Process, Relay, Sink, Workdir, free_port, wait_for  # noqa: E402

SERVER = None


class Server(Relay):
    """Relay started through a wrapper command (another user, limits, a
    mount namespace); the wrapper ends by exec'ing the server, so the PID
    seen is the server's."""

    def __init__(self, *args, wrapper=(), **kw):
        super().__init__(*args, **kw)
        self.wrapper = list(wrapper)

    def start(self):
        listening = self.text("Mailbox", "Status.txt").count("Message Service started.")
        self.p = Process(self.wrapper + [self.exe, "--data-dir", self.dir, "--registry", self.registry,
                                         "--resolv-conf", self.resolv], self.log, env=self.env)
        wait_for(lambda: "Delivery service started." in self.status(), 20, "the Delivery Service to start")
        wait_for(self._smtp_answers, 20, "the Receive Service to answer")
        wait_for(lambda: self.text("Mailbox", "Status.txt").count("Message Service started.") > listening, 20,
                 "the Message Service to listen")
        return self

    @property
    def pid(self):
        return self.p.proc.pid

    def alive(self):
        return self.p.proc.poll() is None

    def status(self):
        return self.text("Mailbox", "Status.txt")


def first_bytes(sock):
    """What the server says first, or b"" when it closes without a word."""
    try:
        return sock.recv(200)
    except ConnectionResetError:
        return b""


def thread_count(pid):
    return len(os.listdir("/proc/%d/task" % pid))


def set_nproc(pid, uid, limit):
    """The soft task limit of the server, set as its own user would (root
    may lack the capability to change another user's limits)."""
    if limit is None:  # back to the hard limit
        with open("/proc/%d/limits" % pid) as f:
            limit = [l for l in f if l.startswith("Max processes")][0].split()[3]
    value = str(limit)
    subprocess.run(["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups",
                    "prlimit", "--pid", str(pid), "--nproc=%s:" % value], check=True)


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class RobustnessTest(unittest.TestCase):
    def setUp(self):
        self.work = Workdir()
        self.addCleanup(self.work.remove)
        self.net = Net()
        self.sink_port = free_port()
        self.sockets = []
        self.addCleanup(self.close_clients)

    def sink(self, *options):
        s = Sink(self.work.path, self.net(4), self.sink_port, *options)
        self.addCleanup(s.stop)
        return s

    def server(self, settings=None, env=None, wrapper=(), prepare=None):
        r = Server(SERVER, self.work.path, self.net(53), self.sink_port, settings, env=env, wrapper=wrapper)
        # Every mail goes to the sink through a relay account: no DNS needed.
        r.relay_accounts([(self.net(4), self.sink_port, False, "", "", True)])
        if prepare:
            prepare(r)
        self.addCleanup(r.stop)
        return r

    def connect(self, port, source="127.0.0.1"):
        s = socket.create_connection(("127.0.0.1", port), timeout=10, source_address=(source, 0))
        self.sockets.append(s)
        return s

    def close_clients(self):
        for s in self.sockets:
            s.close()
        self.sockets.clear()

    def test_no_thread_to_be_had(self):
        # Root is exempt from the task limit: the server runs as a user of
        # its own, which owns nothing else on this machine.
        if os.geteuid() != 0:
            self.skipTest("needs root to run the server as a spare user")
        uid = 40000 + os.getpid() % 20000
        sink = self.sink()
        r = self.server({"MessageService.MaxConnections": 1000},
                        env={"KOVRA_ENGINE_TICK_MS": "100", "KOVRA_ENGINE_HANDOUT_MS": "100"},
                        wrapper=["setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, "--clear-groups"])
        r.set_admin_password("pw")
        for root, dirs, files in os.walk(self.work.path):
            for name in dirs + files + ["."]:
                os.lchown(os.path.join(root, name), uid, uid)
        r.start()
        time.sleep(1.0)  # start-up threads are gone
        threads = thread_count(r.pid)

        # Not one thread more: every new client is turned away, and the
        # process carries on.
        set_nproc(r.pid, uid, threads)
        for _ in range(5):
            self.assertEqual(first_bytes(self.connect(r.control_port)), b"")
            self.assertTrue(first_bytes(self.connect(r.smtp_port)).startswith(b"421 "))
        self.assertTrue(r.alive())
        for tag in ("-M-[", "-R-["):
            wait_for(lambda: tag in "".join(l for l in r.status().splitlines() if "Cannot start a thread" in l),
                     what=tag + " thread refusal in the status log")

        # One thread to spare. The client's session takes it, so the task of
        # the mail it submits cannot start; once the session ends the task
        # can, but its send thread cannot. The mail waits, neither failed
        # nor lost, and goes out once threads are there again.
        set_nproc(r.pid, uid, threads + 1)
        session = smtplib.SMTP("127.0.0.1", r.smtp_port, timeout=20)
        session.sendmail("ann@office.test", ["bob@far.test"], b"Subject: waits\r\n\r\nfor a thread\r\n")
        wait_for(lambda: "Cannot start a delivery thread" in r.status(), what="the task refusal")
        self.assertEqual(sink.messages(), [])
        session.quit()
        wait_for(lambda: thread_count(r.pid) == threads + 1, what="the task thread")
        time.sleep(1.0)  # ten hand-out passes find no thread for the group
        self.assertEqual(sink.messages(), [])
        self.assertTrue(r.alive())

        set_nproc(r.pid, uid, None)
        sink.wait_messages(1)
        c = Control(r.control_port, "Mailmaster", "pw")
        wait_for(lambda: c.counters() == (0, 1, 0), what="one mail sent, none failed")
        c.close()
        # Nothing is queued or being sent any more, so no second copy can come.
        self.assertEqual(len(sink.messages()), 1)
        log = r.status()
        # Once per burst, not once per refused connection or hand-out pass.
        for tag in ("-M-[", "-R-["):
            lines = [l for l in log.splitlines() if tag in l and "Cannot start a thread" in l]
            self.assertEqual(len(lines), 1, lines)
        self.assertLessEqual(log.count("Cannot start a delivery thread"), 2)
        # And once when threads are back.
        for tag in ("-M-[", "-R-["):
            again = [l for l in log.splitlines() if tag in l and "Threads are available again" in l]
            self.assertEqual(len(again), 1, again)
            self.assertLess(log.index([l for l in log.splitlines() if tag in l and "Cannot start a thread" in l][0]),
                            log.index(again[0]))
        self.assertEqual(log.count("Delivery threads are available again: deliveries go on."),
                         log.count("Cannot start a delivery thread"))
        self.assertLess(log.rindex("Cannot start a delivery thread"), log.rindex("Delivery threads are available again"))

        # A stop asked for while no thread is to be had waits for one.
        def steady():
            before = thread_count(r.pid)
            time.sleep(0.3)
            return thread_count(r.pid) == before
        wait_for(steady, what="a steady thread count")
        set_nproc(r.pid, uid, thread_count(r.pid))
        r.p.proc.send_signal(signal.SIGTERM)
        time.sleep(0.5)
        self.assertTrue(r.alive())
        set_nproc(r.pid, uid, None)
        self.assertEqual(r.p.proc.wait(timeout=30), 0)

    def test_descriptors_run_out(self):
        r = self.server({"MessageService.MaxConnections": 1000}, wrapper=["prlimit", "--nofile=48:96"])
        r.set_admin_password("pw")
        r.start()
        with open("/proc/%d/limits" % r.pid) as f:
            limits = [l for l in f if l.startswith("Max open files")][0].split()
        self.assertEqual(limits[3:5], ["96", "96"])  # the soft limit was raised to the hard one

        clients = [self.connect(r.control_port) for _ in range(120)]
        wait_for(lambda: len(os.listdir("/proc/%d/fd" % r.pid)) >= 94, what="the descriptors to run out")
        before = cpu_seconds(r.pid)
        time.sleep(2.0)
        # Retrying accept at once would keep a core busy all along.
        self.assertLess(cpu_seconds(r.pid) - before, 0.8)
        self.assertTrue(r.alive())

        self.close_clients()
        c = wait_for(lambda: self._try_login(r), what="the control port again")
        c.close()
        with smtplib.SMTP("127.0.0.1", r.smtp_port, timeout=10) as s:
            self.assertEqual(s.noop()[0], 250)
        wait_for(lambda: "Cannot accept a connection: Too many open files" in r.status(),
                 what="the refusal in the status log")
        self.assertEqual(r.status().count("Cannot accept a connection"), 1)

    def test_smtp_client_told_to_retry_when_descriptors_run_out(self):
        r = self.server({"SMTP.MaxConnections": 1000, "SMTP.IfNoAllowIPs": 1},
                        wrapper=["prlimit", "--nofile=96:96"])
        r.set_admin_password("pw")
        r.start()
        # Connections from many addresses (each address has a cap of its own)
        # until the server has no descriptor left: every client hears either
        # the greeting or the invitation to come back, none is left in silence.
        answers = []
        for i in range(140):
            s = self.connect(r.smtp_port, "127.0.1.%d" % (1 + i))
            s.settimeout(15)
            try:
                answers.append(s.recv(200).split(b"\r\n")[0])
            except socket.timeout:
                answers.append(None)
            except ConnectionResetError:
                answers.append(b"")
        self.assertNotIn(None, answers)
        self.assertIn(b"421 4.3.2 Too many connections, try again later", answers)
        self.assertTrue(all(a.startswith(b"220 ") or a.startswith(b"421 4.3.2 ") for a in answers), answers)
        self.close_clients()
        with smtplib.SMTP("127.0.0.1", r.smtp_port, timeout=10) as smtp:
            self.assertEqual(smtp.noop()[0], 250)

    @staticmethod
    def _try_login(r):
        try:
            return Control(r.control_port, "Mailmaster", "pw")
        except (OSError, AssertionError):
            return None

    def test_control_connection_cap_and_login_time_out(self):
        r = self.server({"MessageService.MaxConnections": 3, "MessageService.LoginTimeOut": 1})
        r.set_admin_password("pw")
        r.start()
        admin = Control(r.control_port, "Mailmaster", "pw")
        # Outsiders (127.0.0.1 is this machine's administrator, always let in).
        idle = [self.connect(r.control_port, "127.0.0.66") for _ in range(2)]
        for s in idle:
            self.assertTrue(first_bytes(s).startswith(b"220 "))
        self.assertEqual(first_bytes(self.connect(r.control_port, "127.0.0.67")), b"")  # a fourth: closed at once
        self.assertEqual(first_bytes(self.connect(r.control_port, "127.0.0.68")), b"")

        # The connections that did not log in are closed after a second of
        # silence; the logged-in one waits as long as it likes.
        for s in idle:
            s.settimeout(15)
            self.assertEqual(first_bytes(s), b"")
        time.sleep(1.5)
        self.assertEqual(admin.ask("RQST S"), "250 RelayE2E")
        self.close_clients()

        # LDST takes a new cap.
        ini = r.path("Settings.ini")
        with open(ini) as f:
            text = f.read()
        with open(ini, "w") as f:
            f.write(text.replace("MaxConnections=3", "MaxConnections=5"))
        self.assertEqual(admin.ask("LDST"), "250 OK")
        more = [self.connect(r.control_port, "127.0.0.%d" % (70 + i)) for i in range(4)]
        self.assertEqual([first_bytes(s)[:4] for s in more], [b"220 "] * 4)
        self.assertEqual(first_bytes(self.connect(r.control_port, "127.0.0.80")), b"")
        admin.close()
        # One line per burst of refusals.
        wait_for(lambda: r.status().count("Too many connections") == 2, what="the cap in the status log")

    def test_data_folder_modes_and_password_set_while_running(self):
        sink = self.sink("--refuse", "bad@far.test")
        # With no umask to help, every mode is the one the server asks for.
        r = self.server({"SMTP.SMTPAuth": 1, "Sender.KeepMailCopy": 1},
                        wrapper=["sh", "-c", 'umask 000; exec "$@"', "sh"],
                        prepare=lambda r: r.users([("bob", "bobpw", 0, 0, 0)]))
        os.chmod(r.dir, 0o700)
        r.set_admin_password("first one")
        r.start()
        r.submit("bob@office.test", ["carol@far.test"], login=("bob", "bobpw"))
        r.submit("bob@office.test", ["dave@far.test", "bad@far.test"], login=("bob", "bobpw"))
        sink.wait_messages(2)  # carol's mail and the failure notice of the other

        # A password set from the command line counts at once.
        Control(r.control_port, "Mailmaster", "first one").close()
        r.set_admin_password("second one")
        Control(r.control_port, "Mailmaster", "second one").close()
        with self.assertRaises(AssertionError):
            Control(r.control_port, "Mailmaster", "first one")
        self.assertEqual(r.stop(), 0)

        wrong, seen = [], set()
        for root, dirs, files in os.walk(r.dir):
            for name, want in [(d, 0o700) for d in dirs] + [(f, 0o600) for f in files]:
                path = os.path.join(root, name)
                seen.add(os.path.relpath(path, r.dir))
                mode = os.lstat(path).st_mode & 0o777
                if mode != want:
                    wrong.append("%s %o" % (os.path.relpath(path, r.dir), mode))
        self.assertEqual(wrong, [])
        for must in ["Mailbox/Mails.dat", "Mailbox/Mails.journal", "Mailbox/Receive.txt", "Mailbox/Status.txt",
                     "Mailbox/relay.txt", "Mailbox/Copies.dat", "Users/bob/relay.txt", "dns.txt", "Temp"]:
            self.assertIn(must, seen)

    def test_full_disk_is_logged_once(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to mount a small file system for the message files")
        mails = None

        def prepare(r):
            nonlocal mails
            mails = r.path("Mailbox", "Mails")
            os.makedirs(mails, mode=0o700)
        # The message folder is a 1 MB file system in the server's own mount namespace.
        r = self.server(prepare=prepare, wrapper=[
            "unshare", "-m", "sh", "-c", 'mount -t tmpfs -o size=1m,mode=0700 tmpfs "$0" && exec "$@"'])
        r.wrapper.append(mails)
        r.start()
        filler = "/proc/%d/root%s/filler" % (r.pid, mails)
        with open(filler, "wb") as f:
            try:
                while True:
                    f.write(b"\0" * 65536)
                    f.flush()
            except OSError:
                pass

        for n in range(3):
            with self.assertRaises(smtplib.SMTPDataError) as refused:
                r.submit("ann@office.test", ["bob@far.test"], subject="refused %d" % n)
            self.assertEqual(refused.exception.smtp_code, 451)
        os.unlink(filler)
        r.submit("ann@office.test", ["bob@far.test"], subject="taken")
        wait_for(lambda: "The disk accepts writes again." in r.status(), what="the recovery line")
        log = r.status()
        self.assertEqual(log.count("The disk refuses writes (a message file: No space left on device)"), 1)
        self.assertEqual(log.count("The disk accepts writes again."), 1)
        self.assertLess(log.index("The disk refuses writes"), log.index("The disk accepts writes again."))


if __name__ == "__main__":
    SERVER = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
