#include "udplistener.h"

#include "receivethread.h"
#include "udpsocket.h"
#include "udpsocketerror.h"
#include "uniquefd.h"

#include <cerrno>
#include <stdexcept>
#include <string>
#include <utility>

// Shared with every thread this listener started. The gate tells a thread's hand-offs whether
// the listener still exists; ThreadStop is the stop signal of the thread that Thread refers to.
struct TUdpListener::Link : TListenerGate
{
    std::shared_ptr<TStopSignal> ThreadStop;
};

TUdpListener::TUdpListener() : m_link(std::make_shared<Link>())
{
    SocketStartup();
}

TUdpListener::~TUdpListener()
{
    if (Thread) {
        m_link->ThreadStop->request();
        Thread = nullptr;
    }
    m_link->ThreadStop.reset();
    m_link->attached = false;
}

bool TUdpListener::IsListening()
{
    if (!Thread)
        return false;
    if (m_link->ThreadStop->requested()) {
        // Forgotten from here on: its stop notice will find no match.
        Thread = nullptr;
        m_link->ThreadStop.reset();
        return false;
    }
    return true;
}

bool TUdpListener::Listen(int32_t Port)
{
    if (IsListening())
        return false;

    SocketStartup();

    // Datagrams of both families arrive on the one socket where the machine has IPv6.
    drelmon::OpenedSocket opened = drelmon::openUdpSocket(Port);
    drelmon::UniqueFd socket = std::move(opened.fd);
    Socket = socket.valid() ? socket.get() : INVALID_SOCKET;
    if (!opened.bindFailed && !socket.valid()) {
        errno = opened.error;
        drelmon::raiseWithSocketError("Ошибка при создании сокета:\r\n");
    }
    if (!socket.valid()) {
        // A port in use is what the fixed text says; any other cause (a port below 1024 without
        // the privilege for it, say) gets the system's reason on a line of its own.
        std::string message = "Ошибка при привязке сокета к адресу:\r\nВозмножно порт не свободен!";
        if (opened.error != EADDRINUSE)
            message += "\r\n" + drelmon::socketErrorTextFor(opened.error);
        throw std::runtime_error(message);
    }

    auto stop = std::make_shared<TStopSignal>();
    Thread = TReceiveThread::Start(
        std::move(socket), std::make_shared<const TUdpEvents>(*this),
        [this](TReceiveThread *Sender) { ThreadStopped(Sender); }, stop, m_link);
    m_link->ThreadStop = std::move(stop);

    if (OnListen)
        OnListen(this, Socket);
    return true;
}

void TUdpListener::StopListen()
{
    if (IsListening())
        m_link->ThreadStop->request();
}

void TUdpListener::ThreadStopped(TReceiveThread *Sender)
{
    if (!Thread || Sender != Thread)
        return;
    Thread = nullptr;
    m_link->ThreadStop.reset();
    if (OnStop)
        OnStop(this, Socket);
}
