#!/usr/bin/env bash
# Both programs hold passwords in memory: each sets its own core-file size
# to 0 at start, so a crash leaves no image of memory on disk, whatever
# limit the shell gave it.
# Usage: no_core_test.sh Q7R4CTL Q7R4_CONFIG Q7R4_SIM
set -euo pipefail
ctl=$1 window=$2 sim=$3
work=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"' EXIT
ulimit -c unlimited 2>/dev/null || ulimit -c 1024

core_limit() {  # pid -> the soft and hard "Max core file size" of that process
  awk '/^Max core file size/ {print $5, $6}' "/proc/$1/limits"
}

wait_for() {  # pid -> waits until the process has its own limits (it runs)
  for _ in $(seq 100); do
    [[ -r /proc/$1/limits ]] && return 0
    sleep 0.05
  done
  return 1
}

check() {  # name pid
  local seen=""
  for _ in $(seq 100); do
    seen=$(core_limit "$2" 2>/dev/null || true)
    [[ $seen == "0 0" ]] && { echo "$1: core files off"; return 0; }
    sleep 0.05
  done
  echo "$1: core-file size is '$seen', not 0" >&2
  return 1
}

# q7r4ctl waits for a silent device long enough to be looked at.
"$sim" --silent --exit-with-parent >"$work/sim.out" 2>/dev/null &
pids+=($!)
for _ in $(seq 100); do [[ -s $work/sim.out ]] && break; sleep 0.05; done
port=$(head -n1 "$work/sim.out")
# A complete settings file, so that the command gets as far as the device.
printf '%s\r\n' \
  192.0.2.10 5000 technician demo-password internet 1234 255.0.0.0 255.0.0.0 \
  025100:10100 020910:10100 000000:10101 FFFFFF:10102 0012AB34CD56 \
  device.example.net 1.1.1.1 8.8.8.8 "" "" 01.06.09 0 >"$work/settings.ini"
"$ctl" read --port "$port" --settings "$work/settings.ini" >/dev/null 2>&1 &
ctlpid=$!
pids+=($ctlpid)
wait_for "$ctlpid"
check q7r4ctl "$ctlpid"

# The window runs until it is ended.
(cd "$work" && QT_QPA_PLATFORM=offscreen Q7R4_PORTS=/nonexistent exec "$window") >/dev/null 2>&1 &
winpid=$!
pids+=($winpid)
wait_for "$winpid"
check q7r4-config "$winpid"
