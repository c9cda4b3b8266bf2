#!/usr/bin/env bash
# compare-postfix.sh - Kovra (kovra-server) against Postfix on this machine, side by side in one run.
#
# One load generator per scenario (one TCP connection per message, like an office mail
# program: Postfix's smtp-source, or for TLS our receive_load), one counting sink (Postfix's
# smtp-sink on 127.0.0.1; delivery to it is plain text on both sides), two relays:
#   P  a private Postfix instance (config, queue and log under $WORK/pf; /etc/postfix is
#      not touched), configured as a relay: relayhost = the sink, no DNS,
#      no chroot, durable queue as by default;
#   K  kovra-server on a fresh data folder per scenario: durable accept (its default),
#      Threads 50, one relay route (SMTPs.dat) to the sink, SMTPAuth off, the client
#      admitted by IP (ip.txt), MaxConnections 1000, every other setting at its default.
# Runs are interleaved P, K, P, K, ... so that noise from other work hits both alike; each
# relay runs in a session (scheduler autogroup) of its own, as a service would.
#
# Scenarios (letters in SCENARIOS):
#   a  4096 B, 10 sessions, N messages      b  100000 B, 10 sessions, N_B messages
#   c  4096 B, 1 session, N_C messages (latency: ms per complete SMTP transaction)
#   t  4096 B, 10 sessions, N_T messages, STARTTLS on every session, load from receive_load
#      (bench/receive; LOAD_BIN) instead of smtp-source, which cannot do STARTTLS
#   u  the same as t without STARTTLS: the same generator and relay settings, so t against u
#      is the cost of TLS for each relay, measured in the same run
#   q  t with a client that acknowledges at once what follows the handshake (receive_load
#      --quickack 1). Postfix leaves Nagle's algorithm on: after the handshake its smtpd sends
#      a session ticket and then the EHLO reply, which waits for the client's delayed ACK of
#      the ticket (40 ms on Linux), once in every session of t; Kovra sets TCP_NODELAY. q shows
#      the rates without that wait and is otherwise the same as t.
# For t, u and q both relays hold the same certificate and key, made by
# `kovra-server --make-test-cert` (a self-signed ECDSA P-256 key): Postfix with
# smtpd_tls_cert_file/smtpd_tls_key_file and smtpd_tls_security_level = may (set for t/u/q
# only and undone by a reload, so a, b, c run exactly as before), TLS otherwise at its
# defaults (session tickets and its cache included); Kovra with [SMTP] TLSCertFile/TLSKeyFile.
# receive_load makes a full handshake in every session and never resumes one, as separate
# launches of a mail program do, so neither relay's session resumption comes into play; it
# prints what was negotiated (protocol, cipher, key, group) for each relay to stderr.
# Per run: accept = N / the load generator's wall time; e2e = N / (first submission -> the sink
# has counted all N); CPU = user+sys seconds of the relay's whole process tree from the
# start of its run until SETTLE s after the sink had all N (per 1,000 messages);
# Kovra's peak RSS = VmHWM; memory of both as the PSS sum of their processes at e2e end.
# Every message carries a number and a run tag in its recipient (smtp-source -N), the
# sink logs each RCPT (smtp-sink -v), so loss and duplicates are counted per run and
# once more over the whole log at the end (late duplicates).
#
# Usage: compare-postfix.sh [-n N] [-r RUNS] [-s SCENARIOS] [-k KOVRA_BIN] [-g LOAD_BIN] [-w WORK]
#   env: N=5000 N_B=$N N_C=$N N_T=$N RUNS=5 SCENARIOS=abc WARMUP=200 SETTLE=1 GAP=1
#        RUN_TIMEOUT=300 THREADS=50 NUMBERED=1 KEEP=0 WORK=/tmp/kovra-compare
#        KOVRA_BIN=./build/bin/kovra-server (copied into $WORK first)
#        LOAD_BIN=./build/bench/receive/receive_load (for t, u, q; copied likewise)
#   e.g. the TLS table: N=2000 RUNS=3 SCENARIOS=tuq bash bench/compare/compare-postfix.sh
#        (build first: cmake --build build --target kovra-server receive_load)
# stdout: one table, a line per figure: name unit postfix-median (min-max)
#         kovra-median (min-max) kovra/postfix (min-max of the per-pair ratios).
# stderr: '#' lines with parameters, every run's figures, warnings.
# Exit: 0 when every run completed with no loss and no duplicate; 1 otherwise; 2 usage.
# Must run as root (Postfix, network namespace); re-executes itself inside a private
# network namespace (only lo), so nothing can leave the machine or meet other work.
set -euo pipefail

N=${N:-5000}
RUNS=${RUNS:-5}
SCENARIOS=${SCENARIOS:-abc}
WARMUP=${WARMUP:-200}
SETTLE=${SETTLE:-1}
GAP=${GAP:-1}
RUN_TIMEOUT=${RUN_TIMEOUT:-300}
THREADS=${THREADS:-50}
NUMBERED=${NUMBERED:-1}
KEEP=${KEEP:-0}
WORK=${WORK:-/tmp/kovra-compare}
KOVRA_BIN=${KOVRA_BIN:-./build/bin/kovra-server}
LOAD_BIN=${LOAD_BIN:-./build/bench/receive/receive_load}
while getopts "n:r:s:k:g:w:h" o; do
  case $o in
    n) N=$OPTARG ;; r) RUNS=$OPTARG ;; s) SCENARIOS=$OPTARG ;; k) KOVRA_BIN=$OPTARG ;;
    g) LOAD_BIN=$OPTARG ;; w) WORK=$OPTARG ;; *) sed -n '2,56p' "$0"; exit 2 ;;
  esac
done
N_B=${N_B:-$N}
N_C=${N_C:-$N}
N_T=${N_T:-$N}
for v in N N_B N_C N_T RUNS WARMUP RUN_TIMEOUT THREADS; do
  [[ ${!v} =~ ^[0-9]+$ && ${!v} -gt 0 ]] || { echo "bad $v=${!v}" >&2; exit 2; }
done
[[ $SETTLE =~ ^[0-9.]+$ && $GAP =~ ^[0-9.]+$ ]] || { echo "bad SETTLE/GAP" >&2; exit 2; }
[[ $SCENARIOS =~ ^[abctuq]+$ ]] || { echo "SCENARIOS: letters a, b, c, t, u, q" >&2; exit 2; }
[[ $(id -u) == 0 ]] || { echo "must run as root" >&2; exit 2; }
[[ -x $KOVRA_BIN ]] || { echo "no kovra-server at $KOVRA_BIN (set KOVRA_BIN or -k)" >&2; exit 2; }
KOVRA_BIN=$(readlink -f "$KOVRA_BIN")
if [[ $SCENARIOS == *[tuq]* ]]; then
  [[ -x $LOAD_BIN ]] || { echo "no receive_load at $LOAD_BIN (set LOAD_BIN or -g)" >&2; exit 2; }
  LOAD_BIN=$(readlink -f "$LOAD_BIN")
fi
WORK=$(mkdir -p "$WORK" && cd "$WORK" && pwd)

# ---------------------------------------------------------------- install
# Before entering the namespace: the package comes from the network.
if ! command -v smtp-source >/dev/null || ! command -v postconf >/dev/null; then
  echo "# installing postfix" >&2
  echo "postfix postfix/main_mailer_type select No configuration" | debconf-set-selections
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y postfix >/dev/null || { apt-get update >/dev/null; apt-get install -y postfix >/dev/null; }
fi

# ---------------------------------------------------------------- private network namespace
if [[ -z ${COMPARE_IN_NETNS:-} ]]; then
  export N N_B N_C N_T LOAD_BIN RUNS SCENARIOS WARMUP SETTLE GAP RUN_TIMEOUT THREADS NUMBERED KEEP WORK KOVRA_BIN
  exec env COMPARE_IN_NETNS=1 unshare -n -- bash -c 'ip link set lo up && exec bash "$0"' "$(readlink -f "$0")"
fi

log() { echo "# $*" >&2; }
PY=/usr/bin/python3
SINK_PORT=2526 PF_PORT=25 KV_PORT=2525 KV_CTL=18090
PF=$WORK/pf PFETC=$WORK/pf/etc PFSPOOL=$WORK/pf/spool PFLOG=$WORK/pf/maillog
SINK_OUT=$WORK/sink.out SINK_LOG=$WORK/sink.log
RESULTS=$WORK/results.tsv TOTALS=$WORK/totals.tsv
KV=$WORK/kovra-server LOAD=$WORK/receive_load CERTS=$WORK/certs
SINK_PID= KV_PID= DRV_PID=

command -v sqlite3 >/dev/null || { echo "sqlite3 is needed (apt-get install sqlite3)" >&2; exit 2; }

# ---------------------------------------------------------------- teardown
is_ours() {  # is_ours PID PATTERN: that PID still runs a command line matching PATTERN
  [[ -n $1 && -r /proc/$1/cmdline ]] && tr '\0' ' ' </proc/"$1"/cmdline | grep -q -- "$2"
}
stop_pid() {  # stop_pid PID PATTERN SECONDS
  local pid=$1 i
  is_ours "$pid" "$2" || return 0
  kill "$pid" 2>/dev/null || true
  for ((i = 0; i < $3 * 10; i++)); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.1; done
  kill -9 "$pid" 2>/dev/null || true
}
pf_running() { postfix -c "$PFETC" status >/dev/null 2>&1; }
teardown() {
  set +e
  [[ -n $DRV_PID ]] && { kill "$DRV_PID" 2>/dev/null; wait "$DRV_PID" 2>/dev/null; }
  [[ -n $KV_PID ]] && stop_pid "$KV_PID" "$KV" 30
  rm -f "$WORK/kovra.pid"
  if [[ -d $PFETC ]] && pf_running; then
    postsuper -c "$PFETC" -d ALL >/dev/null 2>&1
    postfix -c "$PFETC" stop >/dev/null 2>&1
  fi
  [[ -n $SINK_PID ]] && stop_pid "$SINK_PID" "smtp-sink.*:$SINK_PORT" 5
  rm -f "$WORK/sink.pid"
  [[ $KEEP == 1 ]] || rm -rf "$WORK"/kovra-data-?
}
trap teardown EXIT
trap 'exit 130' INT TERM

# leftovers of an interrupted run on the same WORK (by PID file, checked against the command)
if [[ -s $WORK/sink.pid ]]; then stop_pid "$(cat "$WORK/sink.pid")" "smtp-sink.*:$SINK_PORT" 5; fi
if [[ -s $WORK/kovra.pid ]]; then stop_pid "$(cat "$WORK/kovra.pid")" "$KV" 30; fi
if [[ -d $PFETC ]] && pf_running; then postfix -c "$PFETC" stop >/dev/null 2>&1 || true; fi
rm -f "$WORK/sink.pid" "$WORK/kovra.pid"
rm -rf "$WORK"/kovra-data-?
if [[ $KOVRA_BIN != "$KV" ]]; then cp -f "$KOVRA_BIN" "$KV"; fi
if [[ $SCENARIOS == *[tuq]* ]]; then
  if [[ $LOAD_BIN != "$LOAD" ]]; then cp -f "$LOAD_BIN" "$LOAD"; fi
  # one certificate and key for both relays
  rm -rf "$CERTS"
  "$KV" --make-test-cert "$CERTS" >/dev/null || { echo "kovra-server --make-test-cert failed" >&2; exit 1; }
  CERT=$CERTS/kovra-test.crt KEY=$CERTS/kovra-test.key
fi

# ---------------------------------------------------------------- Postfix (private instance)
mkdir -p "$PFETC" "$PFSPOOL" "$PF/lib"
chown postfix "$PF/lib"
cp -f /etc/postfix/master.cf "$PFETC/master.cf"
cat >"$PFETC/main.cf" <<CF
# written by compare.sh - benchmark relay, loopback only, private instance
compatibility_level = 3.6
config_directory = $PFETC
queue_directory = $PFSPOOL
data_directory = $PF/lib
myhostname = relay.bench.test
mydomain = bench.test
myorigin = \$myhostname
mydestination =
local_recipient_maps =
local_transport = error:local delivery disabled
alias_maps =
alias_database =
biff = no
inet_interfaces = loopback-only
inet_protocols = ipv4
mynetworks = 127.0.0.0/8
smtpd_relay_restrictions = permit_mynetworks, reject
relayhost = [127.0.0.1]:$SINK_PORT
# never touch DNS: no MX/A lookups, no client rDNS
smtp_dns_support_level = disabled
smtp_host_lookup = native
lmtp_host_lookup = native
smtpd_peername_lookup = no
smtp_tls_security_level = none
smtpd_tls_security_level = none
maillog_file_prefixes = /var, /dev/stdout, $WORK
maillog_file = $PFLOG
CF
postconf -c "$PFETC" -F | awk -F'[/ ]' '$3=="chroot" && $NF=="y" {print $1"/"$2}' | while read -r svc; do
  postconf -c "$PFETC" -F "$svc/chroot = n"
done
: >"$PFLOG"
postfix -c "$PFETC" check
postfix -c "$PFETC" start >/dev/null 2>&1
PF_MASTER_PIDFILE=$PFSPOOL/pid/master.pid

wait_port() {  # wait_port PORT SECONDS
  local i; for ((i = 0; i < $2 * 10; i++)); do ss -Hltn "sport = :$1" | grep -q . && return 0; sleep 0.1; done; return 1
}
wait_port "$PF_PORT" 10 || { echo "postfix did not start (see $PFLOG)" >&2; exit 1; }

PF_TLS=0
pf_tls() {  # pf_tls 0|1: STARTTLS offered by Postfix's smtpd or not, by a reload when it changes
  [[ $1 == "$PF_TLS" ]] && return 0
  if [[ $1 == 1 ]]; then
    postconf -c "$PFETC" -e "smtpd_tls_security_level = may" "smtpd_tls_cert_file = $CERT" "smtpd_tls_key_file = $KEY"
  else
    postconf -c "$PFETC" -e "smtpd_tls_security_level = none"
    postconf -c "$PFETC" -X smtpd_tls_cert_file smtpd_tls_key_file
  fi
  postfix -c "$PFETC" reload >/dev/null 2>&1
  PF_TLS=$1
  sleep 1   # the master restarts its services with the new settings
}

# ---------------------------------------------------------------- sink
: >"$SINK_OUT"; : >"$SINK_LOG"
smtp-sink -v -c -4 -u nobody "127.0.0.1:$SINK_PORT" 1000 >"$SINK_OUT" 2>"$SINK_LOG" &
SINK_PID=$!
echo "$SINK_PID" >"$WORK/sink.pid"
wait_port "$SINK_PORT" 5 || { echo "smtp-sink did not start" >&2; exit 1; }

# ---------------------------------------------------------------- Kovra
kv_start() {  # kv_start SCENARIO TLS(0|1): fresh data folder, start, wait for the greeting
  local d=$WORK/kovra-data-$1 tls=
  rm -rf "$d"; mkdir -p "$d"
  if [[ $2 == 1 ]]; then tls="TLSCertFile=$CERT"$'\r\n'"TLSKeyFile=$KEY"$'\r\n'; fi
  printf '[Limits]\r\nAddressRecipientsPerHour=1000000000\r\nAddressRecipientsPerDay=1000000000\r\n[General]\r\nServerName=BenchRelay\r\n[SMTP]\r\nSMTPPort=%s\r\nSMTPAuth=0\r\nMaxConnections=1000\r\n%s[Sender]\r\nThreads=%s\r\nFallbackDnsServers=127.0.0.1\r\n[MessageService]\r\nMessageServicePort=%s\r\n' \
    "$KV_PORT" "$tls" "$THREADS" "$KV_CTL" >"$d/Settings.ini"
  printf '127.0.0.1\r\n' >"$d/ip.txt"
  printf 'nameserver 127.0.0.1\n' >"$d/resolv.conf"
  sqlite3 "$d/SMTPs.dat" 'CREATE TABLE records ("id" INTEGER, "host" VARCHAR(80), "port" INTEGER, "auth" BOOLEAN, "username" VARCHAR(80), "password" VARCHAR(80), "owner" VARCHAR(20), "enabled" BOOLEAN);'" INSERT INTO records VALUES (1, '127.0.0.1', $SINK_PORT, 0, '', '', 'bench', 1);"
  chmod 600 "$d/Settings.ini" "$d/SMTPs.dat"
  # setsid: a session (so a scheduler autogroup) of its own, as a service has and as Postfix's master
  # makes for itself; otherwise, when other work loads the machine, Kovra would share one CPU share
  # with this script, the load generator and the sink while Postfix has a whole one.
  KOVRA_MACHINE_REGISTRY=$WORK/registry.ini KOVRA_USER_REGISTRY=$WORK/user-registry.ini \
    setsid "$KV" --data-dir "$d" --resolv-conf "$d/resolv.conf" >"$d/.stdout" 2>&1 </dev/null &
  KV_PID=$!
  echo "$KV_PID" >"$WORK/kovra.pid"
  wait_port "$KV_PORT" 15 || { echo "kovra-server did not start: $(tail -3 "$d/.stdout")" >&2; exit 1; }
  is_ours "$KV_PID" "$KV" || { echo "kovra-server is not PID $KV_PID" >&2; exit 1; }
  sleep 0.5   # the Delivery Service starts too
}
kv_stop() {
  [[ -n $KV_PID ]] || return 0
  stop_pid "$KV_PID" "$KV" 30
  wait "$KV_PID" 2>/dev/null || true
  KV_PID=; rm -f "$WORK/kovra.pid"
  [[ $KEEP == 1 ]] || rm -rf "$WORK"/kovra-data-?
}

# ---------------------------------------------------------------- measuring helper
cat >"$WORK/driver.py" <<'PYEOF'
import os, re, sys, time, signal, subprocess, resource, statistics, collections

TCK = os.sysconf('SC_CLK_TCK')
RCPT = re.compile(rb'RCPT TO:\s*<(\d*)([a-z]-[a-z0-9]+-\d+)@example\.test>')

def stat_fields(pid):
    with open('/proc/%d/stat' % pid, 'rb') as f:
        s = f.read()
    return s[s.rindex(b')') + 2:].split()   # fields from 'state' (field 3) on

def tree_pids(root):
    kids = collections.defaultdict(list)
    for e in os.listdir('/proc'):
        if e.isdigit():
            try: kids[int(stat_fields(int(e))[1])].append(int(e))
            except (OSError, ValueError): pass
    out, todo = [], [root]
    while todo:
        p = todo.pop(); out.append(p); todo.extend(kids.get(p, []))
    return out

def tree_cpu(root):
    """user+sys seconds of root and its descendants, plus what they reaped (cutime/cstime)."""
    t = 0
    for p in tree_pids(root):
        try:
            f = stat_fields(p)
            t += int(f[11]) + int(f[12]) + int(f[13]) + int(f[14])
        except (OSError, ValueError, IndexError):
            pass
    return t / TCK

def tree_pss_kb(root):
    t = 0
    for p in tree_pids(root):
        try:
            with open('/proc/%d/smaps_rollup' % p) as f:
                for line in f:
                    if line.startswith('Pss:'): t += int(line.split()[1]); break
        except OSError:
            pass
    return t

def status_kb(pid, key):
    try:
        with open('/proc/%d/status' % pid) as f:
            for line in f:
                if line.startswith(key + ':'): return int(line.split()[1])
    except OSError:
        pass
    return -1

def sink_count(path):
    with open(path, 'rb') as f:
        f.seek(0, 2); n = f.tell(); f.seek(max(0, n - 300))
        m = re.findall(rb'mesg=(\d+)', f.read())
    return int(m[-1]) if m else 0

def pf_queue_files(spool):
    n = 0
    for q in ('maildrop', 'incoming', 'active', 'deferred', 'hold'):
        for _, _, files in os.walk(os.path.join(spool, q)): n += len(files)
    return n

def tally(path, offset=0):
    """{tag: Counter(number -> times)} of the RCPT lines in the sink log from offset."""
    out = collections.defaultdict(collections.Counter)
    with open(path, 'rb') as f:
        f.seek(offset)
        for m in RCPT.finditer(f.read()):
            out[m.group(2).decode()][m.group(1).decode()] += 1
    return out

def check(counter, n, numbered):
    """(delivered lines, distinct numbers 1..n seen, duplicates, missing)"""
    total = sum(counter.values())
    if not numbered:
        return total, min(total, n), max(0, total - n), max(0, n - total)
    seen = sum(1 for k in counter if k.isdigit() and 1 <= int(k) <= n)
    dup = sum(v - 1 for v in counter.values() if v > 1) + sum(v for k, v in counter.items() if not (k.isdigit() and 1 <= int(k) <= n))
    return total, seen, dup, n - seen

child = None
def on_term(*_):
    if child and child.poll() is None: child.kill()
    sys.exit(143)

def source_argv(gen, port, n, size, sess, tag, numbered):
    """GEN: smtp-source, or plain:PATH / tls:PATH / tls-quickack:PATH for receive_load at PATH"""
    if gen == 'smtp-source':
        return ['smtp-source', '-4'] + (['-N'] if numbered else []) + ['-s', str(sess), '-m', str(n), '-l', str(size),
                '-M', 'bench.test', '-f', 'sender@office.bench.test', '-t', tag + '@example.test', '127.0.0.1:' + port]
    mode, path = gen.split(':', 1)
    return [path, '--port', port, '--messages', str(n), '--size', str(size), '--sessions', str(sess),
            '--connection-per-message', '1', '--starttls', '0' if mode == 'plain' else '1',
            '--quickack', '1' if mode.endswith('-quickack') else '0', '--helo', 'bench.test',
            '--from', 'sender@office.bench.test', '--to', tag + '@example.test', '--numbered', '1' if numbered else '0']

def cmd_run(a):
    """run RELAY PORT N SIZE SESSIONS TAG TIMEOUT SETTLE NUMBERED PF_PIDFILE KV_PID SPOOL SINK_OUT SINK_LOG GEN"""
    global child
    relay, port, n, size, sess, tag, timeout, settle, numbered, pfpidf, kvpid, spool, sout, slog, gen = a
    n, sess, timeout, settle, numbered, kvpid = int(n), int(sess), float(timeout), float(settle), numbered == '1', int(kvpid)
    pfpid = int(open(pfpidf).read().split()[0])
    own, other = (pfpid, kvpid) if relay == 'P' else (kvpid, pfpid)
    off = os.path.getsize(slog)
    c0 = sink_count(sout)
    cpu_own0, cpu_oth0 = tree_cpu(own), tree_cpu(other)
    ru0 = resource.getrusage(resource.RUSAGE_CHILDREN)
    argv = source_argv(gen, port, n, size, sess, tag, numbered)
    t0 = time.monotonic()
    child = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        _, err = child.communicate(timeout=timeout)
        rc = child.returncode
    except subprocess.TimeoutExpired:
        child.kill(); _, err = child.communicate(); rc = 'timeout'
    t1 = time.monotonic()
    ru1 = resource.getrusage(resource.RUSAGE_CHILDREN)
    ok = rc == 0
    deadline = t0 + timeout if ok else t1 + 10
    while sink_count(sout) < c0 + n and time.monotonic() < deadline:
        time.sleep(0.01)
    t2 = time.monotonic()
    e2e_ok = sink_count(sout) >= c0 + n
    pss_own = tree_pss_kb(own)
    time.sleep(settle)
    if relay == 'P':
        for _ in range(300):
            if pf_queue_files(spool) == 0: break
            time.sleep(0.1)
    cpu_own, cpu_oth = tree_cpu(own) - cpu_own0, tree_cpu(other) - cpu_oth0
    hwm = status_kb(kvpid, 'VmHWM')
    seen_tags = tally(slog, off)
    got, seen, dup, missing = check(seen_tags.get(tag, collections.Counter()), n, numbered)
    stray = sum(sum(c.values()) for t, c in seen_tags.items() if t != tag)
    src_cpu = (ru1.ru_utime + ru1.ru_stime) - (ru0.ru_utime + ru0.ru_stime)
    print('\t'.join(str(x) for x in [
        relay, n, '%.3f' % (t1 - t0), '%.3f' % (t2 - t0) if e2e_ok else 'NA',
        '%.1f' % (n / (t1 - t0)) if ok else 'NA', '%.1f' % (n / (t2 - t0)) if ok and e2e_ok else 'NA',
        '%.2f' % cpu_own, '%.2f' % cpu_oth, '%.2f' % src_cpu, hwm, pss_own, got, seen, dup, missing, stray,
        'ok' if ok and e2e_ok else 'FAIL(rc=%s%s)' % (rc, '' if e2e_ok else ',sink-short')]))
    if not ok:
        sys.stderr.write('# ' + os.path.basename(argv[0]) + ': ' + err.decode(errors='replace').strip().replace('\n', ' | ')[-400:] + '\n')

def cmd_cpu(a):
    print('%.2f' % tree_cpu(int(open(a[0]).read().split()[0]) if not a[0].isdigit() else int(a[0])))

def cmd_warm(a):
    """warm PORT N SIZE SESSIONS TAG TIMEOUT SINK_OUT GEN: submit and wait until the sink has them all"""
    global child
    port, n, size, sess, tag, timeout, sout, gen = a
    n, timeout = int(n), float(timeout)
    c0 = sink_count(sout); t0 = time.monotonic()
    child = subprocess.Popen(source_argv(gen, port, n, size, sess, tag, True),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = child.communicate(timeout=timeout)
    for line in out.decode(errors='replace').splitlines():
        if line.startswith('tls='): sys.stderr.write('# %s negotiated %s\n' % (tag, line[4:]))
    while sink_count(sout) < c0 + n and time.monotonic() < t0 + timeout: time.sleep(0.02)
    if child.returncode != 0 or sink_count(sout) < c0 + n:
        sys.stderr.write('# warm-up failed: rc=%s %s\n' % (child.returncode, err.decode(errors='replace')[-300:]))
        sys.exit(1)

def med(v): return statistics.median(v) if v else float('nan')

def cmd_summary(a):
    results, totals, sink_log, warmup, numbered = a
    numbered = numbered == '1'
    raw = [l.rstrip('\n').split('\t') for l in open(results) if l.strip()]
    rows = [dict(zip(raw[0], r)) for r in raw[1:]]
    tot = [l.split() for l in open(totals) if l.strip()]
    num = lambda x: None if x in ('NA', '', '-1') else float(x)
    scen = {}
    for r in rows: scen.setdefault(r['scen'], (r['size'], r['sessions'], r['n']))
    out = []
    def pairs_of(s, key, transform, swap):
        """per run number: {relay: value}; swap takes the value from the other relay's row"""
        by = collections.defaultdict(dict)
        for r in rows:
            if r['scen'] != s or r['status'] != 'ok' or num(r[key]) is None: continue
            rel = r['relay'] if not swap else ('K' if r['relay'] == 'P' else 'P')
            by[int(r['run'])][rel] = transform(num(r[key]), r)
        return [by[k] for k in sorted(by)]
    def fig(s, name, unit, key, transform=lambda v, r: v, fmt='%.1f', swap=False, ratio=True):
        runs = pairs_of(s, key, transform, swap)
        p = [x['P'] for x in runs if 'P' in x]; k = [x['K'] for x in runs if 'K' in x]
        pr = [x['K'] / x['P'] for x in runs if 'P' in x and 'K' in x and x['P'] > 0]
        rng = lambda v: (fmt + ' (' + fmt + '-' + fmt + ')') % (med(v), min(v), max(v)) if v else 'NA'
        rt = ('%.2f (%.2f-%.2f)' % (med(k) / med(p), min(pr), max(pr))) if ratio and p and k and med(p) > 0 and pr else ''
        out.append('%-18s %-7s %-26s %-26s %s' % (s + '_' + name, unit, rng(p), rng(k), rt))
    per1000 = lambda v, r: v / float(r['n']) * 1000
    for s in sorted(scen):
        size, sess, n = scen[s]
        npairs = len({r['run'] for r in rows if r['scen'] == s})
        how = {'t': ', STARTTLS on every session (receive_load)', 'u': ', plain text (receive_load)',
               'q': ', STARTTLS on every session, the ticket ACKed at once (receive_load --quickack 1)'}.get(s, '')
        out.append('# %s: %s B, %s session(s)%s, N=%s, %d run pairs' % (s, size, sess, how, n, npairs))
        fig(s, 'accept', 'msg/s', 'accept_rate')
        fig(s, 'e2e', 'msg/s', 'e2e_rate')
        if sess == '1':
            fig(s, 'ms_per_msg', 'ms', 'accept_rate', lambda v, r: 1000.0 / v, '%.2f')
        fig(s, 'cpu_per_1000', 'cpu-s', 'cpu_own', per1000, '%.2f')
        t = {x[1]: x for x in tot if x[0] == s}
        if 'P' in t and 'K' in t:
            pm, km = float(t['P'][3]) / float(t['P'][2]) * 1000, float(t['K'][3]) / float(t['K'][2]) * 1000
            out.append('%-18s %-7s %-26s %-26s %.2f' % (s + '_cpu_all_1000', 'cpu-s', '%.2f' % pm, '%.2f' % km, km / pm if pm else float('nan')))
        fig(s, 'idle_cpu_per_run', 'cpu-s', 'cpu_other', fmt='%.2f', swap=True, ratio=False)
        fig(s, 'mem_pss', 'MB', 'pss_kb', lambda v, r: v / 1024, '%.1f')
        hwm = [num(r['kv_hwm_kb']) for r in rows if r['scen'] == s and r['relay'] == 'K' and num(r['kv_hwm_kb'])]
        out.append('%-18s %-7s %-26s %-26s' % (s + '_kovra_peak_rss', 'MB', '-', ('%.1f (VmHWM)' % (max(hwm) / 1024)) if hwm else 'NA'))
        if s in 'tuq':   # what the generator itself took from the same cores
            fig(s, 'source_cpu_1000', 'cpu-s', 'src_cpu', per1000, '%.2f', ratio=False)
    if 't' in scen and 'u' in scen:
        # the price of TLS for each relay: t (STARTTLS) against u (plain), medians of the same run
        out.append('# with TLS / without TLS (t / u), each relay against itself')
        for name, key, transform in (('accept', 'accept_rate', lambda v, r: v), ('e2e', 'e2e_rate', lambda v, r: v),
                                     ('cpu_per_1000', 'cpu_own', per1000)):
            m = {}
            for s in 'tu':
                for x in pairs_of(s, key, transform, False):
                    for rel, v in x.items(): m.setdefault((s, rel), []).append(v)
            q = lambda rel: ('%.2f' % (med(m[('t', rel)]) / med(m[('u', rel)]))) if m.get(('t', rel)) and m.get(('u', rel)) and med(m[('u', rel)]) > 0 else 'NA'
            out.append('%-18s %-7s %-26s %-26s' % ('tls_' + name, 't/u', q('P'), q('K')))
    print('%-18s %-7s %-26s %-26s %s' % ('figure', 'unit', 'postfix median (min-max)', 'kovra median (min-max)',
                                         'kovra/postfix (pair min-max)'))
    for l in out: print(l)
    # loss and duplicates over the whole sink log (catches late duplicates too)
    full = tally(sink_log)
    expect = {r['tag']: int(r['n']) for r in rows}
    for tag in full:
        if tag.split('-')[1].endswith('w'): expect.setdefault(tag, int(warmup))
    agg = {'p': [0, 0, 0, 0], 'k': [0, 0, 0, 0]}
    for tag, n in expect.items():
        got, seen, dup, missing = check(full.get(tag, collections.Counter()), n, numbered)
        g = agg[tag[0]]; g[0] += n; g[1] += seen; g[2] += dup; g[3] += missing
        if dup or missing: sys.stderr.write('# sink: %s expected %d, distinct %d, duplicates %d, missing %d\n' % (tag, n, seen, dup, missing))
    stray = sum(sum(c.values()) for t, c in full.items() if t not in expect)
    late = {rel: agg[rel][2] - sum(int(r['dup']) for r in rows if r['tag'][0] == rel) for rel in agg}
    print('%-18s %-7s postfix sent=%d once=%d dup=%d lost=%d (after settle: %d)   kovra sent=%d once=%d dup=%d lost=%d (after settle: %d)   foreign=%d' % (
        'loss_dup', 'msgs', *agg['p'], late['p'], *agg['k'], late['k'], stray))
    bad = agg['p'][2] + agg['p'][3] + agg['k'][2] + agg['k'][3] + stray + sum(1 for r in rows if r['status'] != 'ok')
    sys.exit(1 if bad else 0)

signal.signal(signal.SIGTERM, on_term)
{'run': cmd_run, 'cpu': cmd_cpu, 'warm': cmd_warm, 'summary': cmd_summary}[sys.argv[1]](sys.argv[2:])
PYEOF

drv() {  # run the helper in the background, so INT/TERM reach our trap at once
  "$PY" "$WORK/driver.py" "$@" &
  DRV_PID=$!
  local rc=0; wait "$DRV_PID" || rc=$?
  DRV_PID=
  return "$rc"
}
udp_out() { awk '/^Udp:/ {n++} /^Udp:/ && n==2 {print $5}' /proc/net/snmp; }

# ---------------------------------------------------------------- runs
log "params: N=$N N_B=$N_B N_C=$N_C N_T=$N_T RUNS=$RUNS SCENARIOS=$SCENARIOS WARMUP=$WARMUP SETTLE=${SETTLE}s GAP=${GAP}s THREADS=$THREADS NUMBERED=$NUMBERED"
log "postfix $(postconf -c "$PFETC" -h mail_version), kovra $KOVRA_BIN ($(stat -c '%y' "$KOVRA_BIN" | cut -d. -f1)), work $WORK"
log "load at start: $(cat /proc/loadavg), cores $(nproc)"
UDP0=$(udp_out)
printf 'scen\trun\trelay\ttag\tsize\tsessions\tn\taccept_s\te2e_s\taccept_rate\te2e_rate\tcpu_own\tcpu_other\tsrc_cpu\tkv_hwm_kb\tpss_kb\tgot\tseen\tdup\tmissing\tstray\tstatus\n' >"$RESULTS"
: >"$TOTALS"
FAILED=0
T_START=$(date +%s)
for ((si = 0; si < ${#SCENARIOS}; si++)); do
  sc=${SCENARIOS:si:1}
  case $sc in
    a) SIZE=4096 SESS=10 NN=$N ;;
    b) SIZE=100000 SESS=10 NN=$N_B ;;
    c) SIZE=4096 SESS=1 NN=$N_C ;;
    t) SIZE=4096 SESS=10 NN=$N_T ;;
    u) SIZE=4096 SESS=10 NN=$N_T ;;
    q) SIZE=4096 SESS=10 NN=$N_T ;;
  esac
  case $sc in
    t) GEN=tls:$LOAD TLS=1 ;;
    u) GEN=plain:$LOAD TLS=1 ;;
    q) GEN=tls-quickack:$LOAD TLS=1 ;;
    *) GEN=smtp-source TLS=0 ;;
  esac
  pf_tls "$TLS"
  kv_start "$sc" "$TLS"
  PFM=$(awk '{print $1}' "$PF_MASTER_PIDFILE")
  log "scenario $sc: $SIZE B, $SESS session(s), N=$NN, ${GEN%%:*}$([[ $TLS == 1 ]] && echo ', certificate on both relays'); kovra pid $KV_PID ($(cat /proc/"$KV_PID"/autogroup 2>/dev/null | cut -d' ' -f1)), postfix master $PFM ($(cat /proc/"$PFM"/autogroup 2>/dev/null | cut -d' ' -f1))"
  drv warm "$PF_PORT" "$WARMUP" "$SIZE" "$SESS" "p-${sc}w-0" "$RUN_TIMEOUT" "$SINK_OUT" "$GEN" || exit 1
  drv warm "$KV_PORT" "$WARMUP" "$SIZE" "$SESS" "k-${sc}w-0" "$RUN_TIMEOUT" "$SINK_OUT" "$GEN" || exit 1
  sleep "$GAP"
  P0=$("$PY" "$WORK/driver.py" cpu "$PF_MASTER_PIDFILE"); K0=$("$PY" "$WORK/driver.py" cpu "$KV_PID")
  for ((r = 1; r <= RUNS; r++)); do
    for rel in P K; do
      if [[ $rel == P ]]; then port=$PF_PORT; else port=$KV_PORT; fi
      tag="${rel,,}-$sc-$r"
      sleep "$GAP"
      drv run "$rel" "$port" "$NN" "$SIZE" "$SESS" "$tag" "$RUN_TIMEOUT" "$SETTLE" "$NUMBERED" \
        "$PF_MASTER_PIDFILE" "$KV_PID" "$PFSPOOL" "$SINK_OUT" "$SINK_LOG" "$GEN" >"$WORK/run.out" || { echo "measuring helper failed" >&2; exit 1; }
      IFS=$'\t' read -r _ n acc_s e2e_s acc e2e cpu cpuo srccpu hwm pss got seen dup miss stray status <"$WORK/run.out"
      printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' \
        "$sc" "$r" "$rel" "$tag" "$SIZE" "$SESS" "$n" "$acc_s" "$e2e_s" "$acc" "$e2e" "$cpu" "$cpuo" "$srccpu" "$hwm" "$pss" \
        "$got" "$seen" "$dup" "$miss" "$stray" "$status" >>"$RESULTS"
      name=$([[ $rel == P ]] && echo postfix || echo kovra)
      log "$sc run $r $(printf '%-7s' "$name") accept $acc msg/s (${acc_s} s)  e2e $e2e msg/s (${e2e_s} s)  cpu ${cpu}s (other relay ${cpuo}s, source ${srccpu}s)  pss $((pss / 1024)) MB$([[ $rel == K ]] && echo "  kovra VmHWM $((hwm / 1024)) MB")  sink $got/$n dup=$dup missing=$miss stray=$stray  $status"
      if [[ $status != ok || $dup != 0 || $miss != 0 ]]; then FAILED=1; fi
    done
  done
  P1=$("$PY" "$WORK/driver.py" cpu "$PF_MASTER_PIDFILE"); K1=$("$PY" "$WORK/driver.py" cpu "$KV_PID")
  printf '%s P %s %s\n%s K %s %s\n' "$sc" "$((RUNS * NN))" "$(awk -v a="$P0" -v b="$P1" 'BEGIN{print b-a}')" \
    "$sc" "$((RUNS * NN))" "$(awk -v a="$K0" -v b="$K1" 'BEGIN{print b-a}')" >>"$TOTALS"
  log "scenario $sc done: whole-section cpu postfix $(awk -v a="$P0" -v b="$P1" 'BEGIN{print b-a}')s, kovra $(awk -v a="$K0" -v b="$K1" 'BEGIN{print b-a}')s; kovra VmHWM $(awk '/VmHWM/{print $2}' /proc/"$KV_PID"/status) kB; load $(cat /proc/loadavg)"
  kv_stop
done
UDP1=$(udp_out)
(( UDP1 == UDP0 )) || log "WARNING: $((UDP1 - UDP0)) UDP datagrams sent during the runs (DNS?)"
if grep -Eq 'warning|fatal|panic' "$PFLOG"; then
  log "postfix log warnings: $(grep -Ec 'warning|fatal|panic' "$PFLOG") (see $PFLOG), first ones:"
  grep -E 'warning|fatal|panic' "$PFLOG" | head -3 | cut -c1-200 | sed 's/^/#   /' >&2
fi
log "whole run $(( $(date +%s) - T_START )) s; load at end: $(cat /proc/loadavg); per-run rows in $RESULTS"
rc=0
"$PY" "$WORK/driver.py" summary "$RESULTS" "$TOTALS" "$SINK_LOG" "$WARMUP" "$NUMBERED" || rc=$?
(( FAILED == 0 && rc == 0 )) || exit 1
