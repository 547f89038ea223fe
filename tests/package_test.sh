#!/bin/sh
# package_test.sh BUILD OUT: installs the build into a scratch prefix and
# checks the installed tree, the manual pages and the desktop entry; then
# makes the Debian package, has lintian look at it, unpacks it into
# OUT/root and runs the unpacked program's banner.
set -eu
build=$1
out=$2
fail() { echo "$*" >&2; exit 1; }

rm -rf "$out"
mkdir -p "$out"
prefix=$out/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
for f in bin/flickview libexec/flickview-probe share/man/man1/flickview.1.gz \
         share/man/man1/flickview-probe.1.gz share/applications/flickview.desktop \
         share/doc/flickview/copyright share/doc/flickview/changelog.gz; do
  [ -f "$prefix/$f" ] || fail "not installed: $f"
done
for f in bin/flickview libexec/flickview-probe; do
  [ -x "$prefix/$f" ] || fail "$f is not executable"
done

for page in "$prefix"/share/man/man1/flickview.1.gz "$prefix"/share/man/man1/flickview-probe.1.gz; do
  warnings=$(gzip -dc "$page" | groff -man -ww -z 2>&1)
  [ -z "$warnings" ] || fail "manual page $page: $warnings"
  if command -v mandoc >/dev/null 2>&1; then
    mandoc -T lint "$page" || fail "manual page $page does not pass mandoc -T lint"
  fi
  rendered=$(MANWIDTH=80 man -l "$page" 2>&1 >/dev/null)
  [ -z "$rendered" ] || fail "man -l $page: $rendered"
done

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
if command -v lintian >/dev/null 2>&1; then
  # as root, lintian says so on standard error
  lintian --tag-display-limit 0 --fail-on error,warning "$deb" 2>/dev/null ||
    fail "lintian: $(lintian --tag-display-limit 0 "$deb" 2>/dev/null)"
fi
dpkg -x "$deb" "$out/root"
[ -x "$out/root/usr/libexec/flickview-probe" ] || fail "the package has no probe"
program=$out/root/usr/bin/flickview
status=0
banner=$("$program") || status=$?
[ "$status" -eq 1 ] || fail "banner exit status $status"
first=$(printf '%s\n' "$banner" | head -n 1)
[ "$first" = "Usage:  $program <file.mng>" ] || fail "banner starts: $first"
printf '%s\n' "$banner" | grep -q '^   Compiled with libmng ' || fail "banner: $banner"
echo "installed tree, manual page, desktop entry and package are in order"
