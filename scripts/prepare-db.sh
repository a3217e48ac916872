#!/usr/bin/env bash
# prepare-db.sh PORT HOME
# Readies the private MariaDB on 127.0.0.1:PORT for a first run of the
# service with the home folder HOME: when the schema "tarvix" is missing,
# it creates it empty and leaves the marker HOME/uses/.need_update_db, so
# that the service's own fresh build (which starts with "DROP DATABASE
# tarvix;") creates the tables on start. An existing schema is left alone.
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 PORT HOME" >&2
  exit 2
fi
port=$1
home=$2
case "$port" in
  '' | *[!0-9]*) echo "prepare-db: bad port \"$port\"" >&2; exit 2 ;;
esac

client=(mariadb --no-defaults --protocol=TCP -h 127.0.0.1 -P "$port" -u root --batch --skip-column-names)

present=$("${client[@]}" -e "SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = 'tarvix'")
if [ "$present" = 0 ]; then
  "${client[@]}" -e "CREATE DATABASE tarvix"
  mkdir -p "$home/uses"
  : >"$home/uses/.need_update_db"
  echo "prepare-db: created the empty schema tarvix on 127.0.0.1:$port; the service builds its tables on start"
fi
