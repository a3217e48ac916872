#!/usr/bin/env bash
# A private MariaDB server for running and testing the service.
#
#   scripts/mariadb.sh start [PORT]   start it unless something answers on PORT
#   scripts/mariadb.sh stop [PORT]    stop it, if this script started it
#   scripts/mariadb.sh status [PORT]
#
# Data lives under var/mariadb-PORT of the project (created on first use,
# reused later). The server listens on 127.0.0.1 only; root has no password,
# as the service's default configuration expects. Only the server whose pid
# file this script wrote is ever stopped.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cmd=${1:-status}
port=${2:-${VD_MYSQL_PORT:-3308}}
base="$root/var/mariadb-$port"
data="$base/data"
sock="$base/mysqld.sock"
pidfile="$base/mysqld.pid"
log="$base/mysqld.log"

answers() {
  # A TCP connection attempt to loopback, without any client tools.
  (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null
}

ours_running() {
  [ -f "$pidfile" ] && kill -0 "$(cat "$pidfile")" 2>/dev/null
}

server_bin() {
  command -v mariadbd || command -v mysqld || echo /usr/sbin/mariadbd
}

start() {
  if answers; then
    echo "MariaDB: something already answers on 127.0.0.1:$port"
    return 0
  fi
  mkdir -p "$base"
  local fresh=0
  if [ ! -d "$data/mysql" ]; then
    fresh=1
    echo "MariaDB: creating data folder $data"
    mariadb-install-db --no-defaults --user="$(id -un)" --datadir="$data" \
      --auth-root-authentication-method=normal --skip-test-db >"$base/install.log" 2>&1 || {
      cat "$base/install.log" >&2
      exit 1
    }
  fi
  "$(server_bin)" --no-defaults --user="$(id -un)" --datadir="$data" --socket="$sock" \
    --pid-file="$pidfile" --port="$port" --bind-address=127.0.0.1 --skip-name-resolve \
    --character-set-server=utf8mb4 --collation-server=utf8mb4_general_ci \
    --innodb-buffer-pool-size=256M --innodb-flush-log-at-trx-commit=2 \
    --max-connections=200 --open-files-limit=4096 --log-error="$log" 2>>"$log" &
  local i
  for i in $(seq 1 120); do
    if answers && [ -S "$sock" ]; then break; fi
    if ! kill -0 $! 2>/dev/null; then
      echo "MariaDB failed to start; see $log" >&2
      tail -n 20 "$log" >&2 || true
      exit 1
    fi
    sleep 0.5
  done
  answers || { echo "MariaDB did not answer on port $port in time; see $log" >&2; exit 1; }
  if [ "$fresh" = 1 ]; then
    # Loopback TCP logins for root (name resolution is off, so 127.0.0.1
    # is not "localhost").
    mariadb --no-defaults --socket="$sock" -uroot <<'SQL'
CREATE USER IF NOT EXISTS 'root'@'127.0.0.1' IDENTIFIED BY '';
GRANT ALL PRIVILEGES ON *.* TO 'root'@'127.0.0.1' WITH GRANT OPTION;
CREATE USER IF NOT EXISTS 'root'@'::1' IDENTIFIED BY '';
GRANT ALL PRIVILEGES ON *.* TO 'root'@'::1' WITH GRANT OPTION;
FLUSH PRIVILEGES;
SQL
  fi
  echo "MariaDB: started on 127.0.0.1:$port (pid $(cat "$pidfile"))"
}

stop() {
  if ! ours_running; then
    echo "MariaDB: no server of ours on port $port"
    return 0
  fi
  local pid
  pid=$(cat "$pidfile")
  kill "$pid"
  local i
  for i in $(seq 1 120); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.5
  done
  if kill -0 "$pid" 2>/dev/null; then
    echo "MariaDB: pid $pid did not stop in time" >&2
    exit 1
  fi
  echo "MariaDB: stopped (pid $pid)"
}

case "$cmd" in
  start) start ;;
  stop) stop ;;
  status)
    if answers; then echo "MariaDB: answering on port $port"; else echo "MariaDB: nothing on port $port"; exit 1; fi ;;
  socket) echo "$sock" ;;
  *) echo "usage: $0 start|stop|status|socket [PORT]" >&2; exit 2 ;;
esac
