"""A private Postfix instance as a test peer: its own config_directory,
queue_directory and data_directory under a folder of the test, started with
`postfix -c DIR start` and stopped with `postfix -c DIR stop`; /etc/postfix
and any system instance are never touched.

Two roles: a strict mail exchanger (the HELO, pipelining, envelope and
SMTPUTF8 checks many sites enable), keeping what it accepts in Maildirs, and
a relay host taking mail only after AUTH (PLAIN/LOGIN, only inside STARTTLS)
and handing it on to a next hop."""
import glob
import os
import pwd
import shutil
import subprocess
import time


def _run(argv, **kw):
    r = subprocess.run(["script", "-qc", " ".join(argv), "/dev/null"], capture_output=True, text=True,
                       timeout=120, **kw)
    if r.returncode != 0:
        raise RuntimeError("%s failed: %s%s" % (" ".join(argv), r.stdout, r.stderr))
    return r.stdout


class Postfix:
    def __init__(self, workdir, name, address, port, cert, key, domains=(), mailboxes=(), relay_users=(),
                 next_hop=None, strict=True, submission_port=None, extra=None):
        self.dir = os.path.join(workdir, name)
        self.address, self.port = address, port
        shutil.rmtree(self.dir, ignore_errors=True)
        os.chmod(workdir, 0o711)  # the postfix user must reach its folders
        for sub in ("queue", "data", "mail", "sasl"):
            os.makedirs(os.path.join(self.dir, sub))
        postfix_uid = pwd.getpwnam("postfix").pw_uid
        os.chown(os.path.join(self.dir, "data"), postfix_uid, 0)
        os.chmod(self.dir, 0o755)
        self.maillog = os.path.join(self.dir, "maillog")
        shutil.copy("/etc/postfix/master.cf", os.path.join(self.dir, "master.cf"))
        nobody = pwd.getpwnam("nobody").pw_uid
        os.chown(os.path.join(self.dir, "mail"), nobody, nobody)
        conf = {
            "compatibility_level": "3.6",
            "config_directory": self.dir,
            "queue_directory": os.path.join(self.dir, "queue"),
            "data_directory": os.path.join(self.dir, "data"),
            "inet_interfaces": "loopback-only",
            "inet_protocols": "ipv4",
            "maillog_file": self.maillog,
            "maillog_file_prefixes": workdir,
            "smtpd_peername_lookup": "no",
            "smtp_dns_support_level": "disabled",
            "alias_maps": "", "alias_database": "", "mydestination": "", "local_recipient_maps": "",
            "biff": "no",
            "myhostname": name + ".peer.test",
            "smtpd_tls_cert_file": cert, "smtpd_tls_key_file": key,
            "smtpd_tls_security_level": "may",
            "smtpd_tls_loglevel": "1", "smtpd_tls_received_header": "yes",
            "local_header_rewrite_clients": "", "always_add_missing_headers": "no",
            "smtputf8_enable": "yes",
            "smtpd_helo_required": "yes",
            "mynetworks": "",
        }
        if strict:
            conf.update({
                "smtpd_helo_restrictions": "reject_invalid_helo_hostname, reject_non_fqdn_helo_hostname",
                "smtpd_data_restrictions": "reject_unauth_pipelining",
                "strict_rfc821_envelopes": "yes",
                "strict_smtputf8": "yes",
            })
        if domains:
            with open(os.path.join(self.dir, "vmailbox"), "w") as f:
                for m in mailboxes:
                    user, domain = m.split("@")
                    f.write("%s %s/%s/\n" % (m, domain, user))
            conf.update({
                "virtual_mailbox_domains": ", ".join(domains),
                "virtual_mailbox_base": os.path.join(self.dir, "mail"),
                "virtual_mailbox_maps": "texthash:" + os.path.join(self.dir, "vmailbox"),
                "virtual_uid_maps": "static:%d" % nobody, "virtual_gid_maps": "static:%d" % nobody,
                "virtual_minimum_uid": "1",
                "smtpd_relay_restrictions": "permit_mynetworks, reject_unauth_destination",
            })
        if relay_users:
            sasl = os.path.join(self.dir, "sasl")
            db = os.path.join(sasl, "sasldb2")
            with open(os.path.join(sasl, "smtpd.conf"), "w") as f:
                f.write("pwcheck_method: auxprop\nauxprop_plugin: sasldb\nmech_list: PLAIN LOGIN\n"
                        "sasldb_path: %s\n" % db)
            for user, domain, password in relay_users:
                subprocess.run(["saslpasswd2", "-f", db, "-p", "-c", "-u", domain, user], input=password,
                               text=True, check=True, timeout=30)
            os.chown(db, postfix_uid, 0)
            os.chmod(db, 0o640)
            conf.update({
                "smtpd_sasl_auth_enable": "yes", "smtpd_tls_auth_only": "yes",
                "cyrus_sasl_config_path": sasl,
                "smtpd_relay_restrictions": "permit_sasl_authenticated, reject",
            })
        if next_hop:
            conf.update({"relayhost": "[%s]:%d" % next_hop, "smtp_tls_security_level": "may"})
        conf.update(extra or {})
        with open(os.path.join(self.dir, "main.cf"), "w") as f:
            for k, v in conf.items():
                f.write("%s = %s\n" % (k, v))
        _run(["postconf", "-c", self.dir, "-F", "'*/*/chroot = n'"])
        _run(["postconf", "-c", self.dir, "-MX", "smtp/inet"])
        _run(["postconf", "-c", self.dir, "-M",
              "'%s:%d/inet=%s:%d inet n - n - - smtpd'" % (address, port, address, port)])
        _run(["postfix", "-c", self.dir, "start"])
        self._wait_listening()

    def _wait_listening(self, timeout=60):
        import socket
        end = time.time() + timeout
        while time.time() < end:
            try:
                with socket.create_connection((self.address, self.port), timeout=2) as s:
                    if s.recv(100).startswith(b"220"):
                        return
            except OSError:
                pass
            time.sleep(0.2)
        raise RuntimeError("postfix on %s:%d did not answer:\n%s" % (self.address, self.port, self.log()))

    def log(self):
        try:
            with open(self.maillog, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def maildir(self, address):
        """The messages delivered to that mailbox (bytes), oldest first."""
        user, domain = address.split("@")
        files = glob.glob(os.path.join(self.dir, "mail", domain, user, "new", "*"))
        out = []
        for p in sorted(files, key=os.path.getmtime):
            with open(p, "rb") as f:
                out.append(f.read())
        return out

    def stop(self):
        try:
            _run(["postfix", "-c", self.dir, "stop"])
        except RuntimeError:
            pass
