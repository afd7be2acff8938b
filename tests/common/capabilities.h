#pragma once

// Takes capabilities out of the calling thread's effective set for the object's lifetime, so
// that a test run as root meets the refusal everybody else gets. The system checks the
// capabilities of the thread that makes the call (a thread started meanwhile inherits the
// reduced set).

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace testpeers {

class WithoutCapabilities
{
public:
    // bits: the capabilities below 32 to take away, as 1 << CAP_...
    explicit WithoutCapabilities(unsigned bits)
    {
        m_header.version = _LINUX_CAPABILITY_VERSION_3;
        m_header.pid = 0;
        if (::syscall(SYS_capget, &m_header, m_saved) != 0)
            return;
        if ((m_saved[0].effective & bits) == 0) {
            m_ok = true; // nothing to take away
            return;
        }
        __user_cap_data_struct reduced[2] = {m_saved[0], m_saved[1]};
        reduced[0].effective &= ~bits;
        m_ok = m_changed = ::syscall(SYS_capset, &m_header, reduced) == 0;
    }
    ~WithoutCapabilities()
    {
        if (m_changed)
            ::syscall(SYS_capset, &m_header, m_saved);
    }
    WithoutCapabilities(const WithoutCapabilities &) = delete;
    WithoutCapabilities &operator=(const WithoutCapabilities &) = delete;

    // Whether the capabilities are out of the effective set now.
    bool ok() const { return m_ok; }

private:
    __user_cap_header_struct m_header{};
    __user_cap_data_struct m_saved[2]{};
    bool m_ok = false;
    bool m_changed = false;
};

} // namespace testpeers
