#pragma once

// Wakes the event loop at a time of the steady clock, to the microsecond: a timerfd set to the
// absolute time, watched by a socket notifier. A QTimer counts whole milliseconds from the
// moment it is started, so a schedule it drives falls behind by the part of a millisecond that
// handling each tick takes, until a send must be skipped; an absolute time does not drift.
// Where no timerfd can be made, a precise QTimer stands in.
//
// GUI thread only (the thread of its owner, whose event loop it wakes).

#include "uniquefd.h"

#include <QObject>
#include <QTimer>

#include <chrono>

class QSocketNotifier;

namespace drelmon {

class PreciseWake : public QObject
{
    Q_OBJECT
public:
    explicit PreciseWake(QObject *parent = nullptr);
    ~PreciseWake() override;

    // time: since the steady clock's epoch; a time already past wakes at the next turn.
    void wakeAt(std::chrono::nanoseconds time);
    void cancel();

signals:
    void woke();

private:
    UniqueFd m_fd;
    QSocketNotifier *m_notifier = nullptr;
    QTimer m_fallback;
};

} // namespace drelmon
