#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for SECONDS (default 60) on a copy
# of its seed corpus. Exits non-zero when a target crashes or finds a fault;
# the reproducer is left in build/fuzz/findings/.
set -euo pipefail

seconds=${1:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target snmp_decode_fuzz usm_verify_fuzz vendor_pass_fuzz tftp_packet_fuzz command_request_fuzz -j2

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

for target in snmp_decode usm_verify vendor_pass tftp_packet command_request; do
  work="$root/build/fuzz/corpus/$target"
  findings="$root/build/fuzz/findings/$target"
  mkdir -p "$work" "$findings"
  echo "fuzzing $target for $seconds s"
  # New inputs go to the work folder; the seeds in fuzz/corpus stay as they are.
  "$root/build/fuzz/fuzz/${target}_fuzz" \
    -max_total_time="$seconds" -max_len=4096 -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$findings/" "$work" "$root/fuzz/corpus/$target"
done
