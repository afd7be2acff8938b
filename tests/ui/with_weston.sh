#!/usr/bin/env bash
# Runs a command as a client of a private headless Weston, the way a Wayland desktop runs the
# program: QT_QPA_PLATFORM=wayland, WAYLAND_DISPLAY naming the compositor's socket in a runtime
# folder of its own, DISPLAY unset so that nothing can fall back to X11.
#   with_weston.sh <Qt platform plugin folder> <command> [arguments...]
# Exits with the command's status, or 77 (skipped) where no compositor can be started.
set -u
plugins=$1
shift

command -v weston >/dev/null || { echo "SKIP: weston is not installed (scripts/install-deps installs it)"; exit 77; }
if ! compgen -G "$plugins/libqwayland-*.so" >/dev/null; then
    echo "SKIP: Qt's Wayland platform plugin is not installed in $plugins (package qt6-wayland)"
    exit 77
fi

runtime=$(mktemp -d)
chmod 700 "$runtime"
socket=wayland-drelmon-test
weston_pid=""
cleanup() {
    if [ -n "$weston_pid" ]; then
        # Weston starts helper clients of its own (the shell's panel, the on-screen keyboard) in
        # its session: end them with it.
        kill -TERM -- "-$weston_pid" 2>/dev/null
        for _ in $(seq 50); do
            kill -0 "$weston_pid" 2>/dev/null || break
            sleep 0.1
        done
        kill -KILL -- "-$weston_pid" 2>/dev/null
        wait "$weston_pid" 2>/dev/null
    fi
    rm -rf "$runtime"
}
trap cleanup EXIT

# A session of its own, so that the compositor and its helpers can be ended as one group.
env -u DISPLAY -u WAYLAND_DISPLAY XDG_RUNTIME_DIR="$runtime" \
    setsid weston --backend=headless-backend.so --socket="$socket" --idle-time=0 --no-config \
    --width=1280 --height=1024 --log="$runtime/weston.log" </dev/null >"$runtime/weston.out" 2>&1 &
weston_pid=$!

# The socket is there once the compositor is set up; clients that connect before its event
# loop runs are served when it does.
started=false
for _ in $(seq 100); do
    if [ -S "$runtime/$socket" ]; then
        started=true
        break
    fi
    kill -0 "$weston_pid" 2>/dev/null || break
    sleep 0.1
done
if ! $started; then
    echo "SKIP: no headless Weston could be started; what it said:"
    cat "$runtime/weston.out" "$runtime/weston.log" 2>/dev/null
    exit 77
fi
echo "headless Weston is up on $socket"

env -u DISPLAY XDG_RUNTIME_DIR="$runtime" WAYLAND_DISPLAY="$socket" QT_QPA_PLATFORM=wayland \
    timeout -k 5 60 "$@"
status=$?
[ "$status" -eq 124 ] && echo "FAIL: $1 did not finish within 60 seconds"
exit "$status"
