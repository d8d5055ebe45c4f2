#!/usr/bin/env bash
# Starts four simulated devices that are swapped after each Write (a new
# device 1.5 s later, as an operator would plug it) and the station window on
# them, with the demonstration plan of 20 rows in run-station/. Its report,
# the simulators' states and the settings file land there too. The
# simulators stop when the window closes.
#
#   scripts/run-station-with-sims.sh [station options...]
#
# BUILD names the build folder (default: build), RUN_DIR the working folder.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BUILD:-build}
case $build in /*) ;; *) build=$root/$build ;; esac
run_dir=${RUN_DIR:-$root/run-station}
case $run_dir in /*) ;; *) run_dir=$root/$run_dir ;; esac

sim=$build/tools/sim/q7r4-sim
station=$build/src/station/q7r4-station
for program in "$sim" "$station"; do
  if [ ! -x "$program" ]; then
    echo "run-station: $program is missing; build first (make run-station)" >&2
    exit 1
  fi
done

mkdir -p "$run_dir"
if [ ! -e "$run_dir/demo-plan.csv" ]; then
  cp "$root/run-station/demo-plan.csv" "$run_dir/demo-plan.csv"
fi
# Demonstration settings under the plan's rows; the password is a demo value.
if [ ! -e "$run_dir/trovix1.ini" ]; then
  printf '%s\r\n' \
    192.0.2.10 5000 technician demo-password internet 1234 255.0.0.0 255.0.0.0 \
    025100:10100 020910:10100 000000:10101 FFFFFF:10102 0012AB34CD56 \
    device.example.net 1.1.1.1 8.8.8.8 "" "" 01.06.09 0 >"$run_dir/trovix1.ini"
  chmod 600 "$run_dir/trovix1.ini"
fi

pids=()
outs=()
stop_sims() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -f "${outs[@]}"
}
trap stop_sims EXIT
trap 'exit 130' INT TERM

ptys=()
for n in 1 2 3 4; do
  out=$(mktemp "${TMPDIR:-/tmp}/q7r4-sim.XXXXXX")
  outs+=("$out")
  # Each socket's fresh devices get serial numbers of their own range.
  "$sim" --swap-after 1 --swap-gap 1500 --ser $((n * 100)) \
    --state "$run_dir/sim-$n.json" >"$out" &
  pids+=($!)
  pty=
  for _ in $(seq 100); do
    pty=$(head -n 1 "$out")
    [ -n "$pty" ] && break
    if ! kill -0 "${pids[-1]}" 2>/dev/null; then
      echo "run-station: simulator $n did not start" >&2
      exit 1
    fi
    sleep 0.05
  done
  if [ -z "$pty" ]; then
    echo "run-station: simulator $n did not report its terminal" >&2
    exit 1
  fi
  ptys+=("$pty")
done

ports=$(IFS=:; echo "${ptys[*]}")
echo "Simulated devices on ${ptys[*]}; working folder $run_dir"
cd "$run_dir"
Q7R4_PORTS=$ports "$station" demo-plan.csv --ports COM1,COM2,COM3,COM4 "$@"
