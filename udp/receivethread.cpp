#include "receivethread.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QtGlobal>

#include <cerrno>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

namespace {

// How long one wait may last without a datagram or a wake-up; a stop request that the wake-up
// failed to carry is noticed after this at the latest.
constexpr int ReceiveTimeoutMs = 10000;

#if defined(__SANITIZE_THREAD__)
#define DRELMON_TSAN_ANNOTATE 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define DRELMON_TSAN_ANNOTATE 1
#endif
#endif

#ifdef DRELMON_TSAN_ANNOTATE
extern "C" void __tsan_acquire(void *addr);
extern "C" void __tsan_release(void *addr);
#endif

// Qt's blocking hand-off waits inside Qt on primitives that ThreadSanitizer does not see, so
// it is told here that each side of the hand-off is ordered after the other.
inline void handOffRelease([[maybe_unused]] void *token)
{
#ifdef DRELMON_TSAN_ANNOTATE
    __tsan_release(token);
#endif
}

inline void handOffAcquire([[maybe_unused]] void *token)
{
#ifdef DRELMON_TSAN_ANNOTATE
    __tsan_acquire(token);
#endif
}

} // namespace

TStopSignal::TStopSignal() : m_wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void TStopSignal::Request() noexcept
{
    m_requested.store(true, std::memory_order_release);
    if (m_wake.valid()) {
        const uint64_t one = 1;
        // A full counter already wakes the thread, so a failed write changes nothing.
        [[maybe_unused]] const ssize_t written = ::write(m_wake.get(), &one, sizeof one);
    }
}

TReceiveThread *TReceiveThread::Start(drelmon::UniqueFd Socket, TUdpReceiveEvent OnReceive,
                                      TNotifyEvent OnStopped, TUdpErrorEvent OnError,
                                      std::shared_ptr<TStopSignal> Stop,
                                      std::shared_ptr<const TListenerGate> Gate)
{
    auto *thread = new TReceiveThread(std::move(Socket), std::move(OnReceive),
                                      std::move(OnStopped), std::move(OnError), std::move(Stop),
                                      std::move(Gate));
    try {
        std::thread([thread] {
            thread->Execute();
            delete thread;
        }).detach();
    } catch (const std::system_error &e) {
        delete thread;
        throw std::runtime_error(std::string("Ошибка при запуске потока приёма:\r\n") + e.what());
    }
    return thread;
}

TReceiveThread::TReceiveThread(drelmon::UniqueFd Socket, TUdpReceiveEvent OnReceive, TNotifyEvent OnStopped,
                               TUdpErrorEvent OnError, std::shared_ptr<TStopSignal> Stop,
                               std::shared_ptr<const TListenerGate> Gate)
    : Socket(std::move(Socket)), OnReceive(std::move(OnReceive)), OnStopped(std::move(OnStopped)),
      OnError(std::move(OnError)), m_stop(std::move(Stop)), m_gate(std::move(Gate))
{
}

void TReceiveThread::Execute()
{
    socklen_t fromLen = sizeof From;
    pollfd waits[2] = {{Socket.get(), POLLIN, 0}, {m_stop->WakeFd(), POLLIN, 0}};
    const nfds_t waitCount = m_stop->WakeFd() >= 0 ? 2 : 1;

    while (!Terminated()) {
        waits[0].revents = 0;
        waits[1].revents = 0;
        const int ready = ::poll(waits, waitCount, ReceiveTimeoutMs);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            FailWith(errno);
            break;
        }
        // Nothing on the socket: a time-out or the wake-up. Either way the loop condition
        // decides whether to go on.
        if (waits[0].revents == 0)
            continue;

        // A datagram that is already queued when the stop arrives is still delivered: the
        // socket is read whenever it is readable, and the stop flag is checked only afterwards.
        fromLen = sizeof From;
        const ssize_t got = ::recvfrom(Socket.get(), Buf.data(), Buf.size(), MSG_TRUNC,
                                       reinterpret_cast<sockaddr *>(&From), &fromLen);
        if (got < 0) {
            // The receive time-out of the socket itself.
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                continue;
            FailWith(errno);
            break;
        }
        // Linux drops the tail of an over-long datagram silently; MSG_TRUNC makes it tell the
        // real length, and such a datagram ends listening like a receive error.
        if (got > static_cast<ssize_t>(Buf.size())) {
            Len = -1;
            FailWith(EMSGSIZE);
            break;
        }
        Len = static_cast<int32_t>(got);
        if (Len > 0)
            Synchronize([this] { DoReceive(); });
    }

    // The socket goes before the stop notice, so a handler of OnStop can listen on the same
    // port again at once.
    Socket.reset();
    Synchronize([this] { DoStop(); }, true);
    Terminate();
}

void TReceiveThread::FailWith(int code)
{
    errno = code;
    ErrorText = SocketErrorText();
    Synchronize([this] { DoError(); });
}

void TReceiveThread::DoReceive()
{
    if (OnReceive)
        OnReceive(From, Buf, Len);
}

void TReceiveThread::DoError()
{
    if (OnError)
        OnError(ErrorText);
}

void TReceiveThread::DoStop()
{
    if (OnStopped)
        OnStopped(this);
}

// Runs step on the GUI thread and waits for it. The application object lives on the GUI
// thread, so queuing to it is the way in. A handler that raises must neither end this thread
// nor reach the event loop, so its exception stops here. The last hand-off also lets go of the
// handlers there, so that whatever they hold is released on the thread that made it.
template <typename Step>
void TReceiveThread::Synchronize(Step step, bool last)
{
    QCoreApplication *app = QCoreApplication::instance();
    if (!app)
        return;
    handOffRelease(this);
    QMetaObject::invokeMethod(
        app,
        [this, &step, last] {
            handOffAcquire(this);
            if (m_gate->Attached) {
                try {
                    step();
                } catch (const std::exception &e) {
                    qWarning("UDP receive handler raised: %s", e.what());
                } catch (...) {
                    qWarning("UDP receive handler raised an unknown exception");
                }
            }
            if (last) {
                OnReceive = nullptr;
                OnStopped = nullptr;
                OnError = nullptr;
            }
            handOffRelease(this);
        },
        Qt::BlockingQueuedConnection);
    handOffAcquire(this);
}
