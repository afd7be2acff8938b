#pragma once

#include <unistd.h>

// Owns one file descriptor and closes it once; move-only so that a descriptor never has two
// owners.
class TFd
{
public:
    TFd() = default;
    explicit TFd(int fd) noexcept : m_fd(fd) {}
    ~TFd() { reset(); }
    TFd(const TFd &) = delete;
    TFd &operator=(const TFd &) = delete;
    TFd(TFd &&other) noexcept : m_fd(other.release()) {}
    TFd &operator=(TFd &&other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }

    int get() const noexcept { return m_fd; }
    bool valid() const noexcept { return m_fd >= 0; }

    int release() noexcept
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }

    // A failing close is ignored: the descriptor is gone either way on Linux.
    void reset(int fd = -1) noexcept
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd;
    }

private:
    int m_fd = -1;
};
