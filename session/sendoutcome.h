#pragma once

// How one send ended: whether all of it went out, and if not, why, and which connections did
// not get all of it. Reported once per send, when it ends.

#include "route.h"

#include <QtGlobal>

#include <string>
#include <vector>

namespace drelmon {

struct SendOutcome
{
    // A connection of the route that did not get the whole payload: it ended, or the send was
    // cancelled or failed, before its connection had passed every byte to the system.
    struct Shortfall
    {
        std::string peer; // "address:port"
        quint64 sent = 0;
        quint64 missing = 0;
    };

    quint64 id = 0;
    Route::Kind kind = Route::Kind::Nothing;
    quint64 size = 0; // bytes of the payload
    // Bytes that went out: datagram bytes sent, or bytes handed to every connection.
    quint64 sent = 0;
    bool cancelled = false;
    // Why the send ended early (UTF-8): the endpoint's message, or why the source could not be
    // read (sourceFailed). Empty when nothing failed.
    std::string error;
    bool sourceFailed = false;
    std::vector<Shortfall> shortfalls;

    bool failed() const { return !error.empty(); }
};

} // namespace drelmon
