#!/usr/bin/env bash
# Trap load benchmark: builds the optimised service and the blaster, starts
# the private MariaDB on PORT (default 3319) unless one answers there, and
# runs the realistic mix (linkDown/linkUp of 48 interfaces from four
# senders) into an empty traphistory_buf and into one that already holds
# 100,000 rows of one sender and OID, each followed by an unpaced burst of
# 50,000 traps; the first run of each build also measures net-snmp's
# snmptrapd writing the same traps to a plain file, in its fastest form
# (-m '' -On) and with its MIBs, and prints our rate as a ratio of each.
# Extra arguments go to trap_load (e.g. --count, --rates, --mix oids for one
# trap OID per alarm, --trx-commit 1 for the server's default durability,
# --buffer-pool-mb 1024 for a larger buffer pool).
#
# TRAP_LOAD_PREFILLS lists the prefilled row counts (default "0 100000"),
# e.g. "1000000" for the run over a million rows. TRAP_LOAD_SERVICE names
# the build(s) of the service to measure, separated by blanks (default: this
# one); with several (an earlier commit's, built in a worktree of its own,
# and this one), each prefill runs each build in turn, so the builds are
# compared under one and the same traffic and measurement.
#
#   bench/trap_load/run.sh [PORT] [trap_load options...]
#   TRAP_LOAD_SERVICE="/path/to/old/vadara_dezeva build/bench/vadara_dezeva" \
#     bench/trap_load/run.sh [PORT] ...
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
port=${1:-3319}
shift || true

"$root/scripts/deps.sh" bench
cmake --preset bench >/dev/null
cmake --build --preset bench --target vadara_dezeva trap_load -j2

# shellcheck source=scripts/private-mariadb.sh
. "$root/scripts/private-mariadb.sh"
use_private_mariadb "$port"

bin="$root/build/bench"
read -r -a services <<<"${TRAP_LOAD_SERVICE:-$bin/vadara_dezeva}"
read -r -a prefills <<<"${TRAP_LOAD_PREFILLS:-0 100000}"
pidfile="$root/var/mariadb-$port/mysqld.pid"
snmptrapd=$(command -v snmptrapd || echo /usr/sbin/snmptrapd)
first=1
for prefill in "${prefills[@]}"; do
  for service in "${services[@]}"; do
    peer=()
    if [ "$first" = 1 ]; then peer=(--snmptrapd "$snmptrapd"); fi
    "$bin/bench/trap_load/trap_load" --service "$service" --mysql-port "$port" \
      --mysql-pid-file "$pidfile" --prefill "$prefill" --burst 50000 "${peer[@]}" "$@"
    echo
  done
  first=0
done
