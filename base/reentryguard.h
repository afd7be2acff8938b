#pragma once

// A re-entry flag as one idiom: a code path that must not run again while it is already on the
// stack (a handler that runs an event loop of its own, a step that raises events which may call
// back into it) locks the guard for its duration and asks isLocked() before it starts.
//
//     if (m_reading.isLocked())
//         return;
//     const drelmon::ReentryLocker lock(m_reading);
//
// The lock is a count, so nested lockers of one guard are fine. The count outlives the guard: a
// handler run under the lock may destroy the guard's owner, and the locker still unlocks
// safely. GUI thread only.

#include <memory>

namespace drelmon {

class ReentryGuard
{
public:
    // Holds the guard locked for its own lifetime.
    class Locker
    {
    public:
        explicit Locker(const ReentryGuard &guard) : m_depth(guard.m_depth) { ++*m_depth; }
        ~Locker() { --*m_depth; }
        Locker(const Locker &) = delete;
        Locker &operator=(const Locker &) = delete;

    private:
        std::shared_ptr<int> m_depth;
    };

    ReentryGuard() : m_depth(std::make_shared<int>(0)) {}
    ReentryGuard(const ReentryGuard &) = delete;
    ReentryGuard &operator=(const ReentryGuard &) = delete;

    bool isLocked() const noexcept { return *m_depth > 0; }

private:
    std::shared_ptr<int> m_depth;
};

using ReentryLocker = ReentryGuard::Locker;

} // namespace drelmon
