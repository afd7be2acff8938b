#!/usr/bin/env bash
# Starts the real program on the Wayland compositor that with_weston.sh provides and waits until
# its window is on screen: a toplevel titled "Drelmon" with the desktop entry's app id, and a
# buffer committed after the compositor's configure. The program must say nothing meanwhile: no
# warning from Qt or its Wayland plugin.
set -u
exe=$1
app_id=org.drelmon.Drelmon

work=$(mktemp -d)
app=""
cleanup() {
    if [ -n "$app" ]; then
        kill "$app" 2>/dev/null
        wait "$app" 2>/dev/null
    fi
    rm -rf "$work"
}
trap cleanup EXIT

# The client side of the protocol, one request or event a line, tells when the window is shown.
WAYLAND_DEBUG=client "$exe" >"$work/out" 2>"$work/err" &
app=$!

shown=false
for _ in $(seq 100); do
    if grep -q "xdg_toplevel@[0-9]*\.set_title(\"Drelmon\")" "$work/err" &&
        grep -q "xdg_toplevel@[0-9]*\.set_app_id(\"$app_id\")" "$work/err" &&
        sed -n '/xdg_surface@[0-9]*\.ack_configure(/,$p' "$work/err" |
        grep -q "wl_surface@[0-9]*\.attach(wl_buffer@"; then
        shown=true
        break
    fi
    kill -0 "$app" 2>/dev/null || break
    sleep 0.1
done
# Everything that is not a protocol line ("[  time] ...") is something the program said.
said=$(grep -v '^\[ *[0-9.]*\] ' "$work/err"; cat "$work/out")

if ! $shown; then
    if kill -0 "$app" 2>/dev/null; then
        echo "FAIL: no Drelmon window on the compositor within 10 seconds"
    else
        echo "FAIL: the program ended before its window was shown"
    fi
    [ -n "$said" ] && printf 'it said:\n%s\n' "$said"
    exit 1
fi
if [ -n "$said" ]; then
    printf 'FAIL: the program said something while starting on Wayland:\n%s\n' "$said"
    exit 1
fi
echo "the Drelmon window ($app_id) is shown on $WAYLAND_DISPLAY"
