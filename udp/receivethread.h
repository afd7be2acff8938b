#pragma once

// The worker behind a listening UDP socket. It owns the socket, waits for datagrams and hands
// every datagram, the receive error that ends it and its own end to the GUI thread, waiting
// there until the handler has run. It releases itself when its loop is over; nothing joins it.

#include "uniquefd.h"
#include "udptransfer.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>

// The stop request of one receive thread together with the wake-up that carries it into the
// thread's blocked wait. The thread and the listener that references it share it, so the
// wake-up descriptor is closed by whichever lets go last and is never signalled once closed.
class TStopSignal
{
public:
    TStopSignal();
    TStopSignal(const TStopSignal &) = delete;
    TStopSignal &operator=(const TStopSignal &) = delete;

    // Sets the flag first, then wakes the wait, so a woken thread always finds the flag set.
    void Request() noexcept;
    bool Requested() const noexcept { return m_requested.load(std::memory_order_acquire); }

    // -1 when no wake-up could be made; the receive time-out then bounds how long a stop
    // request goes unnoticed.
    int WakeFd() const noexcept { return m_wake.get(); }

private:
    std::atomic<bool> m_requested{false};
    drelmon::UniqueFd m_wake;
};

// Whether the listener that started a thread still exists. Read and written on the GUI thread
// only: the thread merely carries it into its hand-offs.
struct TListenerGate
{
    bool Attached = true;
};

class TReceiveThread
{
public:
    using TNotifyEvent = std::function<void(TReceiveThread *Sender)>;

    // Takes over Socket and starts the thread once every field is set. If the thread cannot
    // be started, the socket is closed and std::runtime_error is raised.
    static TReceiveThread *Start(drelmon::UniqueFd Socket, TUdpReceiveEvent OnReceive, TNotifyEvent OnStopped,
                                 TUdpErrorEvent OnError, std::shared_ptr<TStopSignal> Stop,
                                 std::shared_ptr<const TListenerGate> Gate);

    TReceiveThread(const TReceiveThread &) = delete;
    TReceiveThread &operator=(const TReceiveThread &) = delete;

    std::string ErrorText;
    drelmon::UniqueFd Socket;
    TUdpReceiveEvent OnReceive;
    TNotifyEvent OnStopped;
    TUdpErrorEvent OnError;
    TDatagramBuffer Buf{};
    sockaddr_in From{};
    int32_t Len = 0;

private:
    TReceiveThread(drelmon::UniqueFd Socket, TUdpReceiveEvent OnReceive, TNotifyEvent OnStopped,
                   TUdpErrorEvent OnError, std::shared_ptr<TStopSignal> Stop,
                   std::shared_ptr<const TListenerGate> Gate);
    ~TReceiveThread() = default;

    void Execute();
    bool Terminated() const noexcept { return m_stop->Requested(); }
    void Terminate() noexcept { m_stop->Request(); }
    void FailWith(int code);

    void DoReceive();
    void DoError();
    void DoStop();
    template <typename Step>
    void Synchronize(Step step, bool last = false);

    std::shared_ptr<TStopSignal> m_stop;
    std::shared_ptr<const TListenerGate> m_gate;
};
