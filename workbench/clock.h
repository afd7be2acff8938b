#pragma once

// Where the repeats and the reply delays read the time: the steady clock in the program
// (steadyclock.h), a clock that a test moves by hand in the tests. A clock is read on the GUI
// thread and outlives whatever reads it.

#include <chrono>

namespace drelmon {

class Clock
{
public:
    virtual ~Clock() = default;
    virtual std::chrono::nanoseconds now() const = 0;
};

} // namespace drelmon
