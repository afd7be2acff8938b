#pragma once

// The listening half of the UDP layer: a socket bound to a port of every address, served by a
// receive thread that queues what arrives and hands it to the GUI thread in batches, where the
// listener's events are raised (OnListen at Listen, OnReceive per datagram, OnError, OnStop
// when the thread has stopped).
//
// The thread owns the socket and releases itself; the listener only refers to it and asks it
// to stop, and when the listener goes first, nothing of the thread reaches its handlers again.
// Listen raises std::runtime_error carrying only a message (UTF-8) when it cannot listen. GUI
// thread only.

#include "udptypes.h"

#include <cstdint>
#include <memory>

class TReceiveThread;

class TUdpListener : public TUdpEvents
{
public:
    TUdpListener();
    virtual ~TUdpListener();
    TUdpListener(const TUdpListener &) = delete;
    TUdpListener &operator=(const TUdpListener &) = delete;

    bool IsListening();
    bool Listen(int32_t Port);
    void StopListen();
    void ThreadStopped(TReceiveThread *Sender);

    TReceiveThread *Thread = nullptr; // not owning: a receive thread releases itself
    TSocket Socket = INVALID_SOCKET;

private:
    struct Link; // shared with the threads; cut when the listener goes
    std::shared_ptr<Link> m_link;
};
