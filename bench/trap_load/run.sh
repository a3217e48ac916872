#!/usr/bin/env bash
# Trap load benchmark: builds the optimised service and the blaster, starts
# the private MariaDB on PORT (default 3319) unless one answers there, and
# runs the realistic mix (linkDown/linkUp of 48 interfaces from four
# senders) into an empty traphistory_buf and into one that already holds
# 100,000 rows of one sender and OID, each followed by an unpaced burst of
# 50,000 traps; the first run also measures net-snmp's snmptrapd writing the
# same traps to a plain file. Extra arguments go to trap_load (e.g. --count,
# --rates, --mix oids for one trap OID per alarm). TRAP_LOAD_SERVICE names
# another build of the service to measure with the same blaster (an earlier
# commit's, built in a worktree of its own), so two builds are compared under
# one and the same traffic and measurement.
#
#   bench/trap_load/run.sh [PORT] [trap_load options...]
#   TRAP_LOAD_SERVICE=/path/to/vadara_dezeva bench/trap_load/run.sh [PORT] ...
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
service=${TRAP_LOAD_SERVICE:-$bin/vadara_dezeva}
echo "service: $service"
pidfile="$root/var/mariadb-$port/mysqld.pid"
for prefill in 0 100000; do
  peer=()
  if [ "$prefill" = 0 ]; then peer=(--snmptrapd "$(command -v snmptrapd || echo /usr/sbin/snmptrapd)"); fi
  "$bin/bench/trap_load/trap_load" --service "$service" --mysql-port "$port" \
    --mysql-pid-file "$pidfile" --prefill "$prefill" --burst 50000 "${peer[@]}" "$@"
done
