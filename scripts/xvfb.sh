# shellcheck shell=sh
# Sourced: start_xvfb starts a private X server, points DISPLAY at it and
# stops it when the calling script exits.
start_xvfb() {
  xvfb_dir=$(mktemp -d)
  mkfifo "$xvfb_dir/fd"
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$xvfb_dir/fd" >"$xvfb_dir/log" 2>&1 &
  xvfb_pid=$!
  read -r xvfb_number <"$xvfb_dir/fd" || { cat "$xvfb_dir/log" >&2; return 1; }
  export DISPLAY=":$xvfb_number"
  trap 'kill "$xvfb_pid" 2>/dev/null; wait "$xvfb_pid" 2>/dev/null; rm -rf "$xvfb_dir"' EXIT
}
