#include "udptransfer.h"

#include "receivethread.h"
#include "udpsocketerror.h"
#include "uniquefd.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include <fcntl.h>

namespace {

constexpr std::chrono::milliseconds PauseAfterDatagram{10};

// Sends Size bytes from Data as a series of datagrams of at most DatagramSize bytes to the
// sender's defaults, pausing after each so that a slow receiver is not flooded.
void sendSeries(TUDPSender &sender, const char *data, std::size_t size)
{
    TDatagramBuffer block;
    std::size_t remaining = size;
    while (remaining > 0) {
        const std::size_t chunk = std::min(remaining, block.size());
        std::memcpy(block.data(), data + (size - remaining), chunk);
        const int32_t sent = sender.SendBuf(block, static_cast<int32_t>(chunk), std::string(), 0);
        remaining -= std::min(remaining, static_cast<std::size_t>(sent));
        std::this_thread::sleep_for(PauseAfterDatagram);
    }
}

} // namespace

struct TUDP::Replies : TListenerGate
{
    std::shared_ptr<TStopSignal> Stop = std::make_shared<TStopSignal>();
};

// Replies to what the endpoint sends come back to the sending socket's port. A reader of its
// own serves that socket through a duplicate descriptor, which the reader owns and closes; the
// sender keeps sending through its own. The reader is given the endpoint's events themselves,
// not a copy, since the window sets them after the construction.
TUDP::TUDP() : Listener(std::make_unique<TUdpListener>()), m_replies(std::make_shared<Replies>())
{
    drelmon::UniqueFd replySocket(::fcntl(Socket, F_DUPFD_CLOEXEC, 0));
    if (!replySocket.valid())
        drelmon::raiseWithSocketError("Ошибка при запуске потока приёма:\r\n");
    // The endpoint's own events, held through the reader's gate: the gate, not the pointer,
    // tells whether the endpoint is still there.
    TReceiveThread::Start(
        std::move(replySocket),
        std::shared_ptr<const TUdpEvents>(m_replies, static_cast<TUdpEvents *>(this)), nullptr,
        m_replies->Stop, m_replies);
}

TUDP::~TUDP()
{
    // The listener and the reader of replies go first, so that no notice reaches this
    // endpoint's handlers while the sending socket is being closed.
    Listener.reset();
    m_replies->Stop->request();
    m_replies->attached = false;
}

bool TUDP::Listen()
{
    static_cast<TUdpEvents &>(*Listener) = *this;
    return Listener->Listen(Port);
}

void TUDP::StopListen()
{
    Listener->StopListen();
}

bool TUDP::IsListening()
{
    return Listener->IsListening();
}

void TUDP::SendString(const std::string &S)
{
    sendSeries(*this, S.data(), S.size());
}

void TUDP::SendBuffer(const void *Buf, int32_t Len)
{
    if (Len <= 0)
        return;
    sendSeries(*this, static_cast<const char *>(Buf), static_cast<std::size_t>(Len));
}
