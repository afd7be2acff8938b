#include "handshakeclock.h"

#include "handshakebudget.h"

#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>

namespace drelmon {

HandshakeClock::HandshakeClock(int timeoutMs, std::function<void()> timedOut,
                               std::function<void()> resume, QObject *parent)
    : QObject(parent), m_timeout(new QTimer(this)), m_resume(std::move(resume))
{
    m_timeout->setSingleShot(true);
    connect(m_timeout, &QTimer::timeout, this, [this, timedOut = std::move(timedOut)] {
        if (!m_stopped)
            timedOut();
    });
    m_timeout->start(timeoutMs);
}

bool HandshakeClock::mayStep(QSocketNotifier *notifier)
{
    if (m_stopped || m_waiting)
        return false;
    const std::chrono::microseconds wait = HandshakeBudget::wait();
    if (wait.count() == 0)
        return true;
    m_waiting = true;
    if (notifier)
        notifier->setEnabled(false);
    QTimer::singleShot(int((wait.count() + 999) / 1000), Qt::PreciseTimer, this,
                       [this, watched = QPointer<QSocketNotifier>(notifier)] {
                           m_waiting = false;
                           if (m_stopped)
                               return;
                           if (watched)
                               watched->setEnabled(true);
                           m_resume();
                       });
    return false;
}

void HandshakeClock::stepped(std::chrono::steady_clock::duration took)
{
    HandshakeBudget::spend(took);
}

void HandshakeClock::stop()
{
    m_stopped = true;
    m_timeout->stop();
}

void HandshakeClock::dispose(HandshakeClock *&clock)
{
    if (!clock)
        return;
    clock->stop();
    clock->deleteLater();
    clock = nullptr;
}

} // namespace drelmon
