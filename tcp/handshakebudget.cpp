#include "handshakebudget.h"

namespace drelmon {

namespace {

struct SliceState
{
    std::chrono::steady_clock::time_point start;
    std::chrono::steady_clock::duration spent{};
};

SliceState &current()
{
    static SliceState slice;
    return slice;
}

} // namespace

std::chrono::microseconds HandshakeBudget::wait()
{
    SliceState &slice = current();
    const auto now = std::chrono::steady_clock::now();
    if (now - slice.start >= Slice) {
        slice.start = now;
        slice.spent = {};
        return std::chrono::microseconds(0);
    }
    if (slice.spent < Share)
        return std::chrono::microseconds(0);
    return std::chrono::duration_cast<std::chrono::microseconds>(slice.start + Slice - now) +
           std::chrono::microseconds(1);
}

void HandshakeBudget::spend(std::chrono::steady_clock::duration took)
{
    current().spent += took;
}

} // namespace drelmon
