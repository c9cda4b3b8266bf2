#!/usr/bin/python3
"""What an XOAUTH2 route costs the token endpoint: N mails (default 2,000) are
submitted to the real kovra-server over 10 SMTP sessions and relayed through
one XOAUTH2 route (STARTTLS, client-credentials grant) to a local relay host
that checks every bearer token; the local HTTPS token endpoint counts its
requests. Two runs: tokens living an hour, and tokens living 62 s (kept 2 s,
a minute before they run out), so the fetches per token lifetime show.

  bench/oauth/run_bench.py BUILD_DIR [MESSAGES]      (as root; it enters its own
                                                      network namespace)
Prints the figures; exits 1 when the endpoint was asked more than once per
token lifetime (plus one) or a mail did not arrive.
"""
import math
import os
import smtplib
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e", "relay"))
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e", "oauth"))


def in_namespace():
    if os.environ.get("KOVRA_BENCH_NETNS") == "1":
        return
    env = dict(os.environ, KOVRA_BENCH_NETNS="1")
    cmd = "ip link set lo up && exec /usr/bin/python3 %s %s" % (os.path.abspath(__file__), " ".join(sys.argv[1:]))
    sys.exit(subprocess.call(["unshare", "-n", "sh", "-c", cmd], env=env))


def run(build, n, lifetime, sessions=10):
    from relay_harness import Net, Relay, Sink, Workdir, free_port, wait_for
    from oauth_peers import TokenEndpoint, make_certificate, write_routes
    work = Workdir()
    net = Net()
    peers = []
    try:
        cert, key = make_certificate(os.path.join(work.path, "certs"), ["127.0.0.1", net(5)])
        tokens = os.path.join(work.path, "tokens")
        ep_port, host_port = free_port(), free_port()
        ep = TokenEndpoint(work.path, ep_port, cert, key, tokens, "--client", "app:secret", "--expires-in",
                           str(lifetime))
        peers.append(ep)
        sink = Sink(work.path, net(5), host_port, "--tls-cert", cert, "--tls-key", key, "--xoauth2",
                    "relay@office.test", "--token-dir", tokens)
        peers.append(sink)
        r = Relay(os.path.join(build, "bin", "kovra-server"), work.path, net(53), free_port(),
                  {"OAuthCAFile": cert, "Threads": 50, "SMTP.MaxConnections": 50})
        write_routes(r.path("SMTPs.dat"), [dict(host=net(5), port=host_port, username="relay@office.test",
                                                authmethod="XOAUTH2", oauthflow="client_credentials",
                                                tokenurl=ep.url, clientid="app", clientsecret="secret",
                                                scope="https://outlook.office365.com/.default")])
        peers.append(r)
        r.start()
        body = ("x" * 76 + "\r\n") * 50
        t0 = time.time()

        errors = []

        def submit(first, count):
            try:
                with smtplib.SMTP("127.0.0.1", r.smtp_port, timeout=60) as c:
                    for k in range(first, first + count):
                        c.sendmail("alice@office.test", ["carol@far.test"],
                                   ("From: alice@office.test\r\nTo: carol@far.test\r\nSubject: m%d\r\n\r\n%s" %
                                    (k, body)).encode())
            except Exception as e:  # reported below; the run is worthless then
                errors.append(repr(e))
        per = math.ceil(n / sessions)
        threads = [threading.Thread(target=submit, args=(i * per, min(per, n - i * per)))
                   for i in range(sessions) if i * per < n]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        submitted = time.time() - t0
        if errors:
            raise RuntimeError("submission failed: %s" % errors[0])
        count = lambda: len([f for f in os.listdir(sink.out) if f.endswith(".json")])
        wait_for(lambda: count() >= n, 1800, "%d mails at the relay host" % n, step=0.5)
        elapsed = time.time() - t0
        requests = ep.requests()
        kept = max(lifetime - 60, 0)
        windows = math.ceil(elapsed / kept) if kept else n
        return dict(lifetime=lifetime, mails=count(), seconds=elapsed, submitted=submitted,
                    requests=len(requests), windows=windows, ok=all(q[2] == "200" for q in requests))
    finally:
        for p in reversed(peers):
            p.stop()
        work.remove()


def main():
    in_namespace()
    build = os.path.abspath(sys.argv[1])
    n = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
    print("load: %s  cores: %d" % (open("/proc/loadavg").read().strip(), os.cpu_count()), flush=True)
    bad = False
    for lifetime in (3600, 62):
        f = run(build, n, lifetime)
        print("tokens living %4d s (kept %4d s): %d mails in %.1f s (%.0f mails/s; submitted in %.1f s); "
              "token endpoint asked %d time(s) over %d token lifetime(s)" %
              (f["lifetime"], max(f["lifetime"] - 60, 0), f["mails"], f["seconds"], f["mails"] / f["seconds"],
               f["submitted"], f["requests"], f["windows"]), flush=True)
        if f["mails"] < n or not f["ok"] or f["requests"] > f["windows"] + 1:
            bad = True
    print("load: %s" % open("/proc/loadavg").read().strip())
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
