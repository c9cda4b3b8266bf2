#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent and non-interactive; does nothing when everything is present.
set -euo pipefail
PKGS=(
  cmake g++ make pkg-config ccache
  libasio-dev libc-ares-dev libssl-dev libsqlite3-dev sqlite3 libgmime-3.0-dev
  libcurl4-openssl-dev uuid-dev libgtest-dev libcli11-dev nlohmann-json3-dev scdoc
  qt6-base-dev qt6-base-dev-tools qt6-tools-dev qt6-tools-dev-tools qt6-svg-dev qt6-charts-dev libqt6opengl6-dev qt6-qpa-plugins
  xvfb xauth fonts-dejavu-core xdotool x11-utils imagemagick openbox trayer
  dnsmasq-base dante-server openssh-server python3-aiosmtpd python3-prometheus-client swaks iproute2 util-linux procps
  libnet-ssleay-perl libio-socket-ssl-perl
  python3-dkim python3-dnspython python3-nacl
  openssl ca-certificates
  postfix sasl2-bin libsasl2-modules msmtp s-nail
)
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  # Postfix is only a test peer (private instances the tests start): no
  # system mail configuration, so no system instance runs.
  echo "postfix postfix/main_mailer_type select No configuration" | $SUDO debconf-set-selections
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
