#pragma once

#include "clock.h"

#include <chrono>

// A clock that moves only when the test moves it.
class FakeClock final : public drelmon::Clock
{
public:
    std::chrono::nanoseconds now() const override { return m_now; }
    void advance(std::chrono::nanoseconds by) { m_now += by; }
    void set(std::chrono::nanoseconds to) { m_now = to; }

private:
    std::chrono::nanoseconds m_now{std::chrono::seconds(1000)};
};
