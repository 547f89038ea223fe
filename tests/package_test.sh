#!/bin/sh
# package_test.sh BUILD OUT: installs the build into a scratch prefix and
# checks the installed tree, the manual pages, the desktop entry and the
# thumbnailer's entry; then makes the Debian package, has lintian look at
# it, unpacks it into OUT/root and runs the unpacked program's banner, the
# unpacked thumbnailer and the unpacked exporter.
set -eu
build=$1
out=$2
fail() { echo "$*" >&2; exit 1; }

rm -rf "$out"
mkdir -p "$out"
prefix=$out/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
pages="flickview.1.gz flickview-probe.1.gz flickview-thumbnailer.1.gz flickview-export.1.gz"
for f in bin/flickview bin/flickview-thumbnailer bin/flickview-export libexec/flickview-probe \
         share/man/man1/flickview.1.gz share/man/man1/flickview-probe.1.gz \
         share/man/man1/flickview-thumbnailer.1.gz share/man/man1/flickview-export.1.gz share/applications/flickview.desktop \
         share/thumbnailers/flickview.thumbnailer \
         share/doc/flickview/copyright share/doc/flickview/changelog.gz; do
  [ -f "$prefix/$f" ] || fail "not installed: $f"
done
for f in bin/flickview bin/flickview-thumbnailer bin/flickview-export libexec/flickview-probe; do
  [ -x "$prefix/$f" ] || fail "$f is not executable"
done

for name in $pages; do
  page=$prefix/share/man/man1/$name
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

# ENTRY BIN: the thumbnailer's entry names the program in BIN, as installed.
check_thumbnailer_entry() {
  for line in '[Thumbnailer Entry]' "TryExec=$2/flickview-thumbnailer" \
              "Exec=$2/flickview-thumbnailer -s %s %u %o" 'MimeType=video/x-mng;image/x-jng;' \
              '[X-Tumbler Settings]' 'Priority=4'; do
    grep -qxF "$line" "$1" || fail "thumbnailer entry $1 lacks $line"
  done
  [ "$(grep -cv '^#\|^$' "$1")" -eq 6 ] || fail "thumbnailer entry $1: $(cat "$1")"
}
check_thumbnailer_entry "$prefix/share/thumbnailers/flickview.thumbnailer" "$prefix/bin"

(cd "$build" && cpack -G DEB -B "$out/deb" >/dev/null)
deb=$(ls "$out"/deb/flickview_*.deb)
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libgtk-3-0 libgdk-pixbuf-2.0-0 libmng1 libglib2.0-0 zlib1g libc6; do
  case "$depends" in *"$lib "*|*"$lib,"*|*"$lib") ;; *) fail "Depends lacks $lib: $depends" ;; esac
done
if command -v lintian >/dev/null 2>&1; then
  # as root, lintian says so on standard error
  lintian --tag-display-limit 0 --fail-on error,warning "$deb" 2>/dev/null ||
    fail "lintian: $(lintian --tag-display-limit 0 "$deb" 2>/dev/null)"
fi
dpkg -x "$deb" "$out/root"
[ -x "$out/root/usr/libexec/flickview-probe" ] || fail "the package has no probe"
[ -x "$out/root/usr/bin/flickview-thumbnailer" ] || fail "the package has no thumbnailer"
[ -f "$out/root/usr/share/man/man1/flickview-thumbnailer.1.gz" ] ||
  fail "the package has no manual page for the thumbnailer"
check_thumbnailer_entry "$out/root/usr/share/thumbnailers/flickview.thumbnailer" /usr/bin
"$out/root/usr/bin/flickview-thumbnailer" -s 64 "$build/demo.mng" "$out/demo.png" ||
  fail "the packaged thumbnailer drew no thumbnail of the demo"
case $(file -b "$out/demo.png") in
  "PNG image data, 64 x "*) ;;
  *) fail "the packaged thumbnailer wrote $(file -b "$out/demo.png")" ;;
esac
[ -x "$out/root/usr/bin/flickview-export" ] || fail "the package has no exporter"
[ -f "$out/root/usr/share/man/man1/flickview-export.1.gz" ] ||
  fail "the package has no manual page for the exporter"
"$out/root/usr/bin/flickview-export" "$build/demo.mng" "$out/demo-apng.png" ||
  fail "the packaged exporter wrote no APNG of the demo"
case $(file -b "$out/demo-apng.png") in
  "PNG image data, 240 x 160"*) ;;
  *) fail "the packaged exporter wrote $(file -b "$out/demo-apng.png")" ;;
esac
program=$out/root/usr/bin/flickview
status=0
banner=$("$program") || status=$?
[ "$status" -eq 1 ] || fail "banner exit status $status"
first=$(printf '%s\n' "$banner" | head -n 1)
[ "$first" = "Usage:  $program <file.mng>" ] || fail "banner starts: $first"
printf '%s\n' "$banner" | grep -q '^   Compiled with libmng ' || fail "banner: $banner"
echo "installed tree, manual pages, desktop and thumbnailer entries and package are in order"
