#!/bin/sh
# A real SOCKS4/SOCKS4A/SOCKS5 proxy for tests: OpenSSH's dynamic forwarding
# (ssh -D) through a throwaway sshd. Host names handed over by SOCKS4A and
# SOCKS5 clients travel to sshd, which resolves them itself, from a hosts file
# of its own only.
#
#   tests/peers/ssh_socks.sh server ADDRESS PORT WORKDIR [NAME=IPV4 ...]
#   tests/peers/ssh_socks.sh proxy  ADDRESS PORT WORKDIR
#
# server: makes a host key, a client key and a client configuration in WORKDIR
#   and runs sshd in the foreground on ADDRESS:PORT, accepting only that client
#   key (as root) and only TCP forwarding. Each NAME=IPV4 becomes a line of the
#   hosts file sshd resolves with; sshd consults nothing else (no DNS, never
#   the machine's resolv.conf). Logs to stderr at debug level: "Server
#   listening on" once up; "server_request_direct_tcpip: ... target NAME port
#   N" for every connection asked for.
# proxy: runs `ssh -N -D ADDRESS:PORT` against the sshd of the same WORKDIR
#   (start the server first). Logs to stderr: "Local forwarding listening on"
#   once the SOCKS port is open. A request for a target sshd cannot resolve
#   or reach is answered by closing the connection, without a SOCKS reply.
#
# Both run in a private mount namespace where WORKDIR's hosts, nsswitch.conf
# and resolv.conf stand in for the machine's, and sshd gets a private /run for
# its privilege separation directory. Needs root (unshare -m, mount). The
# script ends by exec'ing sshd or ssh: stop it with kill PID.
set -e
[ $# -ge 4 ] || { echo "usage: $0 server|proxy ADDRESS PORT WORKDIR [NAME=IPV4 ...]" >&2; exit 2; }
mode=$1; addr=$2; port=$3; work=$4; shift 4
mkdir -p "$work"
work=$(cd "$work" && pwd)

isolated() {  # isolated EXTRA_MOUNTS COMMAND...: runs COMMAND with WORKDIR's name files
  extra=$1; shift
  exec unshare -m -- sh -c "mount --make-rprivate / && mount --bind '$work/hosts' /etc/hosts && \
    mount --bind '$work/nsswitch.conf' /etc/nsswitch.conf && \
    mount --bind '$work/resolv.conf' /etc/resolv.conf $extra && exec \"\$@\"" isolated "$@"
}

case $mode in
server)
  rm -f "$work/host_key" "$work/host_key.pub" "$work/client_key" "$work/client_key.pub"
  ssh-keygen -q -t ed25519 -N '' -C kovra-test-host -f "$work/host_key"
  ssh-keygen -q -t ed25519 -N '' -C kovra-test-client -f "$work/client_key"
  # The client key may only forward: no shell, no agent, no X11.
  echo "restrict,port-forwarding $(cat "$work/client_key.pub")" > "$work/authorized_keys"
  echo "[$addr]:$port $(cat "$work/host_key.pub")" > "$work/known_hosts"
  echo "127.0.0.1 localhost" > "$work/hosts"
  for pair in "$@"; do
    case $pair in
      *=*) echo "${pair#*=} ${pair%%=*}" >> "$work/hosts" ;;
      *) echo "not NAME=IPV4: $pair" >&2; exit 2 ;;
    esac
  done
  echo "hosts: files" > "$work/nsswitch.conf"
  : > "$work/resolv.conf"
  cat > "$work/sshd_config" <<CONF
ListenAddress $addr:$port
HostKey $work/host_key
PidFile none
AuthorizedKeysFile $work/authorized_keys
AllowUsers root
PermitRootLogin prohibit-password
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
AllowTcpForwarding local
AllowAgentForwarding no
X11Forwarding no
PermitTunnel no
UseDNS no
LogLevel DEBUG1
CONF
  cat > "$work/ssh_config" <<CONF
Host test-sshd
  HostName $addr
  Port $port
  User root
  IdentityFile $work/client_key
  IdentitiesOnly yes
  BatchMode yes
  UserKnownHostsFile $work/known_hosts
  GlobalKnownHostsFile /dev/null
  StrictHostKeyChecking yes
  ExitOnForwardFailure yes
  LogLevel DEBUG1
CONF
  isolated "&& mount -t tmpfs -o mode=0755 tmpfs /run && mkdir -m 0755 /run/sshd" \
    /usr/sbin/sshd -D -e -f "$work/sshd_config"
  ;;
proxy)
  [ -f "$work/ssh_config" ] || { echo "no server in $work: start it first" >&2; exit 2; }
  isolated "" /usr/bin/ssh -F "$work/ssh_config" -N -D "$addr:$port" test-sshd
  ;;
*)
  echo "unknown mode: $mode" >&2; exit 2 ;;
esac
