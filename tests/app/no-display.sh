#!/usr/bin/env bash
# velk-update where no window can open: one line that names the terminal
# program, and exit status 69 (not Qt's abort).
#   no-display.sh PROGRAM
set -u
program=$1
failed=0

expect_refusal() {  # label, env arguments...
  local label=$1 output status
  shift
  output=$(env "$@" "$program" 2>&1 < /dev/null)
  status=$?
  if [[ $status -ne 69 || $(grep -c . <<< "$output") -ne 1 || $output != *velk-update-cli* ]]; then
    echo "FAIL $label: exit $status, output:" >&2
    echo "$output" >&2
    failed=1
  else
    echo "ok $label: $output"
  fi
}

expect_refusal "no display" -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM
# A display that names no X server: the first free number from :4000 on.
number=4000
while [[ -e /tmp/.X11-unix/X$number || -e /tmp/.X$number-lock ]]; do number=$((number + 1)); done
expect_refusal "display :$number unreachable" -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM DISPLAY=":$number"
exit $failed
