#pragma once

#include <chrono>

// Where the repeats and the reply delays read the time: the steady clock in the program, a
// clock that a test moves by hand in the tests.

namespace drelmon {

class Clock
{
public:
    virtual ~Clock() = default;
    virtual std::chrono::nanoseconds now() const = 0;
};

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
