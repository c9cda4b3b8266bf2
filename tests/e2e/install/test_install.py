#!/usr/bin/env python3
"""`cmake --install` into a DESTDIR: the programs in libexec/kovra with links
in bin, the man pages, the help collection when the monitor is built, the
systemd unit pointing at the installed server; then the installed kovra-ctl
starts and stops the installed kovra-server on a data folder."""
import os
import socket
import subprocess
import sys
import tempfile
import shutil
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "peers"))
from testkit import free_port, wait_for  # noqa: E402

BUILD = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else "build"
PREFIX = "/usr"


class InstallTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="kovra-install-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.dest = os.path.join(self.tmp, "dest")
        r = subprocess.run(["cmake", "--install", BUILD, "--prefix", PREFIX], env=dict(os.environ, DESTDIR=self.dest),
                           capture_output=True, text=True, timeout=300)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def at(self, path):
        return os.path.join(self.dest, path.lstrip("/"))

    def test_layout_and_the_installed_programs_work_together(self):
        programs = "/usr/libexec/kovra"
        for name in ("kovra-server", "kovra-ctl"):
            link = self.at("/usr/bin/" + name)
            self.assertTrue(os.path.islink(link), link)
            self.assertEqual(os.readlink(link), "../libexec/kovra/" + name)
            self.assertTrue(os.access(self.at(programs + "/" + name), os.X_OK))
            r = subprocess.run([link, "--help"], capture_output=True, text=True, timeout=30)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn("Usage", r.stdout)
            page = self.at("/usr/share/man/man8/%s.8" % name)
            with open(page) as f:
                roff = f.read()
            self.assertIn('.TH "%s" "8"' % name, roff)
            self.assertIn(".SH NAME", roff)
            self.assertIn(".SH EXIT STATUS", roff)
        if os.path.exists(os.path.join(BUILD, "bin", "kovra-control")):
            self.assertTrue(os.path.islink(self.at("/usr/bin/kovra-control")))
            for f in ("kovra-control", "kovra.qhc", "kovra.qch"):
                self.assertTrue(os.path.exists(self.at(programs + "/" + f)), f)

        with open(self.at("/usr/lib/systemd/system/kovra-server.service")) as f:
            unit = f.read()
        self.assertIn("ExecStart=/usr/libexec/kovra/kovra-server --data-dir /var/lib/kovra\n", unit)
        self.assertIn("Type=simple\n", unit)
        self.assertIn("Restart=on-failure\n", unit)

        # The installed kovra-ctl launches the kovra-server installed beside it.
        data = os.path.join(self.tmp, "data")
        os.makedirs(data)
        port = free_port()
        with open(os.path.join(data, "Settings.ini"), "w") as f:
            f.write("[MessageService]\nMessageServicePort=%d\n" % port)
        resolv = os.path.join(self.tmp, "resolv.conf")
        with open(resolv, "w") as f:
            f.write("nameserver 127.0.0.53\n")
        env = dict(os.environ, KOVRA_MACHINE_REGISTRY=os.path.join(self.tmp, "registry.ini"),
                   KOVRA_RESOLV_CONF=resolv, KOVRA_DATA_DIR=data)
        ctl = self.at("/usr/bin/kovra-ctl")

        def run(*args):
            r = subprocess.run([ctl, *args], env=env, capture_output=True, text=True, timeout=60)
            return r.returncode, r.stdout
        self.assertEqual(run("service", "start", "message"), (0, "ServiceKovraControlMessage: running\n"))
        self.addCleanup(run, "service", "stop", "message")
        socket.create_connection(("127.0.0.1", port), timeout=5).close()
        self.assertEqual(run("service", "stop", "message"), (0, "ServiceKovraControlMessage: stopped\n"))
        wait_for(lambda: not os.path.exists(os.path.join(data, ".kovra-control.sock")), 20, "the host to end")


if __name__ == "__main__":
    unittest.main(verbosity=2)
