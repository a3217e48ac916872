#!/usr/bin/env bash
# Builds the service and runs it in the foreground with its home folder in
# home/ of the project. When nothing answers at the MySQL address of the
# configuration (127.0.0.1:3308 by default; of a host list, its first host),
# a private MariaDB server is started on that port first, with its data
# under var/.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
"$root/scripts/deps.sh"

cmake --preset release >/dev/null
cmake --build --preset release

home=${VD_HOME:-$root/home}
mkdir -p "$home"

ini="$home/vadara_dezeva.ini"
ini_value() {
  # Value of a key in the INI file (any letter case), or the default given.
  local key=$1 default=$2 v=""
  [ -f "$ini" ] && v=$(tr -d '\r' <"$ini" | grep -i "^[[:space:]]*$key[[:space:]]*=" | head -n1 | cut -d= -f2- | tr -d '[:space:]')
  echo "${v:-$default}"
}
hosts=$(ini_value MYSQL_HOST 127.0.0.1)
port=$(ini_value MYSQL_PORT 3308)
# The first entry of the list (blanks are already gone): HOST, HOST:PORT,
# [IPv6]:PORT, [IPv6], or an IPv6 address without port.
first=""
IFS=, read -ra entries <<<"$hosts"
for entry in "${entries[@]}"; do
  if [ -n "$entry" ]; then first=$entry; break; fi
done
host=$first
case "$first" in
  \[*\]:*) host=${first%%]*}; host=${host#[}; port=${first##*]:} ;;
  \[*\]) host=${first#[}; host=${host%]} ;;
  *:*:*) ;;
  *:*) host=${first%%:*}; port=${first#*:} ;;
esac

if [ "$host" = 127.0.0.1 ] || [ "$host" = localhost ]; then
  "$root/scripts/mariadb.sh" start "$port"
  if [ -x "$root/scripts/prepare-db.sh" ]; then "$root/scripts/prepare-db.sh" "$port" "$home"; fi
fi

exec "$root/build/release/vadara_dezeva" --home "$home" "$@"
