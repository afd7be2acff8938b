#pragma once

// The worker behind a UDP socket. It owns the socket, drains it in batches into a bounded queue
// and hands what it has to the GUI thread, one hand-off per batch, without waiting for it. The
// GUI thread raises the handlers there: every datagram in arrival order, then the receive error
// that ended the loop, then the stop notice. So a window that is busy for a while loses nothing;
// the datagrams wait in the queue, and once the queue is full, in the socket. One hand-off runs
// handlers for a few milliseconds at most and leaves the rest to the next, so that the window
// paints in between.
//
// The thread releases itself: it and every pending hand-off hold it, and its last hand-off
// carries its own hold, so that it is freed on the GUI thread that made it. Nothing joins it.

#include "batchqueue.h"
#include "reentryguard.h"
#include "stopsignal.h"
#include "udptypes.h"
#include "uniquefd.h"

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace drelmon {

// The receive buffer asked of the system for every socket a thread serves. Without the
// privilege to force it, the system's ceiling for unprivileged sockets applies.
constexpr int WantedReceiveBuffer = 8 << 20;

} // namespace drelmon

class TReceiveThread : public std::enable_shared_from_this<TReceiveThread>
{
public:
    using TNotifyEvent = std::function<void(TReceiveThread *Sender)>;

    // Takes over Socket and starts the thread once every field is set. If the thread cannot
    // be started, the socket is closed and std::runtime_error is raised.
    static TReceiveThread *Start(drelmon::UniqueFd Socket, std::shared_ptr<const TUdpEvents> Events,
                                 TNotifyEvent OnStopped, std::shared_ptr<TStopSignal> Stop,
                                 std::shared_ptr<const TListenerGate> Gate);

    TReceiveThread(const TReceiveThread &) = delete;
    TReceiveThread &operator=(const TReceiveThread &) = delete;

    // Written by the thread before its end is handed over, read on the GUI thread afterwards.
    std::string ErrorText;
    // The thread's alone from its start.
    drelmon::UniqueFd Socket;
    // The GUI thread's: where OnReceive and OnError are raised from, the stop notice, and the
    // datagram being handed to OnReceive, which Buf shows in place in its batch. Every reader
    // raises the handlers of its Events as they are at each notice: a listener gives its
    // thread a copy of its own taken at Listen, the endpoint gives the reader of its replies
    // the endpoint itself, since that reader starts before the window sets the handlers.
    std::shared_ptr<const TUdpEvents> Events;
    TNotifyEvent OnStopped;
    const char *Buf = nullptr;
    drelmon::PeerAddress From;
    int32_t Len = 0;
    TArrivalTime Arrived;

private:
    using Batch = drelmon::DatagramBatch;

    TReceiveThread(drelmon::UniqueFd Socket, std::shared_ptr<const TUdpEvents> Events,
                   TNotifyEvent OnStopped, std::shared_ptr<TStopSignal> Stop,
                   std::shared_ptr<const TListenerGate> Gate);
    ~TReceiveThread();

    // The receive thread.
    void Execute(std::shared_ptr<TReceiveThread> self);
    std::size_t exchange(Batch &batch, bool force);
    bool wait(bool forRoom, int &failure);
    void end(Batch &batch, int failure, std::shared_ptr<TReceiveThread> self);
    void postDrain(std::shared_ptr<TReceiveThread> holder);

    // The GUI thread.
    void drain();
    void deliver(std::vector<Batch> &finished);
    void finish();
    bool Terminated() const noexcept { return m_stop->requested(); }
    void Terminate() noexcept { m_stop->request(); }
    void DoReceive();
    void DoError();
    void DoStop();

    // Lives on the GUI thread and runs the drains that the thread's requests ask for there;
    // none when there is no application object to carry them.
    class Receiver;
    std::unique_ptr<Receiver> m_receiver;
    const std::shared_ptr<TStopSignal> m_stop;
    const std::shared_ptr<const TListenerGate> m_gate;
    // Written by the GUI thread when it has made room for a thread that waits for it.
    drelmon::UniqueFd m_room;

    drelmon::BatchQueue m_queue;
    // Written by the thread before it closes the queue, read on the GUI thread after it has
    // handled everything.
    bool m_failed = false; // ErrorText holds why

    // The GUI thread's: the batches taken from the queue and the next datagram of the first.
    // A handler that runs a nested event loop must not see the next batch before the rest of
    // the current one, hence m_delivering.
    std::deque<Batch> m_handling;
    std::size_t m_next = 0;
    drelmon::ReentryGuard m_delivering;
    bool m_finished = false;
};
