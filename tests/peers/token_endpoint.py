#!/usr/bin/python3
"""A local OAuth 2.0 token endpoint for tests (http.server over TLS).

Answers POST /token with the client-credentials and refresh-token grants the
way the big identity providers do (JSON, "access_token", "expires_in",
"token_type"; errors as {"error", "error_description"} with HTTP 400/401).

Files in --dir:
  tokens.txt     every access token handed out, one per line (the relay host
                 peer accepts exactly these, less those in revoked.txt)
  requests.log   one line per request: "<grant_type> <client_id> <status>"
                 (never a secret)
  refresh.txt    the refresh token accepted now (written at start from
                 --refresh; replaced at each grant with --rotate)

Usage:
  token_endpoint.py --port N --cert C --key K --dir DIR --client ID:SECRET
                    [--refresh TOKEN] [--rotate] [--expires-in N] [--fail-status CODE]
Prints "READY https://127.0.0.1:N/token" once it listens. Stop it with SIGTERM.
"""
import argparse
import http.server
import json
import os
import secrets
import signal
import ssl
import sys
import threading
import urllib.parse


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--dir", required=True)
    p.add_argument("--client", required=True, help="ID:SECRET of the one registered client")
    p.add_argument("--refresh", default="", help="the refresh token accepted at start")
    p.add_argument("--rotate", action="store_true", help="each refresh grant hands out a new refresh token")
    p.add_argument("--expires-in", type=int, default=3600)
    p.add_argument("--fail-status", type=int, default=0, help="answer every request with this HTTP status")
    return p.parse_args()


ARGS = parse_args()
CLIENT_ID, _, CLIENT_SECRET = ARGS.client.partition(":")
LOCK = threading.Lock()
os.makedirs(ARGS.dir, exist_ok=True)


def path(name):
    return os.path.join(ARGS.dir, name)


def append(name, line):
    with open(path(name), "a") as f:
        f.write(line + "\n")


def read(name):
    try:
        with open(path(name)) as f:
            return f.read().strip()
    except FileNotFoundError:
        return ""


if ARGS.refresh:
    with open(path("refresh.txt"), "w") as f:
        f.write(ARGS.refresh)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def reply(self, status, body, grant="-", client="-"):
        # Logged before the answer goes, so a client that has its answer finds it counted.
        append("requests.log", "%s %s %d" % (grant, client, status))
        data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        form = urllib.parse.parse_qs(self.rfile.read(length).decode(), keep_blank_values=True)
        field = lambda k: form.get(k, [""])[0]
        grant, client = field("grant_type") or "-", field("client_id") or "-"
        with LOCK:
            if ARGS.fail_status:
                return self.reply(ARGS.fail_status, {"error": "temporarily_unavailable"}, grant, client)
            if self.path != "/token":
                return self.reply(404, {"error": "not_found"}, grant, client)
            if client != CLIENT_ID or field("client_secret") != CLIENT_SECRET:
                return self.reply(401, {"error": "invalid_client",
                                        "error_description": "AADSTS7000215: Invalid client secret provided."},
                                  grant, client)
            body = {"token_type": "Bearer", "expires_in": ARGS.expires_in}
            if grant == "client_credentials":
                if not field("scope"):
                    return self.reply(400, {"error": "invalid_scope", "error_description": "No scope."}, grant, client)
            elif grant == "refresh_token":
                if not field("refresh_token") or field("refresh_token") != read("refresh.txt"):
                    return self.reply(400, {"error": "invalid_grant",
                                            "error_description": "Token has been expired or revoked."},
                                      grant, client)
                if ARGS.rotate:
                    fresh = "rt-" + secrets.token_hex(12)
                    with open(path("refresh.txt"), "w") as f:
                        f.write(fresh)
                    body["refresh_token"] = fresh
            else:
                return self.reply(400, {"error": "unsupported_grant_type"}, grant, client)
            token = "at-" + secrets.token_hex(16)
            append("tokens.txt", token)
            body["access_token"] = token
            return self.reply(200, body, grant, client)


def main():
    server = http.server.ThreadingHTTPServer((ARGS.host, ARGS.port), Handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(ARGS.cert, ARGS.key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    signal.signal(signal.SIGTERM, lambda *a: threading.Thread(target=server.shutdown).start())
    print("READY https://%s:%d/token" % (ARGS.host, ARGS.port), flush=True)
    server.serve_forever()
    server.server_close()


if __name__ == "__main__":
    main()
