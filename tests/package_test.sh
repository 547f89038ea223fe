#!/bin/sh
# package_test.sh BUILD OUT: installs the build into a scratch prefix and
# checks the installed tree, the manual page and the desktop entry; then
# makes the Debian package, unpacks it into OUT/root and runs the unpacked
# program's banner.
set -eu
build=$1
out=$2
fail() { echo "$*" >&2; exit 1; }

rm -rf "$out"
mkdir -p "$out"
prefix=$out/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
for f in bin/flickview share/man/man1/flickview.1 share/applications/flickview.desktop; do
  [ -f "$prefix/$f" ] || fail "not installed: $f"
done
[ -x "$prefix/bin/flickview" ] || fail "bin/flickview is not executable"

page=$prefix/share/man/man1/flickview.1
warnings=$(groff -man -ww -z "$page" 2>&1)
[ -z "$warnings" ] || fail "manual page: $warnings"
if command -v mandoc >/dev/null 2>&1; then
  mandoc -T lint "$page" || fail "manual page does not pass mandoc -T lint"
fi
rendered=$(MANWIDTH=80 man -l "$page" 2>&1 >/dev/null)
[ -z "$rendered" ] || fail "man -l: $rendered"

entry=$prefix/share/applications/flickview.desktop
desktop-file-validate "$entry" || fail "desktop entry does not validate"
for line in 'MimeType=video/x-mng;' 'Exec=flickview %f' 'Terminal=false' 'NoDisplay=true'; do
  grep -qxF "$line" "$entry" || fail "desktop entry lacks $line"
done

(cd "$build" && cpack -G DEB -B "$out/deb" >/dev/null)
deb=$(ls "$out"/deb/flickview_*.deb)
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libgtk2.0-0 libmng1 libglib2.0-0 zlib1g libc6; do
  case "$depends" in *"$lib "*|*"$lib,"*|*"$lib") ;; *) fail "Depends lacks $lib: $depends" ;; esac
done
dpkg -x "$deb" "$out/root"
program=$out/root/usr/bin/flickview
status=0
banner=$("$program") || status=$?
[ "$status" -eq 1 ] || fail "banner exit status $status"
first=$(printf '%s\n' "$banner" | head -n 1)
[ "$first" = "Usage:  $program <file.mng>" ] || fail "banner starts: $first"
printf '%s\n' "$banner" | grep -q '^   Compiled with libmng ' || fail "banner: $banner"
echo "installed tree, manual page, desktop entry and package are in order"
