#!/usr/bin/env bash
# Runs a command on a set of processors that other work keeps busy: one
# busy loop pinned to each processor of the set, and the command pinned to
# the whole set.  For the benchmarks' figures "on a busy machine".
#   bench/with_busy_cpus.sh CPUS COMMAND [ARGS...]      (CPUS as for taskset, e.g. 4-7 or 0,2)
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: $0 CPUS COMMAND [ARGS...]" >&2; exit 2; }
cpus=$1
shift
loops=()
stop_loops() {
  for pid in "${loops[@]}"; do kill "$pid" 2>/dev/null || true; done
}
trap stop_loops EXIT
IFS=, read -ra parts <<<"$cpus"
for part in "${parts[@]}"; do
  first=${part%-*}
  last=${part#*-}
  for cpu in $(seq "$first" "$last"); do
    taskset -c "$cpu" bash -c 'while :; do :; done' &
    loops+=($!)
  done
done
taskset -c "$cpus" "$@"
