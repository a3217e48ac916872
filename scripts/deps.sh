#!/usr/bin/env bash
# Installs the Debian packages the project builds, runs and tests with;
# packages already present are skipped. Run as root (or with sudo). With the
# argument `bench` it adds the peers that only the benchmarks use.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config clang
  libgtest-dev libgmock-dev libbenchmark-dev
  libasio-dev libmariadb-dev libsqlite3-dev nettle-dev libcurl4-openssl-dev nlohmann-json3-dev libsystemd-dev help2man
  libmicrohttpd-dev  # the metrics endpoint
  mariadb-server
  snmp snmpd libsnmp-dev tftp-hpa python3 sqlite3 iproute2 man-db file
  curl  # a second TFTP client for the TFTP tests
  # The Galera cluster of scripts/galera.sh, for the Galera and failover
  # tests: the replication provider and the rsync of its full state transfer.
  galera-4 rsync
  nftables  # the tests of a database host whose packets vanish
  # promtool and a Prometheus server for the metrics tests (each test starts
  # its own; the package's service is left stopped).
  prometheus
)
# Peers of the benchmarks only (`bench`): net-snmp's trap daemon beside the
# trap load, fping beside the monitor load, tftpd-hpa beside the TFTP server
# (the benchmark starts an in.tftpd of its own on a free loopback port).
for extra in "$@"; do
  case "$extra" in
    bench) packages+=(snmptrapd fping tftpd-hpa) ;;
    *) echo "usage: $0 [bench]" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  # Keep the distribution's own MariaDB service from starting: the project
  # runs a private server of its own.
  DEBIAN_FRONTEND=noninteractive RUNLEVEL=1 $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
