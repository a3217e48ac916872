#!/usr/bin/env bash
# db_upgrade_copy.sh PORT [ROWS]
# Times the copy back of the schema upgrade for a trap history of ROWS rows
# (default 500000, at most 10000000) on the private MariaDB at
# 127.0.0.1:PORT (scripts/mariadb.sh start PORT). Works in a database of its
# own, "vd_bench_copy", dropped at the end. The result tells how long one
# copy statement of the upgrade runs, against the read time-out of the
# connection that runs it.
set -euo pipefail

port=${1:?usage: $0 PORT [ROWS]}
rows=${2:-500000}
case "$port$rows" in *[!0-9]*) echo "numbers only" >&2; exit 2 ;; esac
if [ "$rows" -gt 10000000 ]; then rows=10000000; fi

root=$(cd "$(dirname "$0")/.." && pwd)
db=(mariadb --no-defaults --protocol=TCP -h 127.0.0.1 -P "$port" -u root --batch --skip-column-names)
# The creation statement of the history table, as the service sends it.
create=$(grep -o 'CREATE TABLE IF NOT EXISTS traphistory (n [^"]*' "$root/src/db/schema.cpp" | sed 's/)sql$//')

"${db[@]}" -e "DROP DATABASE IF EXISTS vd_bench_copy; CREATE DATABASE vd_bench_copy"
trap '"${db[@]}" -e "DROP DATABASE IF EXISTS vd_bench_copy"' EXIT
"${db[@]}" vd_bench_copy -e "$create"
"${db[@]}" vd_bench_copy -e "SET SESSION max_recursive_iterations = $rows;
  INSERT INTO traphistory (dt, host, location, pdutype, trapid, uptime, oid, device, params, flag)
  WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < $rows)
  SELECT NOW(), CONCAT('10.0.', i MOD 250, '.', i MOD 200), CONCAT('slot ', i MOD 16), 4, i,
         i * 100, CONCAT('1.3.6.1.4.1.', i MOD 999), i MOD 40, REPEAT('x', 120), i MOD 8 FROM s"
"${db[@]}" vd_bench_copy -e "RENAME TABLE traphistory TO traphistory_old; $create"

columns="n, dt, host, location, pdutype, trapid, uptime, oid, device, params, flag, ndevice, permit"
start=$(date +%s%N)
"${db[@]}" vd_bench_copy -e "INSERT INTO traphistory ($columns) SELECT DISTINCT $columns FROM traphistory_old"
end=$(date +%s%N)
copied=$("${db[@]}" vd_bench_copy -e "SELECT COUNT(*) FROM traphistory")
echo "copy back of $copied trap history rows: $(( (end - start) / 1000000 )) ms"
