#!/usr/bin/env python3
"""The real kovra-control binary on an X server, against the real kovra-server:
it starts with its main window showing (there is no notification area on a
bare X server), Connect asks for the password in "Login to Server", the
server then sees the monitor's once-a-second poll, and the toolbar's "Stop
Delivery Service" stops the service as the service host's client reports.

Usage: test_monitor_binary.py KOVRA_CONTROL KOVRA_SERVER POSITIONS_FILE
(POSITIONS_FILE: "name x y" lines, the toolbar buttons' centres)."""
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "peers"))
from testkit import free_port, wait_for  # noqa: E402

CONTROL, SERVER, POSITIONS = (os.path.abspath(a) for a in sys.argv[1:4])
del sys.argv[1:4]
PASSWORD = "Adm1n pass"


def xdotool(*args, timeout=20):
    r = subprocess.run(["xdotool", *args], capture_output=True, text=True, timeout=timeout)
    return r.stdout.strip()


def find_window(title):
    def search():
        out = xdotool("search", "--onlyvisible", "--name", "^%s$" % title)
        return out.split()[0] if out else None
    return wait_for(search, timeout=30, what="the window " + title, step=0.2)


class RealMonitorTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="kovra-monitor-")
        self.data = os.path.join(self.tmp, "data")
        os.makedirs(self.data)
        self.port = free_port()
        resolv = os.path.join(self.tmp, "resolv.conf")
        with open(resolv, "w") as f:
            f.write("nameserver 127.0.0.53\n")
        with open(os.path.join(self.data, "Settings.ini"), "w") as f:
            f.write("[General]\nServerName=Binary Test Relay\n[SMTP]\nSMTPPort=%d\n"
                    "[MessageService]\nMessageServicePort=%d\n[Sender]\nFallbackDnsServers=127.0.0.53\n"
                    % (free_port(), self.port))
        with open(os.path.join(self.data, "KovraCOntrol.ini"), "w") as f:
            f.write("[MessageService]\nMessageServicePort=%d\n" % self.port)
        # The first-use wizard was done before: the monitor starts to its main window.
        with open(os.path.join(self.tmp, "user.ini"), "w") as f:
            f.write("[SOFTWARE\\Tarnwell\\Courvane Ruzuveraza\\ControlMonitor]\nFirstuse=1\n")
        self.env = dict(os.environ, KOVRA_MACHINE_REGISTRY=os.path.join(self.tmp, "machine.ini"),
                        KOVRA_USER_REGISTRY=os.path.join(self.tmp, "user.ini"), KOVRA_RESOLV_CONF=resolv,
                        KOVRA_DATA_DIR=self.data)
        self.env.pop("QT_QPA_PLATFORM", None)
        self.procs = []
        with open(POSITIONS) as f:
            self.positions = {n: (int(x), int(y)) for n, x, y in (line.split() for line in f if line.strip())}

    def tearDown(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(timeout=20)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def start(self, args):
        p = subprocess.Popen(args, env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(p)
        return p

    def status_log(self):
        try:
            with open(os.path.join(self.data, "Mailbox", "Status.txt"), encoding="latin-1") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def host_says(self, service):
        r = subprocess.run([SERVER, "--service", "query", service, "--data-dir", self.data], env=self.env,
                           capture_output=True, text=True, timeout=30)
        return r.stdout.strip()

    def click(self, window, button):
        x, y = self.positions[button]
        xdotool("mousemove", "--window", window, str(x), str(y), "click", "1")

    def type_password(self, login):
        """Types the password into the login dialog and presses Return. With no
        window manager the input focus may arrive a moment after the dialog
        maps, so a try that leaves the dialog up is made again."""
        for _ in range(5):
            xdotool("windowfocus", login)
            time.sleep(0.3)
            xdotool("key", "ctrl+a", "BackSpace")
            xdotool("type", "--delay", "20", PASSWORD)
            xdotool("key", "Return")
            try:
                wait_for(lambda: not xdotool("search", "--onlyvisible", "--name", "^Login to Server$"),
                         timeout=5, what="the login dialog to close")
                return
            except AssertionError:
                continue
        self.fail("the login dialog did not take the password")

    def test_connect_and_stop_delivery(self):
        r = subprocess.run([SERVER, "--set-admin-password", "--data-dir", self.data], env=self.env,
                           input=PASSWORD + "\n", capture_output=True, text=True, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.start([SERVER, "--data-dir", self.data])

        def listening():
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return True
            except OSError:
                return False
        wait_for(listening, what="the control port")

        monitor = self.start([CONTROL])
        main = find_window("Courvane Ruzuveraza Control Monitor v1.0")
        self.assertIsNone(monitor.poll())

        self.click(main, "btnConnect")
        login = find_window("Login to Server")
        self.type_password(login)
        # Logged in, the monitor polls every second; the server logs each letter.
        wait_for(lambda: self.status_log().count("Rcv server status: ") >= 2, timeout=30,
                 what="the monitor's value poll")
        self.assertIn("Server Name is: Binary Test Relay", self.status_log())

        self.assertEqual(self.host_says("ServiceKovraDelivery"), "ServiceKovraDelivery: running")
        self.click(main, "btnSenderServiceStop")
        wait_for(lambda: self.host_says("ServiceKovraDelivery") == "ServiceKovraDelivery: stopped",
                 timeout=30, what="the Delivery Service to stop")
        self.assertIsNone(monitor.poll(), "the monitor is still running")
        # The wizard is not offered again and the flag stays set.
        with open(os.path.join(self.tmp, "user.ini")) as f:
            self.assertIn("Firstuse=1", f.read())

    def test_first_start_hands_over_to_the_wizard(self):
        # No first use recorded: the wizard comes up before the main window,
        # with the splash out of its way.
        os.remove(os.path.join(self.tmp, "user.ini"))
        monitor = self.start([CONTROL])
        find_window("Wizard")
        time.sleep(1)
        self.assertEqual(xdotool("search", "--onlyvisible", "--name", "^Courvane Ruzuveraza Control Monitor v1.0$"), "")
        self.assertIsNone(monitor.poll())

    def visible_windows(self):
        """(id, x, y, width, height) of every visible window of kovra-control."""
        out = []
        for w in xdotool("search", "--onlyvisible", "--class", "kovra-control").split():
            geo = dict(line.split("=", 1) for line in
                       xdotool("getwindowgeometry", "--shell", w).splitlines() if "=" in line)
            if "X" not in geo:
                continue  # gone between the search and the question (a splash, a closing box)
            out.append((w, int(geo["X"]), int(geo["Y"]), int(geo["WIDTH"]), int(geo["HEIGHT"])))
        return out

    @unittest.skipUnless(shutil.which("trayer"), "no tray host (trayer) installed")
    def test_tray(self):
        # With a notification area the monitor starts hidden, as an icon.
        self.start(["trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "100",
                    "--height", "24"])
        # The tray host owns the notification area once its panel shows; a
        # monitor started before that finds no tray and shows its window.
        wait_for(lambda: xdotool("search", "--onlyvisible", "--class", "trayer"), timeout=30, what="the tray host")
        monitor = self.start([CONTROL])
        icon = wait_for(lambda: [w for w in self.visible_windows() if w[3] <= 32 and w[4] <= 32],
                        timeout=30, what="the tray icon")[0]
        time.sleep(1)
        self.assertEqual(xdotool("search", "--onlyvisible", "--name", "^Courvane Ruzuveraza Control Monitor v1.0$"), "")
        ix, iy = icon[1] + icon[3] // 2, icon[2] + icon[4] // 2

        # A double-click shows the main window.
        xdotool("mousemove", str(ix), str(iy), "click", "--repeat", "2", "--delay", "80", "1")
        find_window("Courvane Ruzuveraza Control Monitor v1.0")

        # The right button opens the tray's own menu (drawn with its band);
        # its last item, Close, ends the program.
        xdotool("mousemove", str(ix), str(iy), "click", "3")
        menu = wait_for(lambda: [w for w in self.visible_windows() if w[3] > 200 and w[4] > 200 and
                                 xdotool("getwindowname", w[0]) != "Courvane Ruzuveraza Control Monitor v1.0"],
                        timeout=10, what="the tray menu")[0]
        xdotool("mousemove", str(menu[1] + 80), str(menu[2] + menu[4] - 12), "click", "1")
        self.assertEqual(monitor.wait(timeout=20), 0)

    @unittest.skipUnless(shutil.which("trayer"), "no tray host (trayer) installed")
    def test_second_start_brings_the_first_forward(self):
        # Two monitors on one data folder would each keep their own copy of
        # the settings: the second start shows the first (hidden in the tray)
        # and ends.
        run = os.path.join(self.tmp, "run")
        os.makedirs(run, mode=0o700)
        self.env["XDG_RUNTIME_DIR"] = run
        self.start(["trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "100",
                    "--height", "24"])
        # The notification area must be up before the monitor looks for it.
        wait_for(lambda: xdotool("search", "--onlyvisible", "--class", "trayer"), timeout=30, what="the tray host")
        first = self.start([CONTROL])
        wait_for(lambda: [w for w in self.visible_windows() if w[3] <= 32 and w[4] <= 32],
                 timeout=60, what="the tray icon")
        self.assertEqual(xdotool("search", "--onlyvisible", "--name", "^Courvane Ruzuveraza Control Monitor v1.0$"), "")
        second = self.start([CONTROL])
        self.assertEqual(second.wait(timeout=60), 0)
        find_window("Courvane Ruzuveraza Control Monitor v1.0")
        self.assertIsNone(first.poll(), "the first monitor goes on")
        # Another data folder is another server: its monitor runs beside.
        other = os.path.join(self.tmp, "other")
        os.makedirs(other)
        third = subprocess.Popen([CONTROL, "--data-dir", other], env=self.env, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        self.procs.append(third)
        wait_for(lambda: len([w for w in self.visible_windows() if w[3] <= 32 and w[4] <= 32]) >= 2,
                 timeout=60, what="the second folder's monitor in the tray")
        self.assertIsNone(third.poll(), "a monitor of another data folder is not refused")


if __name__ == "__main__":
    unittest.main()
