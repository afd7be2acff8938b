#pragma once

// The program's clock: the system's steady clock, which never jumps with the wall clock. It
// holds no state, so one instance serves the whole program, on any thread.

#include "clock.h"

#include <chrono>

namespace drelmon {

class SteadyClock final : public Clock
{
public:
    std::chrono::nanoseconds now() const override
    {
        return std::chrono::steady_clock::now().time_since_epoch();
    }
    // One for the whole program: it holds no state.
    static const Clock &instance()
    {
        static const SteadyClock clock;
        return clock;
    }
};

} // namespace drelmon
