# Sourced by the test and benchmark scripts (which set `root`):
#
#   use_private_mariadb PORT
#
# starts the private MariaDB server on PORT unless one answers there already,
# and stops it again when the calling script exits, only if it started it.
use_private_mariadb() {
  vd_mariadb_port=$1
  vd_mariadb_started=0
  if ! "$root/scripts/mariadb.sh" status "$vd_mariadb_port" >/dev/null 2>&1; then
    "$root/scripts/mariadb.sh" start "$vd_mariadb_port"
    vd_mariadb_started=1
  fi
  trap stop_private_mariadb EXIT
}

stop_private_mariadb() {
  if [ "${vd_mariadb_started:-0}" = 1 ]; then
    "$root/scripts/mariadb.sh" stop "$vd_mariadb_port" || true
    vd_mariadb_started=0
  fi
}
