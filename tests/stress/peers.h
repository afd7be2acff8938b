#pragma once

// Loopback peers for the stress tests, written on plain sockets so that they can misbehave in
// ways a Qt socket never would (reset instead of close, half-close, vanish mid-handshake).
// Every peer is non-blocking and is driven from the test's own thread between turns of the
// event loop, so the window and its peers share one thread and nothing races.

#include "arealines.h"
#include "codepage.h"
#include "contentview.h"
#include "dialogrecorder.h"
#include "dialogs.h"
#include "mainwindow.h"
#include "outputmemo.h"
#include "rawtcp.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QEventLoop>
#include <QPlainTextEdit>
#include <QSpinBox>
#include <QStringList>
#include <QThread>
#include <QToolButton>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace stress {

inline void setNonBlocking(int fd)
{
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

using testpeers::linesOf;
using testpeers::localPort;
using testpeers::loopbackAddress;

// 500 connections and their accepted ends need more descriptors than a login shell's default.
inline void raiseDescriptorLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

inline int openDescriptors()
{
    return int(QDir(QStringLiteral("/proc/self/fd"))
                   .entryList(QDir::NoDotAndDotDot | QDir::AllEntries)
                   .size());
}

// A figure of this process from /proc/self/status, such as "VmRSS:" or "VmHWM:", in KiB.
inline long statusKiB(const char *field)
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(qsizetype(strlen(field))).trimmed().split(' ').value(0).toLong();
    return -1;
}

inline int runningThreads()
{
    return int(QDir(QStringLiteral("/proc/self/task"))
                   .entryList(QDir::NoDotAndDotDot | QDir::Dirs)
                   .size());
}

// A TCP peer on 127.0.0.1: keeps everything it receives and sends what it is given as the
// socket drains.
class Peer
{
public:
    Peer() = default;
    explicit Peer(int fd) : m_fd(fd) { setNonBlocking(m_fd); }
    ~Peer() { closeNow(); }
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;

    // Starts a connection to the window's server; it completes while the loop turns.
    static std::unique_ptr<Peer> connectTo(quint16 port)
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        auto peer = std::make_unique<Peer>(fd);
        const sockaddr_in a = loopbackAddress(port);
        const int rc = ::connect(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a);
        peer->m_failed = rc != 0 && errno != EINPROGRESS;
        return peer;
    }

    int fd() const { return m_fd; }
    bool failed() const { return m_failed; }
    bool sawEnd() const { return m_sawEnd; }
    bool sawReset() const { return m_sawReset; }
    const std::string &received() const { return m_received; }
    size_t unsent() const { return m_out.size() - m_outDone; }

    void send(const std::string &bytes)
    {
        m_out += bytes;
        pump();
    }

    // Reads what arrived and writes what is queued, without waiting.
    void pump()
    {
        if (m_fd < 0)
            return;
        char buf[65536];
        for (;;) {
            const ssize_t got = ::recv(m_fd, buf, sizeof buf, 0);
            if (got > 0) {
                m_received.append(buf, size_t(got));
                continue;
            }
            if (got == 0)
                m_sawEnd = true;
            else if (errno == ECONNRESET)
                m_sawReset = true;
            break;
        }
        while (m_outDone < m_out.size()) {
            const ssize_t sent =
                ::send(m_fd, m_out.data() + m_outDone, m_out.size() - m_outDone, MSG_NOSIGNAL);
            if (sent <= 0)
                break;
            m_outDone += size_t(sent);
        }
        if (m_outDone == m_out.size()) {
            m_out.clear();
            m_outDone = 0;
        }
    }

    // The connection ends with a reset instead of a FIN.
    void reset()
    {
        const linger hard{1, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        closeNow();
    }
    void halfClose() { ::shutdown(m_fd, SHUT_WR); }
    void closeNow()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd = -1;
    bool m_failed = false;
    bool m_sawEnd = false;
    bool m_sawReset = false;
    std::string m_received;
    std::string m_out;
    size_t m_outDone = 0;
};

// A listening socket of the test's own, for the window's client.
class Listener
{
public:
    Listener()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in a = loopbackAddress(0);
        ::bind(m_fd, reinterpret_cast<const sockaddr *>(&a), sizeof a);
        ::listen(m_fd, 16);
        setNonBlocking(m_fd);
    }
    ~Listener() { ::close(m_fd); }
    Listener(const Listener &) = delete;
    Listener &operator=(const Listener &) = delete;
    quint16 port() const { return localPort(m_fd); }
    // The next accepted connection, or null when none is waiting.
    std::unique_ptr<Peer> accept()
    {
        const int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        return fd < 0 ? nullptr : std::make_unique<Peer>(fd);
    }

private:
    int m_fd = -1;
};

// Turns the event loop and the peers until done() holds or the time is up.
inline bool spinUntil(const std::function<bool()> &done, int timeoutMs,
                      const std::function<void()> &pumpPeers = {})
{
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        if (pumpPeers)
            pumpPeers();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (done())
            return true;
        if (deadline.hasExpired())
            return false;
        QThread::usleep(200);
    }
}

inline int countStartingWith(const QStringList &lines, const QString &prefix)
{
    int n = 0;
    for (const QString &line : lines)
        n += line.startsWith(prefix) ? 1 : 0;
    return n;
}

// Bytes shown by the hex dump lines (three columns per byte, then the text column).
inline std::string bytesOfHexLines(const QStringList &lines)
{
    std::string bytes;
    for (const QString &line : lines) {
        if (line.startsWith(QLatin1String("UDPClient ")))
            continue;
        for (int g = 0; g < 16; ++g) {
            const QString group = line.mid(g * 3, 2);
            if (group.size() < 2 || group.trimmed().isEmpty())
                break;
            bytes.push_back(char(group.toInt(nullptr, 16)));
        }
    }
    return bytes;
}

inline void setPort(TForm1 &form, int port)
{
    form.Ported->setValue(port);
}

inline void typeAndSend(TForm1 &form, const QString &text)
{
    form.Memo3->setPlainText(text);
    form.SpeedButton1Click(form.SpeedButton1);
}

} // namespace stress
