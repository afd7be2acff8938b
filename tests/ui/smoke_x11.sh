#!/usr/bin/env bash
# Starts the real program on a private Xvfb display and waits for its window to appear.
set -u
exe=$1
command -v Xvfb >/dev/null || { echo "SKIP: Xvfb is not installed"; exit 77; }
command -v xdotool >/dev/null || { echo "SKIP: xdotool is not installed"; exit 77; }

display=""
for n in $(seq 90 140); do
    if [ ! -e "/tmp/.X11-unix/X$n" ] && [ ! -e "/tmp/.X$n-lock" ]; then display=":$n"; break; fi
done
[ -n "$display" ] || { echo "SKIP: no free X display number"; exit 77; }

Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
app=""
cleanup() { [ -n "$app" ] && kill "$app" 2>/dev/null; kill "$xvfb" 2>/dev/null; wait 2>/dev/null; }
trap cleanup EXIT

for _ in $(seq 50); do DISPLAY=$display xdotool getdisplaygeometry >/dev/null 2>&1 && break; sleep 0.1; done
DISPLAY=$display xdotool getdisplaygeometry >/dev/null 2>&1 || { echo "SKIP: Xvfb did not start"; exit 77; }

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
