#include "connectrace.h"

#include "socketerror.h"

#include <QSocketNotifier>
#include <QTimer>

#include <algorithm>
#include <cerrno>

#include <sys/socket.h>

namespace drelmon {
namespace {

// The resolver's order with the families taking turns, the first address's family first.
std::vector<PeerAddress> interleaved(const std::vector<PeerAddress> &addresses)
{
    if (addresses.empty())
        return {};
    std::vector<PeerAddress> first, other;
    for (const PeerAddress &a : addresses)
        (a.family() == addresses.front().family() ? first : other).push_back(a);
    std::vector<PeerAddress> result;
    result.reserve(addresses.size());
    for (std::size_t i = 0; i < std::max(first.size(), other.size()); ++i) {
        if (i < first.size())
            result.push_back(first[i]);
        if (i < other.size())
            result.push_back(other[i]);
    }
    return result;
}

} // namespace

ConnectRace::ConnectRace(std::vector<PeerAddress> addresses, QObject *parent) : QObject(parent)
{
    for (const PeerAddress &a : interleaved(addresses))
        m_tried.push_back({a, 0, false});
    m_delay = new QTimer(this);
    m_delay->setSingleShot(true);
    m_delay->setInterval(AttemptDelayMs);
    connect(m_delay, &QTimer::timeout, this, [this] { startNext(); });
}

ConnectRace::~ConnectRace() = default;

void ConnectRace::start()
{
    // From the event loop, so that even a failure at once is told after start() returned.
    QTimer::singleShot(0, this, [this] {
        if (!startNext())
            finishIfAllFailed();
    });
}

bool ConnectRace::startNext()
{
    while (!m_done && m_next < m_tried.size()) {
        Tried &tried = m_tried[m_next];
        const std::size_t index = m_next++;
        const PeerAddress::SystemAddress target = tried.address.toSystem();
        UniqueFd fd(
            ::socket(target.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (fd.valid() &&
            (::connect(fd.get(), target.get(), target.length) == 0 || errno == EINPROGRESS)) {
            auto attempt = std::make_unique<Attempt>();
            attempt->fd = std::move(fd);
            attempt->index = index;
            attempt->notifier =
                new QSocketNotifier(attempt->fd.get(), QSocketNotifier::Write, this);
            Attempt *raw = attempt.get();
            connect(attempt->notifier, &QSocketNotifier::activated, this,
                    [this, raw] { onWritable(raw); });
            m_attempts.push_back(std::move(attempt));
            // The next address gets its turn if this one does not answer in time.
            m_delay->start();
            return true;
        }
        // No socket of this family here, or a connect that failed at once: the next address
        // goes now.
        tried.code = errno;
        tried.atOnce = true;
        m_lastCode = tried.code;
    }
    return false;
}

void ConnectRace::onWritable(Attempt *attempt)
{
    if (m_done)
        return;
    const int error = pendingSocketError(attempt->fd.get());
    Tried &tried = m_tried[attempt->index];
    if (error == 0) {
        m_done = true;
        m_delay->stop();
        UniqueFd fd = std::move(attempt->fd);
        const PeerAddress address = tried.address;
        while (!m_attempts.empty())
            dropAttempt(m_attempts.back().get());
        // A copy: the owner may let go of the race, and of its callbacks, inside the call.
        if (const auto report = connected)
            report(std::move(fd), address);
        return;
    }
    tried.code = error;
    m_lastCode = error;
    dropAttempt(attempt);
    // A failure hands the turn on at once.
    if (!startNext())
        finishIfAllFailed();
}

void ConnectRace::dropAttempt(Attempt *attempt)
{
    attempt->notifier->setEnabled(false);
    attempt->notifier->deleteLater(); // we may be inside its signal
    const auto it = std::find_if(m_attempts.begin(), m_attempts.end(),
                                 [attempt](const auto &a) { return a.get() == attempt; });
    if (it != m_attempts.end())
        m_attempts.erase(it);
}

void ConnectRace::finishIfAllFailed()
{
    if (m_done || !m_attempts.empty() || m_next < m_tried.size())
        return;
    m_done = true;
    m_delay->stop();
    const bool allAtOnce =
        std::all_of(m_tried.begin(), m_tried.end(), [](const Tried &t) { return t.atOnce; });
    if (const auto report = failed)
        report(m_lastCode, allAtOnce);
}

} // namespace drelmon
