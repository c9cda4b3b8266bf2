"""The pieces every relay scenario starts: a private loopback network (one
random 127.x.y.0/24 per test, so scenarios may run side by side), dnsmasq
answering the test's MX records, aiosmtpd sinks and the real kovra-server
on a temporary data folder. Everything is stopped by its PID."""
import base64
import email
import email.policy
import glob
import json
import os
import sys
import random
import shutil
import signal
import smtplib
import socket
import sqlite3
import subprocess
import tempfile
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "peers"))
import testkit  # noqa: E402
from testkit import free_port  # noqa: E402

SOURCE_DIR = os.environ.get("KOVRA_SOURCE_DIR",
                            os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "..")))
PEERS = os.path.join(SOURCE_DIR, "tests", "peers")
PYTHON = "/usr/bin/python3"




def wait_for(pred, timeout=20.0, what="condition", step=0.05):
    return testkit.wait_for(pred, timeout, what, step)


class Net:
    """A /24 of loopback addresses of this test's own."""

    def __init__(self):
        self.prefix = "127.%d.%d." % (random.randint(10, 250), random.randint(1, 250))

    def __call__(self, host):
        return self.prefix + str(host)


class Process:
    def __init__(self, argv, log, ready=None, ready_file=None, env=None, timeout=15):
        self.log = log
        with open(log, "ab") as out:
            self.proc = subprocess.Popen(argv, stdout=out, stderr=subprocess.STDOUT, env=env)
        if ready:
            wait_for(lambda: self.proc.poll() is not None or ready in self.text(ready_file or log),
                     timeout, "%s to be ready" % argv[0])
            if self.proc.poll() is not None:
                raise RuntimeError("%s ended early:\n%s" % (argv, self.text(log)))

    @staticmethod
    def text(path):
        try:
            with open(path, "rb") as f:
                return f.read().decode("latin-1")
        except FileNotFoundError:
            return ""

    def stop(self, sig=signal.SIGTERM, timeout=30):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode


class Dns:
    """dnsmasq on ADDRESS:53 with the given records."""

    def __init__(self, workdir, address, mx=(), a=()):
        opts = ["--mx-host=%s,%s,%d" % m for m in mx] + ["--host-record=%s,%s" % r for r in a]
        log = os.path.join(workdir, "dnsmasq-%s.log" % address)
        self.address = address
        self.p = Process(["sh", os.path.join(PEERS, "dnsmasq.sh"), address, "53"] + opts, log, ready="started")

    def stop(self):
        self.p.stop()


class Sink:
    def __init__(self, workdir, host, port, *options):
        self.host, self.port = host, port
        self.out = os.path.join(workdir, "sink-%s-%d" % (host, port))
        os.makedirs(self.out, exist_ok=True)
        log = self.out + ".log"
        self.p = Process([PYTHON, os.path.join(PEERS, "smtp_sink.py"), "--host", host, "--port", str(port),
                          "--out", self.out] + list(options), log, ready="READY")

    def messages(self):
        out = []
        for j in sorted(glob.glob(os.path.join(self.out, "*.json"))):
            if not os.path.exists(j[:-5] + ".eml"):
                continue  # the sink is still writing it
            with open(j) as f:
                env = json.load(f)
            with open(j[:-5] + ".eml", "rb") as f:
                env["data"] = f.read()
            env["message"] = email.message_from_bytes(env["data"], policy=email.policy.default)
            out.append(env)
        return out

    def wait_messages(self, n, timeout=30):
        return wait_for(lambda: len(self.messages()) >= n and self.messages(), timeout,
                        "%d message(s) at %s:%d" % (n, self.host, self.port))

    def commands(self):
        return Process.text(os.path.join(self.out, "commands.log")).splitlines()

    def stop(self):
        self.p.stop()


class Socks:
    """dante as a SOCKS4/4A/5 proxy on 127.0.0.1:PORT, no authentication,
    CONNECT allowed to loopback only, every connection logged."""

    def __init__(self, workdir, port):
        self.port = port
        self.log = os.path.join(workdir, "danted-%d.log" % port)
        conf = os.path.join(workdir, "danted-%d.conf" % port)
        with open(conf, "w") as f:
            f.write("logoutput: %s\ninternal: 127.0.0.1 port = %d\nexternal: lo\n"
                    "socksmethod: none\nclientmethod: none\nuser.privileged: root\n"
                    "user.unprivileged: nobody\nclient pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                    "socks pass { from: 127.0.0.0/8 to: 127.0.0.0/8 command: connect\n"
                    "  log: connect disconnect\n}\n" % (self.log, port))
        self.p = Process(["/usr/sbin/danted", "-f", conf], self.log + ".out", ready="running",
                         ready_file=self.log)

    def text(self):
        return Process.text(self.log)

    def stop(self):
        self.p.stop()


def write_table(path, columns, rows):
    """A table file of the shared format (SQLite, one table "records")."""
    db = sqlite3.connect(path)
    db.execute("CREATE TABLE records (%s)" % ", ".join("%s %s" % c for c in columns))
    for r in rows:
        db.execute("INSERT INTO records VALUES (%s)" % ",".join("?" * len(columns)), r)
    db.commit()
    db.close()
    os.chmod(path, 0o600)


RELAY_COLUMNS = [("id", "INTEGER"), ("host", "VARCHAR(80)"), ("port", "INTEGER"), ("auth", "BOOLEAN"),
                 ("username", "VARCHAR(80)"), ("password", "VARCHAR(80)"), ("owner", "VARCHAR(20)"),
                 ("enabled", "BOOLEAN")]
USER_COLUMNS = [("loginname", "VARCHAR(20)"), ("password", "VARCHAR(20)"), ("custdns", "BOOLEAN"),
                ("custsmtp", "BOOLEAN"), ("custrule", "BOOLEAN"), ("maxmailsize", "INTEGER")]
INTERNAL = "Internal Delivery Engine"


class Relay:
    """The real kovra-server on a data folder of its own."""

    def __init__(self, server_exe, workdir, dns_address, sender_port, settings=None, env=None):
        self.exe = server_exe
        self.dir = os.path.join(workdir, "data")
        os.makedirs(self.dir, exist_ok=True)
        self.smtp_port = free_port()
        self.control_port = free_port()
        self.registry = os.path.join(workdir, "registry.ini")
        self.resolv = os.path.join(workdir, "resolv.conf")
        with open(self.resolv, "w") as f:
            f.write("nameserver %s\n" % dns_address)
        sections = {
            "General": {"ServerName": "RelayE2E"},
            "SMTP": {"SMTPPort": self.smtp_port},
            "MessageService": {"MessageServicePort": self.control_port},
            "Sender": {"SenderPort": sender_port, "FallbackDnsServers": dns_address, "SendTimeOut": 20000,
                       "MailMasterAddress": "postmaster@relay.test"},
        }
        for key, value in (settings or {}).items():
            section, name = key.split(".", 1) if "." in key else ("Sender", key)
            sections.setdefault(section, {})[name] = value
        with open(os.path.join(self.dir, "Settings.ini"), "w") as f:
            for section, values in sections.items():
                f.write("[%s]\r\n" % section)
                for k, v in values.items():
                    f.write("%s=%s\r\n" % (k, v))
        os.chmod(os.path.join(self.dir, "Settings.ini"), 0o600)
        self.env = dict(os.environ, KOVRA_MACHINE_REGISTRY=self.registry, KOVRA_RESOLV_CONF=self.resolv,
                        **(env or {}))
        self.log = os.path.join(workdir, "kovra-server.log")
        self.p = None

    # --- files of the data folder -------------------------------------------
    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def relay_accounts(self, routes, user=None):
        """routes: (host, port, auth, username, password, enabled)."""
        folder = self.path("Users", user) if user else self.dir
        os.makedirs(folder, exist_ok=True)
        write_table(os.path.join(folder, "SMTPs.dat"), RELAY_COLUMNS,
                    [(i + 1, h, p, int(a), u, pw, "Courvane", int(e)) for i, (h, p, a, u, pw, e) in
                     enumerate(routes)])

    def users(self, users):
        """users: (login, password, custdns, custsmtp, custrule)."""
        write_table(self.path("User.dat"), USER_COLUMNS, [(l, pw, d, s, r, 100000) for l, pw, d, s, r in users])

    def user_file(self, user, name, lines):
        os.makedirs(self.path("Users", user), exist_ok=True)
        with open(self.path("Users", user, name), "w") as f:
            f.write("\r\n".join(lines) + "\r\n")

    def text(self, *parts):
        return Process.text(self.path(*parts))

    def mails(self):
        """Mails.dat rows (the table is saved at the graceful stop)."""
        return testkit.table_rows(self.path("Mailbox", "Mails.dat"))

    def copies(self):
        return testkit.table_rows(self.path("Mailbox", "Copies.dat"))

    # --- the process ----------------------------------------------------------
    def start(self):
        listening = self.text("Mailbox", "Status.txt").count("Message Service started.")
        self.p = Process([self.exe, "--data-dir", self.dir, "--registry", self.registry,
                          "--resolv-conf", self.resolv], self.log, env=self.env)
        wait_for(lambda: "Delivery service started." in self.text("Mailbox", "Status.txt"), 20,
                 "the Delivery Service to start")
        wait_for(self._smtp_answers, 20, "the Receive Service to answer")
        wait_for(lambda: self.text("Mailbox", "Status.txt").count("Message Service started.") > listening, 20,
                 "the Message Service to listen")
        return self

    def _smtp_answers(self):
        try:
            with socket.create_connection(("127.0.0.1", self.smtp_port), timeout=1) as s:
                return s.recv(100).startswith(b"220")
        except OSError:
            return False

    def stop(self):
        """Graceful stop: the tables are saved."""
        if self.p:
            rc = self.p.stop()
            self.p = None
            return rc

    def set_admin_password(self, password):
        r = subprocess.run([self.exe, "--set-admin-password", "--data-dir", self.dir], env=self.env,
                           input=password + "\n", capture_output=True, text=True, timeout=30)
        if r.returncode != 0:
            raise RuntimeError(r.stderr)

    def control(self, password):
        return Control(self.control_port, "Mailmaster", password)

    def service(self, verb, name="ServiceKovraDelivery"):
        r = subprocess.run([self.exe, "--data-dir", self.dir, "--service", verb, name], env=self.env,
                           capture_output=True, text=True, timeout=60)
        return r.returncode, r.stdout.strip()

    def submit(self, mail_from, rcpts, subject="Hello", body="Hello there.\r\n", login=None, extra="",
               helo=None):
        msg = ("From: %s\r\nTo: %s\r\nSubject: %s\r\nDate: Sun, 13 Dec 2026 10:00:00 +0000\r\n%s\r\n%s" %
               (mail_from, ", ".join(rcpts), subject, extra, body))
        with smtplib.SMTP("127.0.0.1", self.smtp_port, timeout=20) as c:
            if helo:
                c.helo(helo)
            if login:
                c.login(*login)
            c.sendmail(mail_from, rcpts, msg.encode())
        return msg


class Control:
    """The administrator's side of the control protocol, as far as these
    scenarios need it."""

    def __init__(self, port, user, password):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        self.buf = b""
        self.line()  # greeting
        self.ask("AUTH LOGIN")
        self.ask(base64.b64encode(user.encode()).decode())
        reply = self.ask(base64.b64encode(password.encode()).decode())
        if not reply.startswith("235"):
            raise AssertionError("control login refused: " + reply)

    def line(self):
        while b"\r\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                return "<closed>"
            self.buf += chunk
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line.decode("latin-1")

    def ask(self, line):
        self.sock.sendall(line.encode("latin-1") + b"\r\n")
        return self.line()

    def counters(self):
        """(queued, sent, failed) as the status command reports them."""
        return tuple(int(self.ask("RQST " + letter).split(" ", 1)[1]) for letter in "MAD")

    def close(self):
        self.sock.close()


def send_log(relay):
    return relay.text("Mailbox", "relay.txt")


class Workdir:
    def __init__(self):
        self.path = tempfile.mkdtemp(prefix="kovra-e2e-relay-")

    def remove(self):
        if os.environ.get("KOVRA_E2E_KEEP"):
            print("kept", self.path)
            return
        shutil.rmtree(self.path, ignore_errors=True)
