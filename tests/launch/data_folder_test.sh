#!/usr/bin/env bash
# Where q7r4-config keeps its files, by how it is started:
#   data-folder-xdg      --data-folder: $XDG_DATA_HOME/q7r4-config, made 0700
#   data-folder-home     --data-folder without XDG_DATA_HOME:
#                        ~/.local/share/q7r4-config
#   data-folder-kept     --data-folder with the folder there already: its
#                        settings are read, not replaced, and its mode is kept
#   working-folder       no option: the working folder, no data folder made
#   data-folder-blocked  the data folder's name is taken by a file: a clear
#                        error, and no settings written anywhere
#   version-headless     --version and --help answer without a display
#
#   data_folder_test.sh <q7r4-config> <case> <expected version>
#
# Each case runs the program in a throw-away HOME on the offscreen platform;
# the window writes "trovix1.ini" while it is built, so the file appearing
# shows which folder the program chose. The program is then stopped.
set -euo pipefail
program=$1
case_name=$2
version=$3

tmp=$(mktemp -d)
pid=
cleanup() {
  if [ -n "$pid" ]; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

mkdir -p "$tmp/home" "$tmp/work" "$tmp/run"
chmod 700 "$tmp/run"
export HOME=$tmp/home XDG_RUNTIME_DIR=$tmp/run XDG_CONFIG_HOME=$tmp/config
export QT_QPA_PLATFORM=offscreen Q7R4_PORTS=$tmp/no-such-port
unset XDG_DATA_HOME DISPLAY WAYLAND_DISPLAY

fail() {
  echo "FAIL ($case_name): $*"
  if [ -f "$tmp/stderr" ]; then
    echo "--- stderr of q7r4-config:"
    cat "$tmp/stderr"
  fi
  exit 1
}

# Starts the program in the working folder and waits until `file` exists or
# the stderr of the program holds `text` (then true), or 10 s pass (false).
start_and_wait() {
  local file=$1 text=$2
  shift 2
  (cd "$tmp/work" && exec "$program" "$@") >/dev/null 2>"$tmp/stderr" &
  pid=$!
  for _ in $(seq 200); do
    if [ -n "$file" ] && [ -s "$file" ]; then return 0; fi
    if [ -n "$text" ] && grep -qF "$text" "$tmp/stderr"; then return 0; fi
    if ! kill -0 "$pid" 2>/dev/null; then return 1; fi
    sleep 0.05
  done
  return 1
}

mode_of() { stat -c %a "$1"; }

case $case_name in
  data-folder-xdg)
    export XDG_DATA_HOME=$tmp/xdg
    folder=$XDG_DATA_HOME/q7r4-config
    start_and_wait "$folder/trovix1.ini" "" --data-folder || fail "no $folder/trovix1.ini"
    [ "$(mode_of "$folder")" = 700 ] || fail "$folder has mode $(mode_of "$folder"), not 700"
    [ ! -e "$tmp/work/trovix1.ini" ] || fail "settings written to the working folder too"
    [ ! -e "$HOME/.local/share/q7r4-config" ] || fail "the folder below HOME was made too"
    ;;
  data-folder-home)
    folder=$HOME/.local/share/q7r4-config
    start_and_wait "$folder/trovix1.ini" "" --data-folder || fail "no $folder/trovix1.ini"
    [ "$(mode_of "$folder")" = 700 ] || fail "$folder has mode $(mode_of "$folder"), not 700"
    [ ! -e "$tmp/work/trovix1.ini" ] || fail "settings written to the working folder too"
    ;;
  data-folder-kept)
    export XDG_DATA_HOME=$tmp/xdg
    folder=$XDG_DATA_HOME/q7r4-config
    mkdir -p "$folder"
    chmod 750 "$folder"
    # A complete settings file of the window's format, 20 lines.
    printf '%s\r\n' 192.0.2.77 5000 tech "" internet 1234 255.0.0.0 255.0.0.0 \
      025100:10100 020910:10100 000000:10101 FFFFFF:10102 0012AB34CD56 \
      device.example.net 1.1.1.1 8.8.8.8 "" "" 01.06.09 0 >"$folder/trovix1.ini"
    before=$(md5sum <"$folder/trovix1.ini")
    # An existing file is only read, so nothing appears to wait for: give
    # the window a second to be built.
    (cd "$tmp/work" && exec "$program" --data-folder) >/dev/null 2>"$tmp/stderr" &
    pid=$!
    sleep 1
    kill -0 "$pid" 2>/dev/null || fail "the program ended at start"
    ! grep -q '^q7r4-config:' "$tmp/stderr" || fail "the existing folder was refused"
    [ "$(md5sum <"$folder/trovix1.ini")" = "$before" ] || fail "the existing settings were replaced"
    [ "$(mode_of "$folder")" = 750 ] || fail "the mode of an existing folder was changed"
    [ ! -e "$tmp/work/trovix1.ini" ] || fail "settings written to the working folder"
    ;;
  working-folder)
    export XDG_DATA_HOME=$tmp/xdg
    start_and_wait "$tmp/work/trovix1.ini" "" || fail "no trovix1.ini in the working folder"
    [ ! -e "$XDG_DATA_HOME/q7r4-config" ] || fail "a data folder was made without --data-folder"
    ;;
  data-folder-blocked)
    export XDG_DATA_HOME=$tmp/xdg
    mkdir -p "$XDG_DATA_HOME"
    echo "not a folder" >"$XDG_DATA_HOME/q7r4-config"
    expected="q7r4-config: cannot work in the folder $XDG_DATA_HOME/q7r4-config: Not a directory"
    start_and_wait "" "$expected" --data-folder || fail "no error naming the folder on stderr"
    [ ! -e "$tmp/work/trovix1.ini" ] || fail "settings written to the working folder instead"
    [ "$(cat "$XDG_DATA_HOME/q7r4-config")" = "not a folder" ] || fail "the file in the way was changed"
    ;;
  version-headless)
    unset QT_QPA_PLATFORM
    out=$("$program" --version 2>"$tmp/stderr") || fail "--version failed without a display"
    [ "$out" = "q7r4-config $version" ] || fail "--version printed '$out'"
    out=$("$program" --help 2>"$tmp/stderr") || fail "--help failed without a display"
    grep -q -- '--data-folder' <<<"$out" || fail "--help does not name --data-folder"
    grep -q '^Usage: q7r4-config ' <<<"$out" || fail "--help has no usage line: $out"
    ;;
  *)
    echo "unknown case $case_name" >&2
    exit 2
    ;;
esac
echo "ok ($case_name)"
