#pragma once

// Tells a routine that it has been entered again from inside itself: a handler it runs may
// spin an event loop (a modal box) in which the same timer or notice fires once more. The
// routine takes a Lock for as long as its state is in flux and leaves at once while isLocked().
//
//     if (m_guard.isLocked())
//         return;
//     const ReentryGuard::Lock lock(m_guard);

namespace drelmon {

class ReentryGuard
{
public:
    class Lock
    {
    public:
        explicit Lock(ReentryGuard &guard) : m_guard(guard) { ++m_guard.m_depth; }
        ~Lock() { --m_guard.m_depth; }
        Lock(const Lock &) = delete;
        Lock &operator=(const Lock &) = delete;

    private:
        ReentryGuard &m_guard;
    };

    bool isLocked() const { return m_depth > 0; }

private:
    int m_depth = 0;
};

} // namespace drelmon
