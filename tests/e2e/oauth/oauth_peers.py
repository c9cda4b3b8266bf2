"""The OAuth pieces of the XOAUTH2 scenarios: a test certificate, the local
token endpoint (tests/peers/token_endpoint.py) and SMTPs.dat rows with the
route's login columns."""
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "relay"))
from relay_harness import PEERS, PYTHON, Process, RELAY_COLUMNS, write_table  # noqa: E402

OAUTH_COLUMNS = RELAY_COLUMNS + [("authmethod", "VARCHAR(10)"), ("oauthflow", "VARCHAR(20)"),
                                 ("tokenurl", "VARCHAR(400)"), ("clientid", "VARCHAR(200)"),
                                 ("clientsecret", "VARCHAR(400)"), ("scope", "VARCHAR(400)"),
                                 ("refreshtoken", "MEMO")]


def make_certificate(folder, ips):
    """A self-signed certificate for the given loopback addresses; it is its
    own CA, so it goes into OAuthCAFile as it is."""
    os.makedirs(folder, exist_ok=True)
    cert, key = os.path.join(folder, "test.crt"), os.path.join(folder, "test.key")
    san = ",".join("IP:%s" % ip for ip in ips)
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "2", "-subj", "/CN=%s" % ips[0], "-addext", "subjectAltName=" + san],
                   check=True, capture_output=True)
    return cert, key


class TokenEndpoint:
    def __init__(self, workdir, port, cert, key, folder, *options):
        self.port, self.dir = port, folder
        self.url = "https://127.0.0.1:%d/token" % port
        log = os.path.join(workdir, "token-endpoint-%d.log" % port)
        self.p = Process([PYTHON, os.path.join(PEERS, "token_endpoint.py"), "--port", str(port), "--cert", cert,
                          "--key", key, "--dir", folder] + list(options), log, ready="READY")

    def requests(self):
        """(grant_type, client_id, status) of every request so far."""
        return [tuple(l.split()) for l in Process.text(os.path.join(self.dir, "requests.log")).splitlines()]

    def tokens(self):
        return Process.text(os.path.join(self.dir, "tokens.txt")).split()

    def refresh_token(self):
        return Process.text(os.path.join(self.dir, "refresh.txt")).strip()

    def revoke(self, token):
        """The relay host stops taking `token` ("*": every token)."""
        with open(os.path.join(self.dir, "revoked.txt"), "a") as f:
            f.write(token + "\n")

    def stop(self):
        self.p.stop()


def write_routes(path, routes):
    """routes: dicts with host, port and the login columns; id is the order."""
    rows = []
    for i, r in enumerate(routes):
        rows.append((i + 1, r["host"], r["port"], 1, r.get("username", ""), r.get("password", ""), "Courvane",
                     r.get("enabled", 1),
                     r.get("authmethod", ""), r.get("oauthflow", ""), r.get("tokenurl", ""),
                     r.get("clientid", ""), r.get("clientsecret", ""), r.get("scope", ""),
                     r.get("refreshtoken", "")))
    os.makedirs(os.path.dirname(path), exist_ok=True)
    # Written aside and renamed over the old file, so the server never reads half a table.
    if os.path.exists(path + ".new"):
        os.remove(path + ".new")
    write_table(path + ".new", OAUTH_COLUMNS, rows)
    os.replace(path + ".new", path)
