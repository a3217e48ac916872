#!/usr/bin/env bash
# Builds the Debian package from the build folder and checks it: its file
# list, control data and maintainer scripts, the systemd unit
# (systemd-analyze verify where present), and that the manual page's
# synopsis is the program's --help.
# usage: package_test.sh BUILD_DIR SOURCE_DIR HAS_DEVIMPORT(0|1)
set -euo pipefail
build=$1 source=$2 has_devimport=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# The synopsis of vadara_dezeva(8) and --help say the same.
"$build/vadara_dezeva" --help | sed -E 's/^(usage:)? +//' >"$work/help.txt"
sed -n '/^\.SH SYNOPSIS/,/^\.SH /p' "$source/packaging/vadara_dezeva.8" |
  grep -v '^\.' | sed -e 's/\\-/-/g' -e 's/\\f[BIRP]//g' >"$work/synopsis.txt"
diff -u "$work/synopsis.txt" "$work/help.txt" || fail "vadara_dezeva(8) synopsis differs from --help"

# A quick package: gzip rather than xz.
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" \
  -D CPACK_DEBIAN_COMPRESSION_TYPE=gzip >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; fail "cpack"; }
deb=$(ls "$work"/out/vadara-dezeva_1.6.3.822_*.deb)

dpkg-deb -c "$deb" | awk '{print $1, $2, $6}' >"$work/list.txt"
expect_entry() {  # mode owner path
  grep -qxF -e "$1 $2 $3" "$work/list.txt" || { cat "$work/list.txt"; fail "no entry '$1 $2 $3'"; }
}
expect_entry -rwxr-xr-x root/root ./usr/sbin/vadara_dezeva
expect_entry -rw-r--r-- root/root ./usr/lib/systemd/system/vadara_dezeva.service
expect_entry -rw-r--r-- root/root ./usr/share/man/man8/vadara_dezeva.8.gz
if [ "$has_devimport" = 1 ]; then
  expect_entry -rwxr-xr-x root/root ./usr/bin/devimport
  expect_entry -rw-r--r-- root/root ./usr/share/man/man1/devimport.1.gz
elif grep -q devimport "$work/list.txt"; then
  fail "devimport packaged although it is not built"
fi
# Nothing else but folders: no test programs, no build leftovers.
extra=$(grep -v '^d' "$work/list.txt" | grep -vE ' \./usr/(sbin/vadara_dezeva|bin/devimport|lib/systemd/system/vadara_dezeva\.service|share/man/man[18]/(vadara_dezeva\.8|devimport\.1)\.gz)$' || true)
[ -z "$extra" ] || fail "unexpected files: $extra"

control=$(dpkg-deb -f "$deb")
for field in "Package: vadara-dezeva" "Version: 1.6.3.822" "Architecture: $(dpkg --print-architecture)"; do
  grep -qxF "$field" <<<"$control" || fail "control lacks '$field'"
done
grep -E '^Depends:.*\badduser\b' <<<"$control" >/dev/null || fail "Depends lacks adduser"
grep -E '^Depends:.*\blibcurl4\b' <<<"$control" >/dev/null || fail "Depends lacks the libraries (shlibdeps)"
grep -E '^Depends:.*\blibmicrohttpd12\b' <<<"$control" >/dev/null || fail "Depends lacks the HTTP library of the metrics"

dpkg-deb -e "$deb" "$work/control"
for script in postinst prerm postrm; do
  [ -x "$work/control/$script" ] || fail "$script missing or not executable"
  sh -n "$work/control/$script" || fail "$script: syntax"
done
grep -q 'adduser --system' "$work/control/postinst" || fail "postinst creates no system user"
# The home's mode: the unit's and the maintainer script's agree.
grep -q 'install -d -o vadara_dezeva -g vadara_dezeva -m 0711 /var/lib/vadara_dezeva' \
  "$work/control/postinst" || fail "postinst does not make the home 0711"

# The unit, as installed: its man page found through the package's.
dpkg-deb -x "$deb" "$work/root"
unit="$work/root/usr/lib/systemd/system/vadara_dezeva.service"
man -l "$work/root/usr/share/man/man8/vadara_dezeva.8.gz" 2>&1 | grep -q "trap-delete" || fail "man page"
for line in Type=notify User=vadara_dezeva "ExecStart=/usr/sbin/vadara_dezeva --home /var/lib/vadara_dezeva" \
  "ExecReload=/usr/sbin/vadara_dezeva ctl --home /var/lib/vadara_dezeva reload" \
  Restart=on-failure StateDirectory=vadara_dezeva StateDirectoryMode=0711 \
  "AmbientCapabilities=CAP_NET_BIND_SERVICE CAP_NET_RAW" NoNewPrivileges=yes ProtectSystem=strict; do
  grep -qxF "$line" "$unit" || fail "unit lacks '$line'"
done
if command -v systemd-analyze >/dev/null; then
  # The executable is looked up on this machine: point the check at the
  # package's copy.
  mkdir -p "$work/verify"
  sed -E "s|^(Exec[A-Za-z]+)=/usr/sbin/|\1=$work/root/usr/sbin/|" "$unit" >"$work/verify/vadara_dezeva.service"
  MANPATH="$work/root/usr/share/man" systemd-analyze verify "$work/verify/vadara_dezeva.service" \
    >"$work/verify.log" 2>&1 || { cat "$work/verify.log"; fail "systemd-analyze verify"; }
  if [ -s "$work/verify.log" ]; then cat "$work/verify.log"; fail "systemd-analyze verify warned"; fi
  echo "systemd-analyze verify: clean"
else
  echo "systemd-analyze not present: unit checked by its lines only"
fi
echo "package: $(basename "$deb") checked"
