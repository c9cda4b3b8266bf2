#!/usr/bin/env python3
"""The service host as an administrator meets it: start the real kovra-server
on a fresh data folder, query, stop and restart each service from another
process, stop it with SIGTERM, and register/unregister the services."""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "peers"))
from testkit import free_port, wait_for  # noqa: E402

SERVER = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else "kovra-server"
SERVICES = ["ServiceKovraSMTP", "ServiceKovraDelivery", "ServiceKovraControlMessage"]





class HostTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="kovra-host-")
        self.data = os.path.join(self.tmp, "Data Folder")  # a space and capitals survive
        os.makedirs(self.data)
        self.registry = os.path.join(self.tmp, "registry.ini")
        self.resolv = os.path.join(self.tmp, "resolv.conf")
        with open(self.resolv, "w") as f:
            f.write("nameserver 127.0.0.53\n")
        with open(os.path.join(self.data, "Settings.ini"), "w") as f:
            f.write("[SMTP]\nSMTPPort=%d\n[MessageService]\nMessageServicePort=%d\n"
                    "[Sender]\nFallbackDnsServers=127.0.0.53\n" % (free_port(), free_port()))
        self.env = dict(os.environ, KOVRA_MACHINE_REGISTRY=self.registry,
                        KOVRA_RESOLV_CONF=self.resolv,
                        KOVRA_SYSTEMD_DIR=os.path.join(self.tmp, "systemd"))
        self.procs = []

    def tearDown(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
                p.wait()
        # a host launched by "--service start" is not our child: stop it by its PID
        sock = os.path.join(self.data, ".kovra-control.sock")
        for name in SERVICES:
            if os.path.exists(sock):
                self.cli("stop", name)
        shutil.rmtree(self.tmp, ignore_errors=True)

    def start_server(self, *extra):
        p = subprocess.Popen([SERVER, "--data-dir", self.data, *extra], env=self.env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(p)
        return p

    def cli(self, verb, name):
        r = subprocess.run([SERVER, "--data-dir", self.data, "--service", verb, name], env=self.env,
                           capture_output=True, text=True, timeout=60)
        return r.returncode, r.stdout.strip()

    def state(self, name):
        return self.cli("query", name)[1].split(": ", 1)[1]

    def status_log(self):
        try:
            with open(os.path.join(self.data, "Mailbox", "Status.txt"), encoding="latin-1") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def wait_running(self):
        wait_for(lambda: os.path.exists(os.path.join(self.data, ".kovra-control.sock")), what="control socket")
        for name in SERVICES:
            wait_for(lambda: self.state(name) == "running", what=name + " running")

    def test_start_query_stop_restart_each_service(self):
        server = self.start_server()
        self.wait_running()
        for sub in ["Mailbox", "Mailbox/Mails", "Mailbox/Copies", "Signature", "Temp", "Users"]:
            self.assertTrue(os.path.isdir(os.path.join(self.data, sub)), sub)
        self.assertTrue(os.path.exists(os.path.join(self.data, "dns.txt")))
        for text in ["-R-[", "]Start Receive Server", "]Starting Delivery Service...",
                     "]Starting delivery engine.", "]Delivery engine started.", "]Delivery service started.",
                     "]Starting Message Service...", "]Starting Message Server engine.",
                     "]Message Service started."]:
            wait_for(lambda: text in self.status_log(), what=text)

        # A second server on the same data folder refuses to start.
        second = subprocess.run([SERVER, "--data-dir", self.data], env=self.env, capture_output=True,
                                text=True, timeout=30)
        self.assertNotEqual(second.returncode, 0)
        self.assertIn("in use by another kovra-server", second.stderr)

        # Each service stops and starts again on its own; the others keep running.
        for name in SERVICES:
            self.assertEqual(self.cli("stop", name), (0, name + ": stopped"))
            self.assertEqual(self.state(name), "stopped")
            self.assertEqual(self.cli("stop", name), (1, name + ": The service has not been started."))
            others = [n for n in SERVICES if n != name]
            self.assertEqual([self.state(n) for n in others], ["running", "running"])
            self.assertEqual(self.cli("start", name), (0, name + ": running"))
        for text in ["]Stopping Message Service...", "]Stopping Message Server engine",
                     "]Message Service stopped."]:
            wait_for(lambda: text in self.status_log(), what=text)
        self.assertEqual(self.status_log().count("]Start Receive Server"), 2)

        # The process ends when its last service stops.
        for name in SERVICES:
            self.cli("stop", name)
        self.assertEqual(server.wait(timeout=30), 0)

    def test_start_without_host_launches_one(self):
        self.assertEqual(self.cli("query", "ServiceKovraDelivery"), (0, "ServiceKovraDelivery: stopped"))
        self.assertEqual(self.cli("start", "ServiceKovraDelivery"), (0, "ServiceKovraDelivery: running"))
        self.assertEqual(self.state("ServiceKovraSMTP"), "stopped")
        self.assertEqual(self.cli("stop", "ServiceKovraDelivery"), (0, "ServiceKovraDelivery: stopped"))
        sock = os.path.join(self.data, ".kovra-control.sock")
        wait_for(lambda: not os.path.exists(sock), what="the launched host to end")

    def test_sigterm_stops_every_service_and_ends_cleanly(self):
        server = self.start_server()
        self.wait_running()
        server.send_signal(signal.SIGTERM)
        self.assertEqual(server.wait(timeout=30), 0)
        log = self.status_log()
        self.assertIn("]Message Service stopped.", log)
        self.assertFalse(os.path.exists(os.path.join(self.data, ".kovra-control.sock")))

    def test_install_and_uninstall(self):
        def run(*args):
            r = subprocess.run([SERVER, "--data-dir", self.data, *args], env=self.env, capture_output=True,
                               text=True, timeout=30)
            return r.returncode, r.stdout.strip()

        self.assertEqual(run("/INSTALL"), (0, "Service installed successfully"))
        with open(self.registry) as f:
            reg = f.read()
        for name, display in [("ServiceKovraSMTP", "Courvane Ruzuveraza Receive Service"),
                              ("ServiceKovraDelivery", "Courvane Ruzuveraza Delivery Service"),
                              ("ServiceKovraControlMessage", "Courvane Ruzuveraza Message Service")]:
            self.assertIn("[SYSTEM\\CurrentControlSet\\Services\\%s]" % name, reg)
            self.assertIn("DisplayName=" + display, reg)
        self.assertIn("Start=2", reg)
        self.assertEqual(os.stat(self.registry).st_mode & 0o777, 0o600)
        self.assertTrue(os.path.exists(os.path.join(self.tmp, "systemd", "kovra-server.service")))
        # Installing starts nothing.
        self.assertEqual(self.state("ServiceKovraSMTP"), "stopped")

        self.assertEqual(run("-uninstall", "-Silent"), (0, ""))
        self.assertFalse(os.path.exists(os.path.join(self.tmp, "systemd", "kovra-server.service")))
        code, out = run("/UnInstall")
        self.assertEqual(code, 1)
        self.assertEqual(out, 'Service "ServiceKovraSMTP" failed to uninstall with error: '
                              '"The specified service does not exist as an installed service."')

    def test_set_admin_password_from_stdin(self):
        r = subprocess.run([SERVER, "--data-dir", self.data, "--set-admin-password"], env=self.env,
                           input="s3cret\n", capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(self.registry) as f:
            reg = f.read()
        line = [l for l in reg.splitlines() if l.startswith("AdminPassword=")]
        self.assertEqual(len(line), 1)
        self.assertNotIn("s3cret", reg)


if __name__ == "__main__":
    unittest.main(verbosity=2)
