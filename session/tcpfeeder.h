#pragma once

// Every TCP send of the program goes to its connections through one queue, in order, so that a
// message sent while a file is going out follows the file instead of landing among its bytes.
//
// - A message is handed to each of its connections once, whole. When nothing is ahead of it, it
//   is handed at once, inside enqueue(), as a send always was.
// - A stream (a file) is read a piece at a time and each piece handed to every connection
//   still on it, a piece only while every connection's send queue is short, a few milliseconds
//   at a time, so that the window paints and receives meanwhile. It ends once every connection
//   has passed all of it to the system, or has ended: then the next send goes out. A connection
//   that ended, or the send cancelled or failed, is reported with what it got.
//
// GUI thread only. Callbacks run after the queue's own state is settled, so they may queue or
// cancel sends, or run a nested event loop.

#include "bytesource.h"
#include "reentryguard.h"
#include "route.h"
#include "sendoutcome.h"

#include <QObject>
#include <QTimer>

#include <deque>
#include <functional>
#include <memory>
#include <vector>

namespace drelmon {

class TcpFeeder : public QObject
{
public:
    // A read of a stream; also what is handed to the connections at a time.
    static constexpr qint64 PieceBytes = 1024 * 1024;
    // A connection is given more of a stream once less than this waits in its send queue.
    static constexpr qint64 QueueLowWater = 2 * 1024 * 1024;

    struct Job
    {
        quint64 id = 0;
        Route::Kind kind = Route::Kind::Client;
        std::vector<Route::Target> targets;
        std::unique_ptr<ByteSource> source;
        bool stream = false;
        std::function<void(quint64 sent)> progress; // after each piece of a stream
        std::function<void(const SendOutcome &)> finished;
    };

    explicit TcpFeeder(QObject *parent = nullptr);

    void enqueue(Job job);
    // Ends a send queued or going out; what was handed over stays queued in the connections.
    // finished() reports it cancelled. False when there is no such send.
    bool cancel(quint64 id);
    // Forgets every send without reporting any.
    void clear();

    bool isIdle() const { return m_queue.empty(); }

private:
    struct Fed
    {
        Route::Target target;
        quint64 handed = 0;
        quint64 taken = 0; // passed to the system, as last seen while connected
        bool gone = false;
    };
    struct Running
    {
        Job job;
        std::vector<Fed> fed;
        quint64 sent = 0; // handed to every connection still on it
    };

    void step();
    void schedule(int ms);
    // Looks at every connection of the front send: what it has taken, whether it has ended.
    static void look(Running &running);
    // Hands the next piece, or the whole message; false when the source failed.
    bool give(Running &running, SendOutcome &outcome);
    // Takes a send off the queue and gives its report.
    std::function<void()> finish(std::deque<Running>::iterator at, SendOutcome outcome);

    std::deque<Running> m_queue;
    QTimer m_timer;
    ReentryGuard m_stepping;
};

} // namespace drelmon
