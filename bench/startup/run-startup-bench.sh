#!/usr/bin/env bash
# Start-up figures of q7r4-config and q7r4-station (its start panel) under Xvfb, next to a bare Qt 6 Widgets
# window (q7r4-startup-floor) as the floor:
#   - time from exec to the window being shown (polled with xdotool),
#   - resident memory (VmRSS) once the program is idle.
# Several runs each, medians printed with the goals: start-up within 1.5x
# and resident memory within 1.3x of the floor.
#
#   bash bench/startup/run-startup-bench.sh [build-dir] [runs]
#
# The build directory must hold both programs (a normal build: `make build`).
# Each run starts in a fresh temporary working directory with its own HOME and
# no serial ports (Q7R4_PORTS empty), so nothing of the user's is touched.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-build}"
runs="${2:-7}"
case "$build" in /*) ;; *) build="$root/$build" ;; esac

app="$(find "$build" -name q7r4-config -type f -perm -u+x | head -n 1)"
station="$(find "$build" -name q7r4-station -type f -perm -u+x | head -n 1)"
floor="$(find "$build" -name q7r4-startup-floor -type f -perm -u+x | head -n 1)"
if [ -z "$app" ] || [ -z "$floor" ] || [ -z "$station" ]; then
  echo "q7r4-config, q7r4-station or q7r4-startup-floor not found under $build; build first (make build)" >&2
  exit 1
fi
for tool in Xvfb xdotool; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done

# A display of our own: Xvfb picks a free number and writes it to fd 3;
# -noreset keeps it from resetting (and refusing clients) whenever the last
# client leaves.
work="$(mktemp -d)"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3>"$work/display" >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 1 200); do [ -s "$work/display" ] && break; sleep 0.05; done
[ -s "$work/display" ] || { echo "Xvfb did not start:" >&2; cat "$work/xvfb.log" >&2; exit 1; }
display=":$(head -n 1 "$work/display")"
child=""
cleanup() {
  if [ -n "$child" ]; then kill "$child" 2>/dev/null || true; wait "$child" 2>/dev/null || true; fi
  kill "$xvfb_pid" 2>/dev/null || true
  wait "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
export DISPLAY="$display" QT_QPA_PLATFORM=xcb
for _ in $(seq 1 100); do xdotool getdisplaygeometry >/dev/null 2>&1 && break; sleep 0.05; done

now_ns() { date +%s%N; }

# measure <program> <window-name-regex>: prints "<ms to shown> <idle RSS kB>"
measure() {
  local program="$1" name="$2" run_dir
  kill -0 "$xvfb_pid" 2>/dev/null || { echo "Xvfb has gone; its log:" >&2; cat "$work/xvfb.log" >&2; exit 1; }
  run_dir="$(mktemp -d "$work/run.XXXXXX")"
  mkdir -p "$run_dir/home"
  local t0 t1
  t0="$(now_ns)"
  (cd "$run_dir" && HOME="$run_dir/home" XDG_CONFIG_HOME="$run_dir/home/.config" \
     Q7R4_PORTS="" DBUS_SESSION_BUS_ADDRESS="unix:path=$run_dir/no-bus" \
     exec "$program" >"$run_dir/out.log" 2>&1) &
  child=$!
  local shown=""
  for _ in $(seq 1 2000); do
    if xdotool search --onlyvisible --name "$name" >/dev/null 2>&1; then shown=1; break; fi
    kill -0 "$child" 2>/dev/null || break
    sleep 0.005
  done
  t1="$(now_ns)"
  if [ -z "$shown" ]; then
    echo "the window of $program did not show; its output:" >&2
    cat "$run_dir/out.log" >&2
    exit 1
  fi
  sleep 1.5  # let it settle into its event loop
  local rss
  rss="$(awk '/^VmRSS:/ {print $2}' "/proc/$child/status")"
  kill "$child"
  wait "$child" 2>/dev/null || true
  child=""
  echo "$(( (t1 - t0) / 1000000 )) $rss"
}

median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }

# One warm-up run each, so that both find the libraries in the page cache.
measure "$floor" "^Startup floor$" >/dev/null
measure "$app" "^V Q7R4" >/dev/null
measure "$station" "^Q7R4 Station" >/dev/null

floor_ms=(); floor_kb=(); app_ms=(); app_kb=(); st_ms=(); st_kb=()
for i in $(seq 1 "$runs"); do
  read -r ms kb < <(measure "$floor" "^Startup floor$"); floor_ms+=("$ms"); floor_kb+=("$kb")
  read -r ms kb < <(measure "$app" "^V Q7R4"); app_ms+=("$ms"); app_kb+=("$kb")
  read -r ms kb < <(measure "$station" "^Q7R4 Station"); st_ms+=("$ms"); st_kb+=("$kb")
  echo "run $i: floor ${floor_ms[-1]} ms ${floor_kb[-1]} kB, q7r4-config ${app_ms[-1]} ms ${app_kb[-1]} kB," \
    "q7r4-station ${st_ms[-1]} ms ${st_kb[-1]} kB"
done

fm="$(printf '%s\n' "${floor_ms[@]}" | median)"; fk="$(printf '%s\n' "${floor_kb[@]}" | median)"
am="$(printf '%s\n' "${app_ms[@]}" | median)"; ak="$(printf '%s\n' "${app_kb[@]}" | median)"
sm="$(printf '%s\n' "${st_ms[@]}" | median)"; sk="$(printf '%s\n' "${st_kb[@]}" | median)"
echo
echo "medians of $runs runs (exec to window shown; resident memory once idle)"
printf '%-22s %8s ms %10s kB\n' "floor (bare window)" "$fm" "$fk"
printf '%-22s %8s ms %10s kB\n' "q7r4-config" "$am" "$ak"
printf '%-22s %8s ms %10s kB\n' "q7r4-station" "$sm" "$sk"
awk -v am="$am" -v fm="$fm" -v ak="$ak" -v fk="$fk" -v sm="$sm" 'BEGIN {
  st = am / fm; rs = ak / fk; ss = sm / fm;
  printf "start-up  %.2fx the floor (goal 1.5x): %s\n", st, (st <= 1.5 ? "met" : "NOT met");
  printf "resident  %.2fx the floor (goal 1.3x): %s\n", rs, (rs <= 1.3 ? "met" : "NOT met");
  printf "station start-up  %.2fx the floor (goal 1.5x): %s\n", ss, (ss <= 1.5 ? "met" : "NOT met");
}'
