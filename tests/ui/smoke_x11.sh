#!/usr/bin/env bash
# Starts the real program on a private Xvfb display and waits for its window to appear.
set -u
exe=$1
command -v Xvfb >/dev/null || { echo "SKIP: Xvfb is not installed"; exit 77; }
command -v xdotool >/dev/null || { echo "SKIP: xdotool is not installed"; exit 77; }

work=$(mktemp -d)
xvfb=""
app=""
cleanup() {
    [ -n "$app" ] && kill "$app" 2>/dev/null
    [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null
    wait 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

# Xvfb picks a free display itself and writes its number once it accepts clients, so two
# runs never race for one display.
Xvfb -displayfd 3 -nolisten tcp -screen 0 1024x768x24 3>"$work/display" >"$work/xvfb.log" 2>&1 &
xvfb=$!
number=""
for _ in $(seq 100); do
    number=$(tr -d '[:space:]' <"$work/display")
    [ -n "$number" ] && break
    kill -0 "$xvfb" 2>/dev/null || break
    sleep 0.1
done
[ -n "$number" ] || { echo "SKIP: Xvfb did not start"; cat "$work/xvfb.log"; exit 77; }
display=":$number"

DISPLAY=$display QT_QPA_PLATFORM=xcb "$exe" &
app=$!
for _ in $(seq 100); do
    if DISPLAY=$display xdotool search --onlyvisible --name '^Drelmon$' >/dev/null 2>&1; then
        echo "the Drelmon window appeared on $display"
        exit 0
    fi
    kill -0 "$app" 2>/dev/null || { echo "FAIL: the program ended before its window appeared"; exit 1; }
    sleep 0.1
done
echo "FAIL: no Drelmon window within 10 seconds"
exit 1
