#pragma once

// The stop request of one receive thread together with the wake-up that carries it into the
// thread's blocked wait. The thread and the listener that references it share it, so the
// wake-up descriptor is closed by whichever lets go last and is never signalled once closed.
// Any thread may request a stop and ask whether one was requested.

#include "uniquefd.h"

#include <atomic>

class TStopSignal
{
public:
    TStopSignal();
    TStopSignal(const TStopSignal &) = delete;
    TStopSignal &operator=(const TStopSignal &) = delete;

    // Sets the flag first, then wakes the wait, so a woken thread always finds the flag set.
    void request() noexcept;
    bool requested() const noexcept { return m_requested.load(std::memory_order_acquire); }

    // -1 when no wake-up could be made; the receive time-out then bounds how long a stop
    // request goes unnoticed.
    int wakeFd() const noexcept { return m_wake.get(); }

private:
    std::atomic<bool> m_requested{false};
    drelmon::UniqueFd m_wake;
};
