#include "udppacer.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace drelmon {

UdpPacer::UdpPacer(SendDatagram send, QObject *parent) : QObject(parent), m_send(std::move(send))
{
    m_timer.setSingleShot(true);
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, &UdpPacer::step);
}

void UdpPacer::enqueue(Series series)
{
    m_queue.push_back(std::move(series));
    if (m_queue.size() == 1 && !m_stepping.isLocked())
        step();
    else
        schedule();
}

bool UdpPacer::cancel(quint64 id)
{
    const auto it =
        std::find_if(m_queue.begin(), m_queue.end(), [id](const Series &s) { return s.id == id; });
    if (it == m_queue.end())
        return false;
    SendOutcome outcome;
    outcome.id = id;
    outcome.kind = Route::Kind::Udp;
    outcome.cancelled = true;
    std::function<void()> report;
    outcome.size = it->source->size();
    if (it == m_queue.begin()) {
        outcome.sent = m_sent;
        outcome.size = std::max(outcome.size, m_sent);
        report = finishFront(std::move(outcome));
    } else {
        auto finished = std::move(it->finished);
        m_queue.erase(it);
        if (finished)
            report = [finished = std::move(finished), outcome] { finished(outcome); };
    }
    schedule();
    if (report)
        report();
    return true;
}

void UdpPacer::clear()
{
    m_queue.clear();
    m_sent = 0;
    m_timer.stop();
}

std::function<void()> UdpPacer::finishFront(SendOutcome outcome)
{
    auto finished = std::move(m_queue.front().finished);
    m_queue.pop_front();
    m_sent = 0;
    if (!finished)
        return {};
    return [finished = std::move(finished), outcome = std::move(outcome)] { finished(outcome); };
}

void UdpPacer::schedule()
{
    if (m_queue.empty()) {
        m_timer.stop();
        return;
    }
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(m_nextDue - Clock::now());
    m_timer.start(int(std::max<std::chrono::milliseconds::rep>(wait.count(), 0)));
}

void UdpPacer::step()
{
    if (m_stepping.isLocked())
        return;
    std::function<void()> report;
    std::function<void()> progress;
    {
        const ReentryLocker lock(m_stepping);
        // A timer may come a little early; the pause is never cut short.
        if (m_queue.empty() || Clock::now() < m_nextDue) {
            schedule();
            return;
        }
        Series &series = m_queue.front();
        SendOutcome outcome;
        outcome.id = series.id;
        outcome.kind = Route::Kind::Udp;
        bool ended = series.source->atEnd();
        if (!ended) {
            const qint64 got = series.source->read(m_block.data(), DatagramSize);
            if (got < 0) {
                outcome.error = series.source->errorText();
                outcome.sourceFailed = true;
            } else if (got == 0) {
                ended = true;
            } else {
                try {
                    m_send(m_block, int(got), series.destination);
                    m_nextDue = Clock::now() + Pause;
                    m_sent += quint64(got);
                    if (series.progress)
                        progress = [p = series.progress, sent = m_sent] { p(sent); };
                } catch (const std::exception &e) {
                    outcome.error = e.what();
                }
                ended = series.source->atEnd();
            }
        }
        if (outcome.failed() || ended) {
            outcome.sent = m_sent;
            outcome.size = outcome.failed() ? std::max(series.source->size(), m_sent) : m_sent;
            report = finishFront(std::move(outcome));
        }
        schedule();
    }
    if (progress)
        progress();
    if (report)
        report();
}

} // namespace drelmon
