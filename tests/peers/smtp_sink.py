#!/usr/bin/python3
"""A recording SMTP sink for tests (aiosmtpd).

Every accepted message is written to OUT/NNNNNN.eml (the bytes as received,
dot-stuffing removed) with OUT/NNNNNN.json beside it holding the envelope:
{"mail_from", "rcpt_tos", "helo", "auth_login", "peer"}. Every command line
the client sends is appended to OUT/commands.log as "<conn> <line>".

Usage:
  smtp_sink.py --host 127.0.0.2 --port 2525 --out DIR [options]
Options:
  --refuse ADDR          answer "550 5.1.1 No such user" to RCPT TO:<ADDR> (repeatable)
  --greylist ADDR[:N]    answer "450 4.2.0 Greylisted" to the first N (default 1)
                         RCPT TO:<ADDR> of the sink's life, then accept (repeatable)
  --refuse-mail          answer 550 to every MAIL FROM
  --defer-mail           answer 451 to every MAIL FROM
  --refuse-data          answer 554 to DATA
  --reject-body          accept the body, then answer 554 to the final "."
  --no-ehlo              answer 502 to EHLO (clients must fall back to HELO)
  --drop-at POINT[:N]    close the connection instead of answering the Nth
                         (default 1st) POINT of each connection; POINT is one of
                         connect, helo, ehlo, rset, mail, rcpt, data, body
  --delay SECONDS        wait this long before every reply
  --rate-limit N         greet the first N connections with "421 4.7.28 Rate
                         limited, try again later" and close them
  --max-connections N    a connection beyond N open at once is greeted with
                         "421 4.7.0 Too many connections" and closed; the most
                         ever open at once is kept in OUT/peak_connections
  --auth USER:PASSWORD   require AUTH LOGIN (or PLAIN) with these credentials
  --xoauth2 USER --token-dir DIR   also offer AUTH XOAUTH2 for USER, taking the
                         bearer tokens listed in DIR/tokens.txt and not in
                         DIR/revoked.txt ("*" there: none) as the token endpoint
                         peer writes them; a refused token gets the error
                         challenge, then 535
  --pidfile FILE         write the process id here
  --tls-cert FILE --tls-key FILE   offer STARTTLS; each message's .json then
                         names the TLS version it came over ("tls") and
                         whether the session was resumed ("tls_resumed")
  --tls-broken           with --tls-cert: STARTTLS is offered but only TLS 1.0
                         is spoken, so a modern client's handshake fails
Prints "READY host:port" on stdout once it listens. Stop it with SIGTERM.
"""
import argparse
import base64
import asyncio
import itertools
import json
import os
import signal
import ssl
import sys
import threading
import warnings

warnings.simplefilter("ignore")

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

_conn_ids = itertools.count(1)
_msg_ids = itertools.count(1)
_lock = threading.Lock()
# Counted once the sink is ready: the controller's own trigger connection at start is not a client's.
_open = {"now": 0, "peak": 0, "rate_limited": 0, "ready": False}


def parse_args():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--host", default="127.0.0.2")
    p.add_argument("--port", type=int, default=2525)
    p.add_argument("--out", required=True)
    p.add_argument("--refuse", action="append", default=[])
    p.add_argument("--greylist", action="append", default=[])
    p.add_argument("--refuse-mail", action="store_true")
    p.add_argument("--defer-mail", action="store_true")
    p.add_argument("--refuse-data", action="store_true")
    p.add_argument("--reject-body", action="store_true")
    p.add_argument("--no-ehlo", action="store_true")
    p.add_argument("--drop-at", action="append", default=[])
    p.add_argument("--delay", type=float, default=0.0)
    p.add_argument("--rate-limit", type=int, default=0)
    p.add_argument("--max-connections", type=int, default=0)
    p.add_argument("--auth", default="")
    p.add_argument("--xoauth2", default="")
    p.add_argument("--token-dir", default="")
    p.add_argument("--pidfile", default="")
    p.add_argument("--tls-cert", default="", help="offer STARTTLS with this PEM certificate")
    p.add_argument("--tls-key", default="")
    p.add_argument("--tls-broken", action="store_true",
                   help="offer STARTTLS, but with a server that only speaks TLS 1.0, so every handshake fails")
    return p.parse_args()


ARGS = parse_args()
DROPS = {}
for item in ARGS.drop_at:
    point, _, n = item.partition(":")
    DROPS[point.lower()] = int(n) if n else 1
REFUSED = {a.lower() for a in ARGS.refuse}
GREYLISTED = {}  # address -> deferrals still to give
for item in ARGS.greylist:
    addr, _, n = item.rpartition(":")
    if not n.isdigit():
        addr, n = item, "1"
    GREYLISTED[addr.lower()] = int(n)
os.makedirs(ARGS.out, exist_ok=True)


def log_command(conn, line):
    with _lock:
        with open(os.path.join(ARGS.out, "commands.log"), "a") as f:
            f.write(f"{conn} {line}\n")


class Handler:
    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.lower() in REFUSED:
            return "550 5.1.1 No such user"
        if GREYLISTED.get(address.lower(), 0) > 0:
            GREYLISTED[address.lower()] -= 1
            return "450 4.2.0 Greylisted, try again later"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_MAIL(self, server, session, envelope, address, mail_options):
        if ARGS.refuse_mail:
            return "550 5.7.1 Sender refused"
        if ARGS.defer_mail:
            return "451 4.3.0 Try again later"
        envelope.mail_from = address
        envelope.mail_options.extend(mail_options)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        if server.should_drop("body"):
            return None
        if ARGS.reject_body:
            return "554 5.6.0 Message refused"
        n = next(_msg_ids)
        base = os.path.join(ARGS.out, f"{n:06d}")
        with open(base + ".eml.tmp", "wb") as f:
            f.write(envelope.original_content)
        meta = {
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            "helo": session.host_name,
            "auth_login": getattr(server, "login_name", None),
            "auth_mech": getattr(server, "auth_mech", None),
            "peer": session.peer[0] if session.peer else None,
            "tls": tls_version(server),
            "tls_resumed": tls_resumed(server),
        }
        # Both files appear whole: a reader globbing *.json never sees one half written.
        os.replace(base + ".eml.tmp", base + ".eml")
        with open(base + ".json.tmp", "w") as f:
            json.dump(meta, f)
        os.replace(base + ".json.tmp", base + ".json")
        return "250 2.0.0 Message accepted"


def tls_resumed(server):
    ssl_object = server.transport.get_extra_info("ssl_object") if server.transport else None
    return bool(ssl_object and ssl_object.session_reused)


def tls_version(server):
    ssl_object = server.transport.get_extra_info("ssl_object") if server.transport else None
    return ssl_object.version() if ssl_object else None


_TLS_CONTEXT = []


def tls_context():
    """One context for every connection, so the session tickets it issues are
    good on the next connection (a resumed session shows in "tls_resumed")."""
    if not ARGS.tls_cert:
        return None
    if _TLS_CONTEXT:
        return _TLS_CONTEXT[0]
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(ARGS.tls_cert, ARGS.tls_key)
    if ARGS.tls_broken:
        ctx.minimum_version = ssl.TLSVersion.TLSv1
        ctx.maximum_version = ssl.TLSVersion.TLSv1
    _TLS_CONTEXT.append(ctx)
    return ctx


def authenticator(server, session, envelope, mechanism, auth_data):
    user, _, password = ARGS.auth.partition(":")
    if isinstance(auth_data, LoginPassword):
        ok = bool(user) and auth_data.login.decode() == user and auth_data.password.decode() == password
        if ok:
            server.login_name = user
            server.auth_mech = mechanism
        # handled=False: aiosmtpd itself answers a refusal with 535.
        return AuthResult(success=ok, handled=False)
    return AuthResult(success=False, handled=False)


class SinkSMTP(SMTP):
    def __init__(self, *a, **kw):
        super().__init__(*a, **kw)
        self.conn_id = next(_conn_ids)
        self.counts = {}
        self.login_name = None
        self.auth_mech = None

    def should_drop(self, point):
        self.counts[point] = self.counts.get(point, 0) + 1
        if DROPS.get(point) == self.counts[point]:
            log_command(self.conn_id, f"<dropped at {point}>")
            self.transport.close()
            return True
        return False

    def connection_made(self, transport):
        super().connection_made(transport)
        log_command(self.conn_id, "<connected>")
        self.counted = _open["ready"]
        if not self.counted:
            return
        with _lock:
            _open["now"] += 1
            _open["peak"] = max(_open["peak"], _open["now"])
            with open(os.path.join(ARGS.out, "peak_connections"), "w") as f:
                f.write(str(_open["peak"]))
            limited = _open["rate_limited"] < ARGS.rate_limit
            if limited:
                _open["rate_limited"] += 1
            crowded = ARGS.max_connections and _open["now"] > ARGS.max_connections
        if limited or crowded:
            reply = "421 4.7.28 Rate limited, try again later" if limited else "421 4.7.0 Too many connections"
            log_command(self.conn_id, "<%s>" % reply)
            transport.write((reply + "\r\n").encode())
            transport.close()
            return
        if self.should_drop("connect"):
            return

    def connection_lost(self, exc):
        if getattr(self, "counted", False):
            with _lock:
                _open["now"] -= 1
        super().connection_lost(exc)

    async def push(self, status):
        if ARGS.delay:
            await asyncio.sleep(ARGS.delay)
        if self.transport is None or self.transport.is_closing():
            return
        await super().push(status)

    async def _verb(self, verb, arg, base):
        log_command(self.conn_id, f"{verb} {arg or ''}".rstrip())
        if self.should_drop(verb.lower()):
            return
        await base(arg)

    async def smtp_HELO(self, arg):
        await self._verb("HELO", arg, super().smtp_HELO)

    async def smtp_EHLO(self, arg):
        if ARGS.no_ehlo:
            log_command(self.conn_id, f"EHLO {arg}")
            await self.push("502 5.5.2 Command not recognized")
            return
        await self._verb("EHLO", arg, super().smtp_EHLO)

    async def smtp_RSET(self, arg):
        await self._verb("RSET", arg, super().smtp_RSET)

    async def smtp_MAIL(self, arg):
        await self._verb("MAIL", arg, super().smtp_MAIL)

    async def smtp_RCPT(self, arg):
        await self._verb("RCPT", arg, super().smtp_RCPT)

    async def smtp_DATA(self, arg):
        if ARGS.refuse_data:
            log_command(self.conn_id, "DATA")
            await self.push("554 5.3.0 No data accepted")
            return
        await self._verb("DATA", arg, super().smtp_DATA)

    async def smtp_QUIT(self, arg):
        await self._verb("QUIT", arg, super().smtp_QUIT)

    async def smtp_STARTTLS(self, arg):
        await self._verb("STARTTLS", arg, super().smtp_STARTTLS)

    async def auth_XOAUTH2(self, _, args):
        def lines(name):
            try:
                with open(os.path.join(ARGS.token_dir, name)) as f:
                    return {l.strip() for l in f if l.strip()}
            except FileNotFoundError:
                return set()
        try:
            fields = dict(kv.split("=", 1) for kv in
                          base64.b64decode(args[1], validate=True).decode().split("\x01") if "=" in kv)
        except Exception:
            await self.push("501 5.5.2 Cannot decode the XOAUTH2 response")
            return AuthResult(success=False, handled=True)
        token = fields.get("auth", "")[len("Bearer "):] if fields.get("auth", "").startswith("Bearer ") else ""
        revoked = lines("revoked.txt")  # "*" revokes every token
        if fields.get("user") == ARGS.xoauth2 and "*" not in revoked and token in lines("tokens.txt") - revoked:
            self.login_name = ARGS.xoauth2
            self.auth_mech = "XOAUTH2"
            return AuthResult(success=True, auth_data=LoginPassword(ARGS.xoauth2.encode(), b""))
        log_command(self.conn_id, "<token refused>")
        # As the big services do: the error as a challenge, then the final code.
        await self.challenge_auth(json.dumps({"status": "401", "schemes": "bearer"}))
        return AuthResult(success=False, handled=False, message="535 5.7.8 Username and Password not accepted")

    async def smtp_AUTH(self, arg):
        log_command(self.conn_id, "AUTH " + (arg or "").split(" ")[0])
        await super().smtp_AUTH(arg)


class SinkController(Controller):
    def factory(self):
        kw = dict(hostname="sink.test", decode_data=False, auth_require_tls=False, tls_context=tls_context())
        if ARGS.auth or ARGS.xoauth2:
            kw.update(authenticator=authenticator, auth_required=True)
        if not ARGS.xoauth2:
            kw.update(auth_exclude_mechanism=["XOAUTH2"])
        return SinkSMTP(self.handler, **kw)


def main():
    if ARGS.pidfile:
        with open(ARGS.pidfile, "w") as f:
            f.write(str(os.getpid()))
    controller = SinkController(Handler(), hostname=ARGS.host, port=ARGS.port, ready_timeout=10)
    controller.start()
    _open["ready"] = True
    print(f"READY {ARGS.host}:{ARGS.port}", flush=True)
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *a: stop.set())
    signal.signal(signal.SIGINT, lambda *a: stop.set())
    stop.wait()
    controller.stop()


if __name__ == "__main__":
    main()
