#pragma once

// What a connection object reports to the component that owns it, always from the event loop
// and one at a time. The component turns these into its own events.

#include "socketevents.h"

#include <QString>

#include <functional>

namespace drelmon {

struct ConnectionEvents
{
    std::function<void()> read;   // bytes arrived: raise the component's read event
    std::function<void()> closed; // the peer ended the connection normally
    // A TLS connection's handshake is done: only now is it connected.
    std::function<void()> connected;
    // The live connection failed (a reset, a failing send or receive), or its TLS handshake did,
    // with the system's error code and the call that failed.
    std::function<void(TErrorEvent kind, int code, const char *api)> failed;
    // A line for the Log about TLS: a failed or timed-out handshake (just before failed), the
    // end of the stream with or without close_notify (just before closed).
    std::function<void(const QString &line)> tlsNotice;
};

} // namespace drelmon
