#!/usr/bin/env bash
# TFTP benchmark, as root: builds the optimised service and tftp_bench,
# starts the private MariaDB on PORT (default 3319) unless one answers there
# (the service needs its database to start), and measures the service's TFTP
# server beside tftpd-hpa's in.tftpd: 16 MiB reads with tftp-hpa (512-byte
# blocks) and curl (blksize 1428) and 32 reads at once, unpinned and with
# server and client on one CPU. Extra arguments go to tftp_bench (--rounds,
# --pin none,same,split, --cpu, --cases ...). TFTP_BENCH_SERVICE names
# another build of the service to measure in the same way (an earlier
# commit's, built in a worktree of its own).
#
#   bench/tftp_bench/run.sh [PORT] [tftp_bench options...]
#   TFTP_BENCH_SERVICE=/path/to/vadara_dezeva bench/tftp_bench/run.sh [PORT] ...
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
port=${1:-3319}
shift || true

"$root/scripts/deps.sh" bench
cmake --preset bench >/dev/null
cmake --build --preset bench --target vadara_dezeva tftp_bench -j2

# shellcheck source=scripts/private-mariadb.sh
. "$root/scripts/private-mariadb.sh"
use_private_mariadb "$port"

work=$(mktemp -d /tmp/vd_tftp_bench.XXXXXX)
finish() {
  rm -rf "$work"
  stop_private_mariadb
}
trap finish EXIT
mkdir "$work/home"
"$root/scripts/prepare-db.sh" "$port" "$work/home"

bin="$root/build/bench"
service=${TFTP_BENCH_SERVICE:-$bin/vadara_dezeva}
echo "service: $service"
"$bin/bench/tftp_bench/tftp_bench" --service "$service" --work "$work" --mysql-port "$port" "$@"
