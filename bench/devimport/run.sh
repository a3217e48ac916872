#!/usr/bin/env bash
# bench/devimport/run.sh PORT [LINES]
# Times devimport (release build) on a CSV file of LINES devices (default
# 10000, at most 200000) against the private MariaDB at 127.0.0.1:PORT
# (scripts/mariadb.sh start PORT), beside the mariadb client sending the same
# device statements one by one. devimport always works in "tarvix": the
# script creates the devices table there when it is missing, and deletes
# only the rows it added (addresses 10.250.x.y, groups "bench-group-N").
set -euo pipefail

port=${1:?usage: $0 PORT [LINES]}
lines=${2:-10000}
case "$port$lines" in *[!0-9]*) echo "numbers only" >&2; exit 2 ;; esac
if [ "$lines" -gt 200000 ]; then lines=200000; fi

root=$(cd "$(dirname "$0")/../.." && pwd)
bin="$root/build/release/devimport/devimport"
[ -x "$bin" ] || { echo "build it first: cmake --build --preset release --target devimport" >&2; exit 2; }
db=(mariadb --no-defaults --protocol=TCP -h 127.0.0.1 -P "$port" -u root --batch --skip-column-names)
create=$(grep -o 'CREATE TABLE IF NOT EXISTS devices (n [^"]*' "$root/src/db/schema.cpp" | sed 's/)sql$//')
"${db[@]}" -e "CREATE DATABASE IF NOT EXISTS tarvix"
"${db[@]}" tarvix -e "$create"

work=$(mktemp -d)
cleanup() {
  "${db[@]}" tarvix -e "DELETE FROM devices WHERE ip LIKE '10.250.%' OR name LIKE 'bench-group-%'" || true
  rm -rf "$work"
}
trap cleanup EXIT
mkdir "$work/images"
printf 'GIF89a\x30\x00\x20\x00' >"$work/images/switch.gif"

# Equipment as it arrives: many devices per site group.
awk -v n="$lines" 'BEGIN {
  printf "IP;Name;Alias;Group\r\n" > "'"$work"'/grouped.csv"
  printf "IP;Name;Alias;Group\r\n" > "'"$work"'/flat.csv"
  for (i = 0; i < n; i++) {
    ip = sprintf("10.250.%d.%d", int(i / 250), i % 250 + 1)
    printf "%s;sw-%d;port %d;bench-group-%d\r\n", ip, i, i % 48, i % 100 > "'"$work"'/grouped.csv"
    printf "%s;sw-%d;port %d;\r\n", ip, i, i % 48 > "'"$work"'/flat.csv"
    printf "INSERT INTO devices (name,alias,ip,port,telport,read_com,write_com,isgroup,parentnum,nmenufile,protocol,gateip,settings,online) VALUES (\"sw-%d\",\"port %d\",\"%s\",161,23,\"public\",\"private\",0,-1,1000,\"SNMP\",\"\",\"img=SWITCH.GIF&shnm=1&ship=1&brln=0&apar1=&apar2=)\",128);\n", i, i % 48, ip > "'"$work"'/flat.sql"
  }
}'

# Peak memory through GNU time (Debian package "time") when it is there.
timed() {
  if [ -x /usr/bin/time ]; then /usr/bin/time -f '%M' -o "$work/rss" "$@"; else echo - >"$work/rss"; "$@"; fi
}
ms() { echo $(( ($2 - $1) / 1000000 )); }
run_devimport() {  # label file
  local start end rss
  start=$(date +%s%N)
  timed "$bin" "$2" --port-db "$port" --images "$work/images" >"$work/out" 2>&1 ||
    { tail -n 5 "$work/out" >&2; exit 1; }
  end=$(date +%s%N)
  rss=$(cat "$work/rss")
  printf '| %s | %d | %d | %d | %s |\n' "$1" "$lines" "$(ms "$start" "$end")" \
    $(( lines * 1000000000 / (end - start) )) "$rss"
  "${db[@]}" tarvix -e "DELETE FROM devices WHERE ip LIKE '10.250.%' OR name LIKE 'bench-group-%'"
}

echo "| run | lines | ms | lines/s | peak RSS KiB |"
echo "|---|---|---|---|---|"
run_devimport "devimport, 100 groups" "$work/grouped.csv"
run_devimport "devimport, no groups" "$work/flat.csv"
start=$(date +%s%N)
timed "${db[@]}" tarvix <"$work/flat.sql"
end=$(date +%s%N)
printf '| %s | %d | %d | %d | %s |\n' "mariadb client, same device statements" "$lines" \
  "$(ms "$start" "$end")" $(( lines * 1000000000 / (end - start) )) "$(cat "$work/rss")"
