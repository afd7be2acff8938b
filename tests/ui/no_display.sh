#!/usr/bin/env bash
# Started without any graphical session, the program says so and exits with status 1, before
# Qt would abort with its message about the platform plugin.
set -u
bin=$1
failures=0
check() {
    local what=$1
    shift
    local err status
    err=$(timeout 20 env -i "$@" "$bin" 2>&1 >/dev/null)
    status=$?
    if [ "$status" -ne 1 ]; then
        echo "FAIL ($what): exit status $status, expected 1; it said: $err"
        failures=$((failures + 1))
    elif ! grep -q "needs a graphical session" <<<"$err"; then
        echo "FAIL ($what): the message does not say it needs a graphical session: $err"
        failures=$((failures + 1))
    elif ! grep -q "xvfb-run scripts/run" <<<"$err"; then
        echo "FAIL ($what): the message does not say how to try it without a display: $err"
        failures=$((failures + 1))
    else
        echo "ok ($what)"
    fi
}
check "empty environment"
check "X11 asked for, no DISPLAY" QT_QPA_PLATFORM=xcb
check "Wayland asked for, only DISPLAY of the pair is empty" QT_QPA_PLATFORM=wayland DISPLAY=
exit $((failures > 0))
