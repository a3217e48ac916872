#!/usr/bin/env bash
# A three-node MariaDB Galera cluster on this machine, for tests and
# benchmarks of running against several database hosts.
#
#   scripts/galera.sh start [BASE]         start every node not running yet
#   scripts/galera.sh stop [BASE]          stop the nodes this script started
#   scripts/galera.sh status [BASE]        state of each node (exit 1 unless all Synced)
#   scripts/galera.sh kill N [BASE]        SIGKILL node N (1-3)
#   scripts/galera.sh start-node N [BASE]  start node N again; it rejoins the others
#
# BASE (or the environment's VD_GALERA_PORT; default 3331) is the MySQL port
# of node 1; node N listens on BASE+N-1 on 127.0.0.1. Its Galera ports follow
# from that port P: group communication 4567+10*(P-3306), incremental state
# transfer one above, full state transfer (rsync) two above; for the default
# nodes 4817-4819, 4827-4829 and 4837-4839, all on 127.0.0.1. Node N keeps
# its data, socket, pid file and log under var/galera-P of the project and
# runs as the `mysql` user. Root logs in without password over loopback TCP,
# as with scripts/mariadb.sh. Needs root and the Debian packages galera-4 and
# rsync (`scripts/deps.sh`). Only nodes whose pid file this script
# wrote are ever signalled.
#
# `start` bootstraps the cluster from the node that may do so safely (the one
# stopped last: node 1 after `stop`) unless a node of ours runs already; the
# others join it one at a time and take its state (the missing writes, or
# all of it by rsync). Every start waits until the node reports itself
# Synced.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
provider=/usr/lib/galera/libgalera_smm.so
nodes=(1 2 3)

usage() {
  echo "usage: $0 start|stop|status [BASE] | kill N [BASE] | start-node N [BASE]" >&2
  exit 2
}

cmd=${1:-status}
node_arg=""
case "$cmd" in
  kill | start-node)
    node_arg=${2:-}
    [[ "$node_arg" =~ ^[123]$ ]] || usage
    base_port=${3:-${VD_GALERA_PORT:-3331}}
    ;;
  start | stop | status) base_port=${2:-${VD_GALERA_PORT:-3331}} ;;
  *) usage ;;
esac
if ! [[ "$base_port" =~ ^[0-9]+$ ]] || ((base_port < 3306 || base_port + 2 > 9400)); then
  echo "Galera: the base port must be a number from 3306 to 9398" >&2
  exit 2
fi

port_of() { echo $((base_port + $1 - 1)); }
gcomm_port_of() { echo $((4567 + 10 * ($(port_of "$1") - 3306))); }
dir_of() { echo "$root/var/galera-$(port_of "$1")"; }
pidfile_of() { echo "$(dir_of "$1")/mysqld.pid"; }
sock_of() { echo "$(dir_of "$1")/mysqld.sock"; }
log_of() { echo "$(dir_of "$1")/mysqld.log"; }
grastate_of() { echo "$(dir_of "$1")/data/grastate.dat"; }

running() {
  local pidfile
  pidfile=$(pidfile_of "$1")
  [ -f "$pidfile" ] && kill -0 "$(cat "$pidfile")" 2>/dev/null
}

answers() {
  # A TCP connection attempt to loopback, without any client tools.
  (exec 3<>"/dev/tcp/127.0.0.1/$(port_of "$1")") 2>/dev/null
}

sql() {
  # One statement as root over node $1's socket; the output without headers.
  mariadb --no-defaults --socket="$(sock_of "$1")" -uroot -N -B -e "$2"
}

wsrep_status() {
  sql "$1" "SHOW GLOBAL STATUS LIKE '$2'" 2>/dev/null | cut -f2
}

server_bin() {
  command -v mariadbd || command -v mysqld || echo /usr/sbin/mariadbd
}

now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }

need_root_and_packages() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "Galera: run as root (the nodes run as the mysql user)" >&2
    exit 1
  fi
  if [ ! -e "$provider" ] || ! command -v rsync >/dev/null; then
    echo "Galera: needs the packages galera-4 and rsync (scripts/deps.sh)" >&2
    exit 1
  fi
}

# Starts node $1 and waits until it is Synced. With "new" it starts a new
# cluster (the first node); otherwise it joins the running nodes.
start_node() {
  local n=$1 mode=${2:-join}
  local dir port gport data sock pidfile log started i state
  dir=$(dir_of "$n")
  port=$(port_of "$n")
  gport=$(gcomm_port_of "$n")
  data="$dir/data"
  sock=$(sock_of "$n")
  pidfile=$(pidfile_of "$n")
  log=$(log_of "$n")
  if running "$n"; then
    echo "Galera: node $n already runs (pid $(cat "$pidfile"))"
    return 0
  fi
  if answers "$n"; then
    echo "Galera: something else answers on 127.0.0.1:$port" >&2
    exit 1
  fi
  started=$(now)
  mkdir -p "$data"
  local fresh=0
  if [ "$mode" = new ] && [ ! -d "$data/mysql" ]; then
    fresh=1
    echo "Galera: creating data folder $data"
    mariadb-install-db --no-defaults --user=mysql --datadir="$data" \
      --auth-root-authentication-method=normal --skip-test-db >"$dir/install.log" 2>&1 || {
      cat "$dir/install.log" >&2
      exit 1
    }
  fi
  # A joiner without data takes the whole state from a donor.
  chown -R mysql:mysql "$dir"
  local address=""
  for i in "${nodes[@]}"; do address+="${address:+,}127.0.0.1:$(gcomm_port_of "$i")"; done
  local extra=()
  [ "$mode" = new ] && extra+=(--wsrep-new-cluster)
  rm -f "$pidfile"
  "$(server_bin)" --no-defaults --user=mysql --datadir="$data" --socket="$sock" \
    --pid-file="$pidfile" --port="$port" --bind-address=127.0.0.1 --skip-name-resolve \
    --character-set-server=utf8mb4 --collation-server=utf8mb4_general_ci \
    --innodb-buffer-pool-size=128M --innodb-flush-log-at-trx-commit=2 \
    --max-connections=200 --open-files-limit=4096 --log-error="$log" \
    --default-storage-engine=InnoDB --binlog-format=ROW --innodb-autoinc-lock-mode=2 \
    --wsrep-on=ON --wsrep-provider="$provider" --wsrep-cluster-name="vd_galera_$base_port" \
    --wsrep-cluster-address="gcomm://$address" --wsrep-node-name="node$n" \
    --wsrep-node-address="127.0.0.1:$gport" --wsrep-node-incoming-address="127.0.0.1:$port" \
    --wsrep-sst-method=rsync --wsrep-sst-receive-address="127.0.0.1:$((gport + 2))" \
    --wsrep-provider-options="gmcast.listen_addr=tcp://127.0.0.1:$gport;ist.recv_addr=127.0.0.1:$((gport + 1));gcache.size=128M" \
    "${extra[@]}" </dev/null >>"$log" 2>&1 &
  local server=$!
  # Bounded: a full state transfer on shared cores may take a while.
  state=""
  for i in $(seq 1 600); do
    if ! kill -0 "$server" 2>/dev/null; then
      echo "Galera: node $n failed to start; see $log" >&2
      tail -n 30 "$log" >&2 || true
      exit 1
    fi
    if [ -S "$sock" ]; then
      state=$(wsrep_status "$n" wsrep_local_state_comment || true)
      [ "$state" = Synced ] && break
    fi
    sleep 0.5
  done
  if [ "$state" != Synced ]; then
    echo "Galera: node $n did not reach Synced in time (state: ${state:-none}); see $log" >&2
    exit 1
  fi
  if [ "$fresh" = 1 ]; then
    # Loopback TCP logins for root (name resolution is off, so 127.0.0.1
    # is not "localhost"); replicated to the nodes that join.
    sql "$n" "CREATE USER IF NOT EXISTS 'root'@'127.0.0.1' IDENTIFIED BY '';
GRANT ALL PRIVILEGES ON *.* TO 'root'@'127.0.0.1' WITH GRANT OPTION;
CREATE USER IF NOT EXISTS 'root'@'::1' IDENTIFIED BY '';
GRANT ALL PRIVILEGES ON *.* TO 'root'@'::1' WITH GRANT OPTION;
FLUSH PRIVILEGES;"
  fi
  echo "Galera: node $n Synced on 127.0.0.1:$port (pid $(cat "$pidfile"), $(since "$started") s," \
    "cluster size $(wsrep_status "$n" wsrep_cluster_size))"
}

# The node to start a new cluster from: the first whose saved state says it
# may bootstrap safely (the node stopped last); when none does (every node
# was killed or lost its quorum), the one with the highest saved position,
# marked safe; node 1 when no node has a position.
bootstrap_node() {
  local n seqno best=1 best_seqno=-1
  for n in "${nodes[@]}"; do
    if grep -qs '^safe_to_bootstrap: *1' "$(grastate_of "$n")"; then
      echo "$n"
      return
    fi
    seqno=$(sed -n 's/^seqno: *//p' "$(grastate_of "$n")" 2>/dev/null || true)
    if [[ "$seqno" =~ ^[0-9]+$ ]] && ((seqno > best_seqno)); then
      best=$n
      best_seqno=$seqno
    fi
  done
  if [ -f "$(grastate_of "$best")" ]; then
    echo "Galera: no node may bootstrap safely; bootstrapping from node $best (position $best_seqno)" >&2
    sed -i 's/^safe_to_bootstrap: *0/safe_to_bootstrap: 1/' "$(grastate_of "$best")"
  fi
  echo "$best"
}

start() {
  need_root_and_packages
  local started n first="" any=0
  started=$(now)
  for n in "${nodes[@]}"; do running "$n" && any=1; done
  if [ "$any" = 0 ]; then
    first=$(bootstrap_node)
    start_node "$first" new
  fi
  for n in "${nodes[@]}"; do
    [ "$n" = "$first" ] || start_node "$n" join
  done
  echo "Galera: cluster up in $(since "$started") s"
}

start_one() {
  need_root_and_packages
  local n=$1 other any=0
  for other in "${nodes[@]}"; do
    [ "$other" != "$n" ] && running "$other" && any=1
  done
  if [ "$any" = 0 ]; then
    echo "Galera: no other node runs to join; use start" >&2
    exit 1
  fi
  start_node "$n" join
}

# Sends signal $2 to node $1 by its pid file and waits, at most $3 seconds,
# until the process is gone. "stopped" or "killed" comes next in its line.
signal_node() {
  local n=$1 signal=$2 seconds=$3 pid i
  if ! running "$n"; then
    # Nothing to stop is no failure; nothing to kill is.
    if [ "$signal" = TERM ]; then
      echo "Galera: no node $n of ours on port $(port_of "$n")"
      return 0
    fi
    echo "Galera: no node $n of ours on port $(port_of "$n")" >&2
    exit 1
  fi
  pid=$(cat "$(pidfile_of "$n")")
  kill -"$signal" "$pid"
  for i in $(seq 1 $((seconds * 10))); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    echo "Galera: node $n (pid $pid) still runs after SIG$signal" >&2
    exit 1
  fi
  # The pid is free for reuse now: the file must not point at it any more.
  rm -f "$(pidfile_of "$n")"
  echo "Galera: node $n $([ "$signal" = TERM ] && echo stopped || echo killed) (pid $pid)"
}

status() {
  local n all=0 state
  for n in "${nodes[@]}"; do
    if running "$n"; then
      state=$(wsrep_status "$n" wsrep_local_state_comment || true)
      echo "node $n: 127.0.0.1:$(port_of "$n") pid $(cat "$(pidfile_of "$n")") state ${state:-unknown}" \
        "cluster size $(wsrep_status "$n" wsrep_cluster_size || true)"
      [ "$state" = Synced ] || all=1
    else
      echo "node $n: 127.0.0.1:$(port_of "$n") not running"
      all=1
    fi
  done
  return "$all"
}

case "$cmd" in
  start) start ;;
  stop)
    # Node 1 last: it may then bootstrap the next start.
    for n in 3 2 1; do signal_node "$n" TERM 120; done ;;
  status) status ;;
  kill) signal_node "$node_arg" KILL 10 ;;
  start-node) start_one "$node_arg" ;;
esac
