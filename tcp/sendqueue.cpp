#include "sendqueue.h"

#include <algorithm>
#include <cerrno>

#include <sys/socket.h>

namespace drelmon {
namespace {

// One send call never asks for more, so a fast peer cannot keep the event loop in one turn
// for long.
constexpr qsizetype SendStep = 256 * 1024;

} // namespace

void SendQueue::append(const QByteArray &bytes)
{
    if (bytes.isEmpty())
        return;
    m_chunks.push_back(bytes);
    m_size += bytes.size();
}

void SendQueue::clear()
{
    m_chunks.clear();
    m_offset = 0;
    m_size = 0;
}

int SendQueue::writeTo(int fd)
{
    while (!m_chunks.empty()) {
        const QByteArray &front = m_chunks.front();
        const qsizetype step = std::min(front.size() - m_offset, SendStep);
        const ssize_t sent = ::send(fd, front.constData() + m_offset, size_t(step), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : errno;
        }
        m_offset += sent;
        m_size -= sent;
        if (m_offset == front.size()) {
            m_chunks.pop_front();
            m_offset = 0;
        }
    }
    return 0;
}

} // namespace drelmon
