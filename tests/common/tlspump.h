#pragma once

// A TLS engine driven over a plain socket by a small blocking loop: a test's own TLS peer,
// whose every step (and whether it ever sends close_notify) the test decides.

#include "tlsengine.h"

#include <QDeadlineTimer>

#include <string>

#include <poll.h>
#include <sys/socket.h>

namespace testtls {

constexpr int PumpWaitMs = 20000;

// Moves bytes between a connected socket and an engine.
class Pump
{
public:
    Pump(int fd, drelmon::tls::TlsEngine &engine) : m_fd(fd), m_engine(engine) {}

    bool flush()
    {
        std::string out;
        m_engine.takeOutgoing(out);
        std::size_t done = 0;
        while (done < out.size()) {
            const ssize_t wrote = ::send(m_fd, out.data() + done, out.size() - done, MSG_NOSIGNAL);
            if (wrote <= 0)
                return false;
            done += std::size_t(wrote);
        }
        return true;
    }

    // Waits for bytes and feeds them; false at the end of the stream or on time-out.
    bool receive(QDeadlineTimer deadline)
    {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, int(deadline.remainingTime())) <= 0)
            return false;
        char buffer[16384];
        const ssize_t got = ::recv(m_fd, buffer, sizeof buffer, 0);
        if (got <= 0) {
            m_engine.endOfInput();
            return false;
        }
        m_engine.feed(buffer, std::size_t(got));
        return true;
    }

    drelmon::tls::TlsEngine::Handshake handshake()
    {
        QDeadlineTimer deadline(PumpWaitMs);
        for (;;) {
            const drelmon::tls::TlsEngine::Handshake state = m_engine.handshake();
            flush();
            if (state != drelmon::tls::TlsEngine::Handshake::InProgress)
                return state;
            if (!receive(deadline)) {
                const drelmon::tls::TlsEngine::Handshake last = m_engine.handshake();
                return last == drelmon::tls::TlsEngine::Handshake::InProgress
                           ? drelmon::tls::TlsEngine::Handshake::Failed
                           : last;
            }
        }
    }

    // Plaintext until at least n bytes or the end; closed tells whether close_notify came.
    std::string read(std::size_t n, bool *closed = nullptr)
    {
        QDeadlineTimer deadline(PumpWaitMs);
        std::string text;
        char buffer[4096];
        for (;;) {
            std::size_t got = 0;
            const drelmon::tls::TlsEngine::Read result = m_engine.read(buffer, sizeof buffer, got);
            text.append(buffer, got);
            flush();
            if (result == drelmon::tls::TlsEngine::Read::Closed ||
                result == drelmon::tls::TlsEngine::Read::Failed) {
                if (closed)
                    *closed = result == drelmon::tls::TlsEngine::Read::Closed;
                return text;
            }
            if (result == drelmon::tls::TlsEngine::Read::NeedMore &&
                (text.size() >= n || !receive(deadline)))
                return text;
        }
    }

private:
    int m_fd;
    drelmon::tls::TlsEngine &m_engine;
};

} // namespace testtls
