#!/usr/bin/env bash
# Runs a command as a client of a private Xvfb display (QT_QPA_PLATFORM=xcb) on a private
# session bus whose accessibility bus is up and says a screen reader is on, as a desktop does
# when one runs: Qt's bridge then makes QAccessible active and builds every event. (The
# offscreen platform has no bridge, so there QAccessible is never active.)
#   with_xvfb.sh <command> [arguments...]
# Exits with the command's status, or 77 (skipped) where any of them cannot be started.
set -u
launcher=/usr/libexec/at-spi-bus-launcher

if [ "${1:-}" != --inside ]; then
    for tool in Xvfb dbus-daemon dbus-send setsid "$launcher"; do
        command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
    done
    work=$(mktemp -d)
    inside=""
    cleanup() {
        # The buses start services of their own (the registry, dconf): all of them are in the
        # session of the inner run and end with it.
        if [ -n "$inside" ]; then
            kill -TERM -- "-$inside" 2>/dev/null
            for _ in $(seq 50); do
                pgrep -g "$inside" >/dev/null 2>&1 || break
                sleep 0.1
            done
            kill -KILL -- "-$inside" 2>/dev/null
        fi
        rm -rf "$work"
    }
    trap cleanup EXIT
    setsid "$0" --inside "$work" "$@" </dev/null &
    inside=$!
    wait "$inside"
    exit $?
fi

work=$2
shift 2
xvfb="" bus="" launched=""
# Xvfb and dbus-daemon pick free names themselves and write them once they accept clients.
mkdir -m 700 "$work/runtime"
export XDG_RUNTIME_DIR="$work/runtime"
Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x1024x24 3>"$work/display" >"$work/xvfb.log" 2>&1 &
dbus-daemon --session --nofork --address="unix:path=$work/bus" --print-address=4 \
    4>"$work/address" >"$work/bus.log" 2>&1 &
number="" address=""
for _ in $(seq 100); do
    number=$(tr -d '[:space:]' <"$work/display" 2>/dev/null)
    address=$(head -n 1 "$work/address" 2>/dev/null)
    [ -n "$number" ] && [ -n "$address" ] && break
    sleep 0.1
done
[ -n "$number" ] || { echo "SKIP: Xvfb did not start"; cat "$work/xvfb.log"; exit 77; }
[ -n "$address" ] || { echo "SKIP: the session bus did not start"; cat "$work/bus.log"; exit 77; }
export DISPLAY=":$number" DBUS_SESSION_BUS_ADDRESS="$address" QT_QPA_PLATFORM=xcb

"$launcher" --launch-immediately >"$work/launcher.log" 2>&1 &
enabled=false
for _ in $(seq 100); do
    if dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus \
        org.freedesktop.DBus.Properties.Set string:org.a11y.Status \
        string:ScreenReaderEnabled variant:boolean:true >/dev/null 2>&1; then
        enabled=true
        break
    fi
    sleep 0.1
done
$enabled || { echo "SKIP: the accessibility bus did not start"; cat "$work/launcher.log"; exit 77; }
"$@"
