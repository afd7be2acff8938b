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
    ReentryGuard() : m_depth(std::make_shared<int>(0)) {}
    ReentryGuard(const ReentryGuard &) = delete;
    ReentryGuard &operator=(const ReentryGuard &) = delete;

    bool isLocked() const noexcept { return *m_depth > 0; }

private:
    friend class ReentryLocker;
    std::shared_ptr<int> m_depth;
};

// Holds a ReentryGuard locked for its own lifetime.
class ReentryLocker
{
public:
    explicit ReentryLocker(const ReentryGuard &guard) : m_depth(guard.m_depth) { ++*m_depth; }
    ~ReentryLocker() { --*m_depth; }
    ReentryLocker(const ReentryLocker &) = delete;
    ReentryLocker &operator=(const ReentryLocker &) = delete;

private:
    std::shared_ptr<int> m_depth;
};

} // namespace drelmon
