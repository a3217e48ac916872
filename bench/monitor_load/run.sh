#!/usr/bin/env bash
# Monitor load benchmark, as root: builds the optimised monitor_load, starts
# the private MariaDB on PORT (default 3319) unless one answers there, and
# runs one monitoring cycle per case beside fping over the same addresses
# (fping's default interval and -i 1), all inside a network namespace that
# monitor_load makes for itself.
#
#   bench/monitor_load/run.sh [PORT]
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
port=${1:-3319}

"$root/scripts/deps.sh" bench
cmake --preset bench >/dev/null
cmake --build --preset bench --target monitor_load -j2

# shellcheck source=scripts/private-mariadb.sh
. "$root/scripts/private-mariadb.sh"
use_private_mariadb "$port"

bin="$root/build/bench/bench/monitor_load/monitor_load"
echo "| who | devices (answering+silent) | settings | cycle | result | threads | memory | statements | socket |"
echo "|---|---|---|---|---|---|---|---|---|"
"$bin" --mysql-port "$port" --answering 1000
"$bin" --mysql-port "$port" --answering 5000
"$bin" --mysql-port "$port" --answering 5000 --batch 500 --threads 1000 --fping-runs none
"$bin" --mysql-port "$port" --answering 5000 --snmp --fping-runs none
"$bin" --mysql-port "$port" --answering 5000 --batch 500 --threads 1000 --snmp --fping-runs none
"$bin" --mysql-port "$port" --answering 5000 --silent 5000 --fping-runs 1
"$bin" --mysql-port "$port" --answering 5000 --silent 5000 --batch 500 --threads 1000 \
  --fping-runs none
