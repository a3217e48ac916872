#!/usr/bin/env bash
# Sets up and runs every test: installs the packages, builds with
# AddressSanitizer and UndefinedBehaviorSanitizer, starts the private MariaDB
# server on a port of its own, runs CTest, runs the tests that start threads
# again under ThreadSanitizer, and stops the server it started.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
"$root/scripts/deps.sh"
"$root/scripts/check-layers.sh"

export VD_TEST_MYSQL_HOST=127.0.0.1
export VD_TEST_MYSQL_PORT=${VD_TEST_MYSQL_PORT:-3319}

cmake --preset debug >/dev/null
cmake --build --preset debug
# ThreadSanitizer: only the tests that start threads (label "threads").
cmake --preset tsan >/dev/null
cmake --build --preset tsan --target vd_threads_tests

# shellcheck source=scripts/private-mariadb.sh
. "$root/scripts/private-mariadb.sh"
use_private_mariadb "$VD_TEST_MYSQL_PORT"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# The decoders that see network bytes are fuzzed first (output in
# build/fuzz/fuzz.log), so that CTest's summary closes the run.
if [ "${VD_SKIP_FUZZ:-0}" != 1 ]; then
  mkdir -p "$root/build/fuzz"
  if "$root/scripts/fuzz.sh" "${VD_FUZZ_SECONDS:-60}" >"$root/build/fuzz/fuzz.log" 2>&1; then
    grep -E "^(fuzzing|Done [0-9]+ runs)" "$root/build/fuzz/fuzz.log" || true
  else
    tail -n 60 "$root/build/fuzz/fuzz.log"
    echo "fuzzing found a fault; see build/fuzz/fuzz.log and build/fuzz/findings/" >&2
    exit 1
  fi
fi

ctest --preset debug -j2 "$@"
# The failover test's figures (it passed, so CTest kept its output to the log).
grep -h "^failover:" "$root/build/debug/Testing/Temporary/LastTest.log" 2>/dev/null || true
echo "ThreadSanitizer: the tests that start threads"
TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1} \
  ctest --preset tsan -L threads -j2 "$@"
