#!/bin/sh
# tests/symbols_test.sh BUILD_DIR: the programs' and libraries' global
# symbols are main, the widget's published functions and their units' own
# prefixes; everything else a file defines is static, in an anonymous
# namespace, or a callback in an extern "C" block made static.
set -eu
build=$1
status=0

# FILE PATTERN: every global symbol FILE defines matches PATTERN, an
# extended regular expression over the demangled name without arguments.
# Variables copied from shared libraries, and the toolchain's own names,
# are not the file's.
check() {
  file=$build/$1
  borrowed=$(nm -D --defined-only "$file" 2>/dev/null | awk '{print $3}' | sed 's/@.*//')
  nm -C --defined-only --extern-only "$file" | awk '$2 ~ /^[TDBR]$/' |
    sed 's/^[0-9a-f]* [TDBR] //; s/(.*//' | sort -u |
    while read -r name; do
      case $name in _*) continue ;; esac
      printf '%s\n' "$borrowed" | grep -qx -- "$name" && continue
      printf '%s\n' "$name" | grep -Eqx -- "$2" && continue
      echo "$1: $name"
    done
}

widget='flickpane_(get_type|new|load_mng_from_memory|load_mng_escorted)'
viewer="$widget|handoff_.*|playback_.*|onscreen_.*|timeout_at|escort_.*|worker_.*|ledger_.*|LedgerScope::.*|stream_(check|rule_name|signature)|confine_.*|untrusted_.*"
contract='probe_.*|pieces_.*|canvas_.*|input_.*'
probe='player_.*|guarded_.*|sandbox_.*'
found=$(
  check viewer/libflickpane.a "$widget"
  check viewer/libescort.a 'escort_.*'
  check viewer/libhandoff.a 'handoff_.*'
  check viewer/libplayback.a 'playback_.*|timeout_at'
  check viewer/libledger.a 'ledger_.*|LedgerScope::.*'
  check viewer/libworker.a 'worker_.*'
  check viewer/libonscreen.a 'onscreen_.*'
  check common/libstreamcheck.a 'stream_(check|rule_name|signature)'
  check viewer/libconfine_toolkit.a 'confine_.*'
  check common/libconfine.a 'confine_.*'
  check viewer/libuntrusted.a 'untrusted_.*'
  check common/libcommon.a "$contract"
  check probe/libplayer.a 'player_.*'
  check probe/libguarded.a 'guarded_.*'
  check mngwriter/libmngwriter.a 'mngw::.*'
  check tests/libtestsupport.a '(fixtures|hostile|runner|process|xwindow|xserver)::.*'
  check viewer/flickview "main|$viewer|$contract"
  check libexec/flickview-probe "main|$contract|$probe"
  check thumbnailer/flickview-thumbnailer "main|$contract|snapshot_.*|stream_(check|rule_name|signature)|confine_.*"
)
if [ -n "$found" ]; then
  echo "global symbols outside their units' prefixes:"
  echo "$found"
  status=1
fi
exit $status
