#!/usr/bin/env bash
# Starts the simulated device on a pseudo-terminal and the window against it,
# in a working folder of its own (run/) where "trovix1.ini" and "rrr.txt"
# land. The simulator stops when the window closes.
#
#   scripts/run-with-sim.sh [simulator options...]    e.g. --bad-crc, --silent
#
# BUILD names the build folder (default: build), RUN_DIR the working folder.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BUILD:-build}
case $build in /*) ;; *) build=$root/$build ;; esac
run_dir=${RUN_DIR:-$root/run}
case $run_dir in /*) ;; *) run_dir=$root/$run_dir ;; esac

sim=$build/tools/sim/q7r4-sim
app=$build/src/app/q7r4-config
for program in "$sim" "$app"; do
  if [ ! -x "$program" ]; then
    echo "run-with-sim: $program is missing; build first (make build)" >&2
    exit 1
  fi
done

mkdir -p "$run_dir"

# A first start gets demonstration settings, so that Read and Write work at
# once. The password is a demo value in plain text; the first Read or Write
# stores it protected like any other.
if [ ! -e "$run_dir/trovix1.ini" ]; then
  printf '%s\r\n' \
    192.0.2.10 5000 technician demo-password internet 1234 255.0.0.0 255.0.0.0 \
    025100:10100 020910:10100 000000:10101 FFFFFF:10102 0012AB34CD56 \
    device.example.net 1.1.1.1 8.8.8.8 "" "" 01.06.09 0 >"$run_dir/trovix1.ini"
  chmod 600 "$run_dir/trovix1.ini"
fi
sim_out=$(mktemp "${TMPDIR:-/tmp}/q7r4-sim.XXXXXX")

# The simulator keeps what each Write stores in run/sim-state.json.
"$sim" --state "$run_dir/sim-state.json" "$@" >"$sim_out" &
sim_pid=$!
stop_sim() {
  kill "$sim_pid" 2>/dev/null || true
  wait "$sim_pid" 2>/dev/null || true
  rm -f "$sim_out"
}
trap stop_sim EXIT
trap 'exit 130' INT TERM

# The simulator prints its terminal's path on its first line.
pty=
for _ in $(seq 100); do
  pty=$(head -n 1 "$sim_out")
  [ -n "$pty" ] && break
  if ! kill -0 "$sim_pid" 2>/dev/null; then
    echo "run-with-sim: the simulator did not start" >&2
    exit 1
  fi
  sleep 0.05
done
if [ -z "$pty" ]; then
  echo "run-with-sim: the simulator did not report its terminal" >&2
  exit 1
fi

echo "Simulated device on $pty; working folder $run_dir"
cd "$run_dir"
Q7R4_PORTS=$pty "$app"
