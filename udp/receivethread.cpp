#include "receivethread.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QtGlobal>

#include <algorithm>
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
#include <unistd.h>

namespace {

// How long one wait may last without a datagram or a wake-up; a stop request that the wake-up
// failed to carry is noticed after this at the latest.
constexpr int ReceiveTimeoutMs = 10000;
// How often a thread that waits for room looks again when it has no wake-up for it.
constexpr int RoomRetryMs = 10;

// Datagrams taken from the socket in one call.
constexpr int ReceiveCallSize = 64;

// While a hand-off is on its way, the thread gathers what it receives and hands it over once
// the GUI thread has taken the queue, or once this much has gathered: the queue holds a few
// large batches, not one per receive call.
constexpr std::size_t HandOverBytes = std::size_t(1) << 20;
constexpr std::size_t HandOverDatagrams = 4096;
// Emptied batches kept for reuse, so that a steady stream allocates nothing.
constexpr std::size_t SpareBatches = 2;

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

// Qt's queued hand-off passes through primitives that ThreadSanitizer does not see, so it is
// told here that the step on the GUI thread is ordered after the post.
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

// A handler that raises must neither end the thread's stream of notices nor reach the event
// loop, so its exception stops here.
template <typename Step>
void guarded(Step step)
{
    try {
        step();
    } catch (const std::exception &e) {
        qWarning("UDP receive handler raised: %s", e.what());
    } catch (...) {
        qWarning("UDP receive handler raised an unknown exception");
    }
}

// Asks for a receive buffer that carries bursts while the thread is held up. With CAP_NET_ADMIN
// the system's ceiling does not apply; otherwise the system caps SO_RCVBUF at
// net.core.rmem_max by itself, which is as much as an unprivileged socket gets.
void enlargeReceiveBuffer(int fd)
{
    int current = 0;
    socklen_t length = sizeof current;
    // The system reports twice what was asked for (its bookkeeping included).
    if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &current, &length) == 0 &&
        current / 2 >= drelmon::WantedReceiveBuffer)
        return;
    const int wanted = drelmon::WantedReceiveBuffer;
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &wanted, sizeof wanted) == 0)
        return;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &wanted, sizeof wanted);
}

// The thread's landing place for one receive call of up to ReceiveCallSize datagrams.
struct ReceiveArea
{
    std::vector<char> bytes = std::vector<char>(std::size_t(ReceiveCallSize) * DatagramSize);
    std::vector<mmsghdr> messages = std::vector<mmsghdr>(ReceiveCallSize);
    std::vector<iovec> pieces = std::vector<iovec>(ReceiveCallSize);
    std::vector<sockaddr_in> senders = std::vector<sockaddr_in>(ReceiveCallSize);

    // Takes up to count datagrams that are waiting, without blocking; recvmmsg's result.
    // MSG_TRUNC makes the system tell the real length of an over-long datagram, whose tail it
    // would otherwise drop silently.
    int receive(int fd, int count)
    {
        for (int i = 0; i < count; ++i) {
            pieces[i] = {bytes.data() + std::size_t(i) * DatagramSize, DatagramSize};
            messages[i] = {};
            messages[i].msg_hdr.msg_name = &senders[i];
            messages[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
            messages[i].msg_hdr.msg_iov = &pieces[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        return ::recvmmsg(fd, messages.data(), unsigned(count), MSG_DONTWAIT | MSG_TRUNC,
                          nullptr);
    }

    bool overlong(int i) const
    {
        return messages[i].msg_len > unsigned(DatagramSize) ||
               (messages[i].msg_hdr.msg_flags & MSG_TRUNC) != 0;
    }
};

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
                                      std::shared_ptr<const TListenerGate> Gate,
                                      drelmon::OverlongDatagram Overlong)
{
    enlargeReceiveBuffer(Socket.get());
    const std::shared_ptr<TReceiveThread> thread(
        new TReceiveThread(std::move(Socket), std::move(OnReceive), std::move(OnStopped),
                           std::move(OnError), std::move(Stop), std::move(Gate), Overlong),
        [](TReceiveThread *ended) { delete ended; });
    try {
        std::thread([thread] { thread->Execute(); }).detach();
    } catch (const std::system_error &e) {
        throw std::runtime_error(std::string("Ошибка при запуске потока приёма:\r\n") + e.what());
    }
    return thread.get();
}

TReceiveThread::TReceiveThread(drelmon::UniqueFd Socket, TUdpReceiveEvent OnReceive,
                               TNotifyEvent OnStopped, TUdpErrorEvent OnError,
                               std::shared_ptr<TStopSignal> Stop,
                               std::shared_ptr<const TListenerGate> Gate,
                               drelmon::OverlongDatagram Overlong)
    : Socket(std::move(Socket)), OnReceive(std::move(OnReceive)), OnStopped(std::move(OnStopped)),
      OnError(std::move(OnError)), m_stop(std::move(Stop)), m_gate(std::move(Gate)),
      m_overlong(Overlong), m_room(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
}

// ---- The receive thread ----

void TReceiveThread::Execute()
{
    ReceiveArea area;
    Batch batch;
    int failure = 0;
    std::size_t room = exchange(batch, false);

    while (!Terminated()) {
        if (room == 0) {
            // The queue is full: the socket keeps what follows until the GUI thread has
            // taken some.
            if (!wait(true, failure))
                break;
            room = exchange(batch, false);
            continue;
        }
        const int got = area.receive(Socket.get(), int(std::min<std::size_t>(room, ReceiveCallSize)));
        if (got < 0) {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                failure = errno;
                break;
            }
            // Nothing waits in the socket: what has gathered goes over before the thread
            // sleeps.
            room = exchange(batch, true);
            if (!wait(false, failure))
                break;
            continue;
        }
        for (int i = 0; i < got && failure == 0; ++i) {
            if (area.overlong(i)) {
                if (m_overlong == drelmon::OverlongDatagram::EndsReceiving)
                    failure = EMSGSIZE;
                else
                    batch.Datagrams.push_back({area.senders[i], batch.Bytes.size(), -1});
                continue;
            }
            const unsigned length = area.messages[i].msg_len;
            if (length == 0)
                continue; // an empty datagram raises nothing
            const char *start = area.bytes.data() + std::size_t(i) * DatagramSize;
            batch.Datagrams.push_back({area.senders[i], batch.Bytes.size(), int32_t(length)});
            batch.Bytes.insert(batch.Bytes.end(), start, start + length);
        }
        if (failure != 0)
            break;
        room = exchange(batch, false);
    }
    end(batch, failure);
}

// Hands the gathered batch over when the GUI thread is ready for it (or when forced, or when it
// has grown large), and returns how many more datagrams fit in the queue.
std::size_t TReceiveThread::exchange(Batch &batch, bool force)
{
    bool post = false;
    std::size_t room = 0;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        const bool handOver = !batch.empty() &&
                              (force || !m_drainPosted ||
                               batch.Datagrams.size() >= HandOverDatagrams ||
                               batch.Bytes.size() >= HandOverBytes);
        if (handOver) {
            m_queuedDatagrams += batch.Datagrams.size();
            m_queuedBytes += batch.Bytes.size();
            m_queue.push_back(std::move(batch));
            batch = Batch();
            if (!m_spare.empty()) {
                batch = std::move(m_spare.back());
                m_spare.pop_back();
            }
            post = !m_drainPosted;
            m_drainPosted = true;
        }
        const std::size_t datagrams = m_queuedDatagrams + batch.Datagrams.size();
        const std::size_t bytes = m_queuedBytes + batch.Bytes.size();
        // Counted as if every datagram to come were as large as they get.
        const std::size_t byteRoom =
            (drelmon::MaxQueuedBytes - std::min(bytes, drelmon::MaxQueuedBytes)) / DatagramSize;
        room = std::min(drelmon::MaxQueuedDatagrams -
                            std::min(datagrams, drelmon::MaxQueuedDatagrams),
                        byteRoom);
        if (room == 0)
            m_waitingForRoom = true;
    }
    if (post)
        postDrain();
    return room;
}

// Waits for the socket (or, forRoom, for the GUI thread to make room) or for a stop request.
// False when waiting itself failed; failure then holds the error.
bool TReceiveThread::wait(bool forRoom, int &failure)
{
    // poll ignores a negative descriptor, so a missing wake-up only leaves the time-out.
    pollfd waits[2] = {{forRoom ? m_room.get() : Socket.get(), POLLIN, 0},
                       {m_stop->WakeFd(), POLLIN, 0}};
    const int timeout = forRoom && !m_room.valid() ? RoomRetryMs : ReceiveTimeoutMs;
    if (::poll(waits, 2, timeout) < 0) {
        if (errno == EINTR)
            return true;
        failure = errno;
        return false;
    }
    if (forRoom && (waits[0].revents & POLLIN) != 0) {
        uint64_t count = 0;
        [[maybe_unused]] const ssize_t got = ::read(m_room.get(), &count, sizeof count);
    }
    return true;
}

void TReceiveThread::end(Batch &batch, int failure)
{
    // The socket goes before the stop notice, so a handler of OnStop can listen on the same
    // port again at once.
    Socket.reset();
    const std::string text = failure != 0 ? drelmon::socketErrorText(failure) : std::string();
    exchange(batch, true);
    bool post = false;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_ended = true;
        if (failure != 0) {
            ErrorText = text;
            m_failed = true;
        }
        post = !m_drainPosted;
        m_drainPosted = true;
    }
    if (post)
        postDrain();
}

// The application object lives on the GUI thread, so queuing to it is the way in. The step
// holds this thread, so that it outlives every notice still on its way.
void TReceiveThread::postDrain()
{
    QCoreApplication *app = QCoreApplication::instance();
    if (!app)
        return;
    auto step = [self = shared_from_this()] {
        handOffAcquire(self.get());
        self->drain();
    };
    handOffRelease(this);
    QMetaObject::invokeMethod(app, std::move(step), Qt::QueuedConnection);
}

// ---- The GUI thread ----

void TReceiveThread::drain()
{
    if (m_delivering) {
        // A handler runs an event loop of its own: the current drain goes on once it returns.
        m_drainAgain = true;
        return;
    }
    std::vector<Batch> taken;
    bool last = false;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_drainPosted = false;
        taken.swap(m_queue);
        last = m_ended;
    }

    m_delivering = true;
    std::size_t bytes = 0;
    std::size_t datagrams = 0;
    for (const Batch &batch : taken) {
        deliver(batch);
        bytes += batch.Bytes.size();
        datagrams += batch.Datagrams.size();
    }
    m_delivering = false;

    bool wake = false;
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_queuedBytes -= bytes;
        m_queuedDatagrams -= datagrams;
        for (Batch &batch : taken) {
            if (m_spare.size() >= SpareBatches)
                break;
            batch.Datagrams.clear();
            batch.Bytes.clear();
            m_spare.push_back(std::move(batch));
        }
        wake = m_waitingForRoom;
        m_waitingForRoom = false;
    }
    if (wake && m_room.valid()) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(m_room.get(), &one, sizeof one);
    }

    if (last)
        finish();
    else if (m_drainAgain) {
        m_drainAgain = false;
        postDrain();
    }
}

// A stop takes effect at once: once it is requested (or the owner is gone), no further
// datagram of this thread reaches a handler, even one that was already queued.
void TReceiveThread::deliver(const Batch &batch)
{
    for (const Batch::Datagram &datagram : batch.Datagrams) {
        if (Terminated() || !m_gate->Attached)
            return;
        if (datagram.Len < 0) {
            const std::string text = drelmon::socketErrorText(EMSGSIZE);
            guarded([this, &text] {
                if (OnError)
                    OnError(text);
            });
            continue;
        }
        From = datagram.From;
        Len = datagram.Len;
        std::memcpy(Buf.data(), batch.Bytes.data() + datagram.Offset, std::size_t(Len));
        guarded([this] { DoReceive(); });
    }
}

// The last notices: the error that ended the loop, then the stop notice. The handlers are let
// go here, so that whatever they hold is released on the thread that made it.
void TReceiveThread::finish()
{
    if (m_failed && m_gate->Attached)
        guarded([this] { DoError(); });
    if (m_gate->Attached)
        guarded([this] { DoStop(); });
    OnReceive = nullptr;
    OnStopped = nullptr;
    OnError = nullptr;
    Terminate();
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
