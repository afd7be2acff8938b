#include "tcpfeeder.h"

#include "winsocket.h"

#include <QElapsedTimer>

#include <algorithm>
#include <exception>
#include <utility>

namespace drelmon {

namespace {

// The time one step of a stream may take, so that the window paints and receives meanwhile.
constexpr qint64 StepBudgetMs = 4;
// How often connections whose queues are still full, or still draining, are looked at again.
constexpr int DrainPollMs = 1;

} // namespace

TcpFeeder::TcpFeeder(QObject *parent) : QObject(parent)
{
    m_timer.setSingleShot(true);
    m_timer.setTimerType(Qt::PreciseTimer);
    connect(&m_timer, &QTimer::timeout, this, &TcpFeeder::step);
}

void TcpFeeder::enqueue(Job job)
{
    Running running;
    for (const Route::Target &target : job.targets)
        running.fed.push_back({target});
    const bool stream = job.stream;
    running.job = std::move(job);
    m_queue.push_back(std::move(running));
    // A message with nothing ahead of it goes at once; a stream starts from the event loop.
    if (m_queue.size() == 1 && !stream && !m_stepping.isLocked())
        step();
    else if (m_queue.size() == 1)
        schedule(0);
}

bool TcpFeeder::cancel(quint64 id)
{
    const auto it = std::find_if(m_queue.begin(), m_queue.end(),
                                 [id](const Running &r) { return r.job.id == id; });
    if (it == m_queue.end())
        return false;
    look(*it);
    SendOutcome outcome;
    outcome.cancelled = true;
    const std::function<void()> report = finish(it, std::move(outcome));
    schedule(0);
    if (report)
        report();
    return true;
}

void TcpFeeder::clear()
{
    m_queue.clear();
    m_timer.stop();
}

void TcpFeeder::schedule(int ms)
{
    if (ms < 0 || m_queue.empty())
        m_timer.stop();
    else
        m_timer.start(ms);
}

void TcpFeeder::look(Running &running)
{
    for (Fed &fed : running.fed) {
        if (fed.gone)
            continue;
        if (!fed.target.current()) {
            fed.gone = true;
            continue;
        }
        const quint64 pending = quint64(std::max<qint64>(fed.target.socket->PendingWrite(), 0));
        fed.taken = fed.handed - std::min(fed.handed, pending);
    }
}

bool TcpFeeder::give(Running &running, SendOutcome &outcome)
{
    const quint64 size = running.job.source->size();
    QByteArray piece;
    if (!running.job.source->readPiece(qint64(std::min<quint64>(PieceBytes, size - running.sent)),
                                       piece)) {
        outcome.error = running.job.source->errorText();
        outcome.sourceFailed = true;
        return false;
    }
    // One piece, shared by every connection's queue. Whatever a connection raises concerns it
    // alone: the others still get the piece.
    for (Fed &fed : running.fed) {
        if (fed.gone || !fed.target.same())
            continue;
        try {
            fed.target.socket->SendText(piece);
            fed.handed += quint64(piece.size());
        } catch (const std::exception &e) {
            if (running.job.kind == Route::Kind::Client)
                outcome.error = e.what();
        } catch (...) {
        }
    }
    running.sent += quint64(piece.size());
    return true;
}

std::function<void()> TcpFeeder::finish(std::deque<Running>::iterator at, SendOutcome outcome)
{
    Running running = std::move(*at);
    m_queue.erase(at);
    const quint64 size = running.job.source->size();
    outcome.id = running.job.id;
    outcome.kind = running.job.kind;
    outcome.size = size;
    outcome.sent = running.sent;
    for (const Fed &fed : running.fed) {
        // A message counts what was handed over, a stream what the system took.
        const quint64 got = running.job.stream ? fed.taken : fed.handed;
        if (got < size && (fed.gone || !fed.target.same() || running.job.stream))
            outcome.shortfalls.push_back({fed.target.peer, got, size - got});
    }
    auto finished = std::move(running.job.finished);
    if (!finished)
        return {};
    return [finished = std::move(finished), outcome = std::move(outcome)] { finished(outcome); };
}

void TcpFeeder::step()
{
    if (m_stepping.isLocked())
        return;
    std::vector<std::function<void()>> reports;
    std::function<void()> progress;
    {
        const ReentryLocker lock(m_stepping);
        QElapsedTimer clock;
        clock.start();
        int next = -1;
        while (!m_queue.empty()) {
            Running &running = m_queue.front();
            const quint64 size = running.job.source->size();
            SendOutcome outcome;
            if (!running.job.stream) {
                if (size > 0)
                    give(running, outcome);
                reports.push_back(finish(m_queue.begin(), std::move(outcome)));
                continue;
            }
            look(running);
            const auto live = [&running] {
                return std::any_of(running.fed.begin(), running.fed.end(),
                                   [](const Fed &f) { return !f.gone; });
            };
            if (!live()) {
                reports.push_back(finish(m_queue.begin(), std::move(outcome)));
                continue;
            }
            bool failed = false, room = true;
            while (running.sent < size && clock.elapsed() < StepBudgetMs) {
                room = std::all_of(running.fed.begin(), running.fed.end(), [](const Fed &f) {
                    return f.gone || f.target.socket->PendingWrite() < QueueLowWater;
                });
                if (!room)
                    break;
                if (!give(running, outcome)) {
                    failed = true;
                    break;
                }
            }
            // Also while nothing could be given: a stalled send still shows that it runs.
            if (running.job.progress)
                progress = [p = running.job.progress, sent = running.sent] { p(sent); };
            if (failed) {
                look(running);
                reports.push_back(finish(m_queue.begin(), std::move(outcome)));
                continue;
            }
            if (running.sent >= size) {
                look(running);
                const bool drained =
                    std::all_of(running.fed.begin(), running.fed.end(),
                                [size](const Fed &f) { return f.gone || f.taken >= size; });
                if (drained) {
                    reports.push_back(finish(m_queue.begin(), std::move(outcome)));
                    continue;
                }
            }
            // Stopped by the step's budget: go on at once; else wait for the queues to drain.
            next = running.sent >= size || !room ? DrainPollMs : 0;
            break;
        }
        schedule(next);
    }
    if (progress)
        progress();
    for (const auto &report : reports)
        if (report)
            report();
}

} // namespace drelmon
