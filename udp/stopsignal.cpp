#include "stopsignal.h"

#include <cstdint>

#include <sys/eventfd.h>
#include <unistd.h>

TStopSignal::TStopSignal() : m_wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void TStopSignal::request() noexcept
{
    m_requested.store(true, std::memory_order_release);
    if (m_wake.valid()) {
        const uint64_t one = 1;
        // A full counter already wakes the thread, so a failed write changes nothing.
        [[maybe_unused]] const ssize_t written = ::write(m_wake.get(), &one, sizeof one);
    }
}
