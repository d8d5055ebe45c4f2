#!/usr/bin/env bash
# Builds the Debian package from a built tree and checks it as a distribution
# would:
#   - lintian on the .deb: any error or warning fails (no warning is waived;
#     informational tags are printed but accepted);
#   - the two desktop entries as shipped (the configuration window and the
#     station window), with desktop-file-validate; the configuration window
#     starts in its data folder;
#   - the AppStream metadata as shipped, with appstreamcli validate --no-net
#     --pedantic on the file and validate-tree on the installed tree (desktop
#     entry and icon found under the one desktop id); any issue reported fails;
#   - every program in usr/bin has its compressed manual page.
#
#   scripts/check-package.sh [build-dir]      (default: build)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-build}
case $build in /*) ;; *) build=$root/$build ;; esac
if [ ! -f "$build/CPackConfig.cmake" ]; then
  echo "check-package: $build is not a configured build folder (make build)" >&2
  exit 1
fi

out=$build/package
rm -rf "$out"
mkdir -p "$out"
echo "== building the Debian package"
if ! cpack --config "$build/CPackConfig.cmake" -G DEB -B "$out" >"$out/cpack.log" 2>&1; then
  cat "$out/cpack.log"
  exit 1
fi
debs=("$out"/*.deb)
if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then
  echo "check-package: expected one .deb in $out, found: ${debs[*]}" >&2
  exit 1
fi
deb=${debs[0]}
echo "   $deb"

failed=0
fail() {
  echo "FAILED: $*"
  failed=1
}

echo "== lintian"
# lintian warns about running as root; the check itself is the same.
if ! lintian --display-info --fail-on error,warning "$deb" 2> >(grep -v 'root privileges' >&2); then
  fail "lintian reports errors or warnings"
fi

tree=$out/root
dpkg-deb -x "$deb" "$tree"

echo "== desktop entry"
mapfile -t desktops < <(find "$tree/usr/share/applications" -name '*.desktop' 2>/dev/null)
[ ${#desktops[@]} -eq 2 ] || fail "expected two desktop entries, found ${#desktops[@]}"
for d in "${desktops[@]}"; do
  echo "   ${d#"$tree"}"
  desktop-file-validate "$d" || fail "desktop-file-validate ${d##*/}"
  icon=$(sed -n 's/^Icon=//p' "$d")
  [ "$icon" = "$(basename "$d" .desktop)" ] || fail "${d##*/} names the icon $icon, not its own id"
  [ -f "$tree/usr/share/icons/hicolor/scalable/apps/$icon.svg" ] || fail "no icon $icon.svg"
  case ${d##*/} in
    *.station.desktop)
      grep -qx 'Exec=q7r4-station' "$d" || fail "${d##*/} does not start q7r4-station" ;;
    *)
      # Started from the menu, the program keeps its files in a folder of its own.
      grep -qx 'Exec=q7r4-config --data-folder' "$d" ||
        fail "${d##*/} does not start q7r4-config --data-folder" ;;
  esac
done

echo "== AppStream metadata"
mapfile -t metainfos < <(find "$tree/usr/share/metainfo" -name '*.metainfo.xml' 2>/dev/null)
[ ${#metainfos[@]} -eq 1 ] || fail "expected one metainfo file, found ${#metainfos[@]}"
for m in "${metainfos[@]}"; do
  echo "   ${m#"$tree"}"
  report=$(appstreamcli validate --no-net --pedantic --no-color "$m" 2>&1) || true
  if grep -qE '^[EWIP]: ' <<<"$report" || ! grep -q 'successful' <<<"$report"; then
    echo "$report"
    fail "appstreamcli validate ${m##*/}"
  fi
done
report=$(appstreamcli validate-tree --no-net --pedantic --no-color "$tree" 2>&1) || true
if grep -qE '^[EWIP]: ' <<<"$report" || ! grep -q 'successful' <<<"$report"; then
  echo "$report"
  fail "appstreamcli validate-tree"
fi

echo "== manual pages"
for program in "$tree"/usr/bin/*; do
  name=${program##*/}
  page=$tree/usr/share/man/man1/$name.1.gz
  if [ ! -f "$page" ]; then
    fail "no manual page for $name"
  elif ! man --warnings -l "$page" >/dev/null 2>"$out/man-$name.log" || [ -s "$out/man-$name.log" ]; then
    cat "$out/man-$name.log"
    fail "the manual page of $name does not format cleanly"
  else
    echo "   $name(1)"
  fi
done

if [ $failed -ne 0 ]; then
  echo "the package check failed"
  exit 1
fi
echo "the package passes lintian, desktop-file-validate and appstreamcli"
