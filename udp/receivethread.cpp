#include "receivethread.h"

#include "udpsocketerror.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QtGlobal>

#include <algorithm>
#include <cerrno>
#include <chrono>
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

// How long one hand-off runs handlers before it leaves the rest to the next, so that the
// window paints in between.
constexpr std::chrono::milliseconds DrainBudget{4};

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

// Qt's event queue passes a request through primitives that ThreadSanitizer does not see, so it
// is told here that the drain on the GUI thread is ordered after the post.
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
template <typename Step> void runWarningOnThrow(Step step)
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

// Asks the system to stamp every datagram with the time it arrived, so that a thread held up
// (or a GUI thread that is busy) does not move the time a datagram is shown with.
void requestArrivalTimes(int fd)
{
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
}

// Room for one datagram of any size UDP carries; a larger one (possible only as an IPv6
// jumbogram) is reported, not cut.
constexpr std::size_t SlotSize = std::size_t(1) << 16;
static_assert(SlotSize >= std::size_t(drelmon::LargestDatagram));

// The thread's landing place for one receive call of up to ReceiveCallSize datagrams.
struct ReceiveArea
{
    // Left uninitialised, so that only the pages that datagrams fill are ever touched.
    std::unique_ptr<char[]> bytes{new char[std::size_t(ReceiveCallSize) * SlotSize]};
    std::vector<mmsghdr> messages = std::vector<mmsghdr>(ReceiveCallSize);
    std::vector<iovec> pieces = std::vector<iovec>(ReceiveCallSize);
    std::vector<sockaddr_storage> senders = std::vector<sockaddr_storage>(ReceiveCallSize);
    struct Control
    {
        alignas(cmsghdr) char bytes[CMSG_SPACE(sizeof(timespec))];
    };
    std::vector<Control> controls = std::vector<Control>(ReceiveCallSize);
    // The clock when the last call returned; the time of a datagram that carries no stamp.
    TArrivalTime received;

    char *slot(int i) const { return bytes.get() + std::size_t(i) * SlotSize; }

    // Takes up to count datagrams that are waiting, without blocking; recvmmsg's result.
    // MSG_TRUNC makes the system tell the real length of a datagram too large for its slot,
    // whose tail it would otherwise drop silently.
    int receive(int fd, int count)
    {
        for (int i = 0; i < count; ++i) {
            pieces[i] = {slot(i), SlotSize};
            messages[i] = {};
            messages[i].msg_hdr.msg_name = &senders[i];
            messages[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
            messages[i].msg_hdr.msg_iov = &pieces[i];
            messages[i].msg_hdr.msg_iovlen = 1;
            messages[i].msg_hdr.msg_control = controls[i].bytes;
            messages[i].msg_hdr.msg_controllen = sizeof controls[i].bytes;
        }
        const int got =
            ::recvmmsg(fd, messages.data(), unsigned(count), MSG_DONTWAIT | MSG_TRUNC, nullptr);
        received = std::chrono::system_clock::now();
        return got;
    }

    bool overlong(int i) const
    {
        return messages[i].msg_len > SlotSize || (messages[i].msg_hdr.msg_flags & MSG_TRUNC) != 0;
    }

    drelmon::PeerAddress sender(int i) const
    {
        return drelmon::PeerAddress(reinterpret_cast<const sockaddr *>(&senders[i]),
                                    messages[i].msg_hdr.msg_namelen);
    }

    TArrivalTime arrival(int i)
    {
        msghdr &header = messages[i].msg_hdr;
        for (cmsghdr *c = CMSG_FIRSTHDR(&header); c; c = CMSG_NXTHDR(&header, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS)
                continue;
            timespec stamp;
            std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
            return TArrivalTime(std::chrono::duration_cast<TArrivalTime::duration>(
                std::chrono::seconds(stamp.tv_sec) + std::chrono::nanoseconds(stamp.tv_nsec)));
        }
        return received;
    }
};

const QEvent::Type DrainEventType = static_cast<QEvent::Type>(QEvent::registerEventType());

// A request to run one thread's drain on the GUI thread. It holds the thread, so that the
// thread outlives every request still on its way. It ends on the GUI thread, delivered or not
// (Qt deletes what is still queued when the application goes), and is ordered after its post
// either way.
class DrainEvent : public QEvent
{
public:
    explicit DrainEvent(std::shared_ptr<TReceiveThread> thread)
        : QEvent(DrainEventType), m_thread(std::move(thread))
    {}
    ~DrainEvent() override { handOffAcquire(this); }
    TReceiveThread *thread() const { return m_thread.get(); }

private:
    std::shared_ptr<TReceiveThread> m_thread;
};

} // namespace

class TReceiveThread::Receiver : public QObject
{
public:
    bool event(QEvent *e) override
    {
        if (e->type() != DrainEventType)
            return QObject::event(e);
        handOffAcquire(e);
        static_cast<DrainEvent *>(e)->thread()->drain();
        return true;
    }
};

TReceiveThread *TReceiveThread::Start(drelmon::UniqueFd Socket,
                                      std::shared_ptr<const TUdpEvents> Events,
                                      TNotifyEvent OnStopped, std::shared_ptr<TStopSignal> Stop,
                                      std::shared_ptr<const TListenerGate> Gate)
{
    enlargeReceiveBuffer(Socket.get());
    requestArrivalTimes(Socket.get());
    const std::shared_ptr<TReceiveThread> thread(
        new TReceiveThread(std::move(Socket), std::move(Events), std::move(OnStopped),
                           std::move(Stop), std::move(Gate)),
        [](TReceiveThread *ended) { delete ended; });
    try {
        std::thread([self = thread]() mutable {
            TReceiveThread *const running = self.get();
            running->Execute(std::move(self));
        }).detach();
    } catch (const std::system_error &e) {
        throw std::runtime_error(std::string("Ошибка при запуске потока приёма:\r\n") + e.what());
    }
    return thread.get();
}

TReceiveThread::TReceiveThread(drelmon::UniqueFd Socket, std::shared_ptr<const TUdpEvents> Events,
                               TNotifyEvent OnStopped, std::shared_ptr<TStopSignal> Stop,
                               std::shared_ptr<const TListenerGate> Gate)
    : Socket(std::move(Socket)), Events(std::move(Events)), OnStopped(std::move(OnStopped)),
      m_stop(std::move(Stop)), m_gate(std::move(Gate)),
      m_room(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    if (QCoreApplication::instance())
        m_receiver = std::make_unique<Receiver>();
}

TReceiveThread::~TReceiveThread() = default;

// ---- The receive thread ----

void TReceiveThread::Execute(std::shared_ptr<TReceiveThread> self)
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
        const int got =
            area.receive(Socket.get(), int(std::min<std::size_t>(room, ReceiveCallSize)));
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
        for (int i = 0; i < got; ++i) {
            if (area.overlong(i)) {
                batch.appendOverlong(area.sender(i), area.arrival(i));
                continue;
            }
            const unsigned length = area.messages[i].msg_len;
            if (length == 0)
                continue; // an empty datagram raises nothing
            batch.append(area.sender(i), area.arrival(i), area.slot(i), length);
        }
        room = exchange(batch, false);
    }
    end(batch, failure, std::move(self));
}

// Hands the gathered batch over when the GUI thread is ready for it (or when forced, or when it
// has grown large), and returns how many more datagrams fit in the queue.
std::size_t TReceiveThread::exchange(Batch &batch, bool force)
{
    const drelmon::BatchQueue::Offer offer = m_queue.offer(batch, force);
    if (offer.post)
        postDrain(shared_from_this());
    return offer.room;
}

// Waits for the socket (or, forRoom, for the GUI thread to make room) or for a stop request.
// False when waiting itself failed; failure then holds the error.
bool TReceiveThread::wait(bool forRoom, int &failure)
{
    // poll ignores a negative descriptor, so a missing wake-up only leaves the time-out.
    pollfd waits[2] = {{forRoom ? m_room.get() : Socket.get(), POLLIN, 0},
                       {m_stop->wakeFd(), POLLIN, 0}};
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

void TReceiveThread::end(Batch &batch, int failure, std::shared_ptr<TReceiveThread> self)
{
    // The socket goes before the stop notice, so a handler of OnStop can listen on the same
    // port again at once.
    Socket.reset();
    if (failure != 0) {
        ErrorText = drelmon::socketErrorTextFor(failure);
        m_failed = true;
    }
    m_queue.close(batch);
    // The last request carries the thread's own hold on itself, and nothing here touches the
    // thread after it: it may be freed on the GUI thread at once.
    postDrain(std::move(self));
}

// Posts a request for a drain that holds the thread through holder.
void TReceiveThread::postDrain(std::shared_ptr<TReceiveThread> holder)
{
    Receiver *const receiver = m_receiver.get();
    if (!receiver)
        return;
    auto *request = new DrainEvent(std::move(holder));
    handOffRelease(request);
    QCoreApplication::postEvent(receiver, request);
}

// ---- The GUI thread ----

void TReceiveThread::drain()
{
    if (m_delivering.isLocked()) {
        // A handler runs an event loop of its own: this hand-off is given back, and the drain
        // that runs the handler posts the next one once it is done.
        m_queue.giveBack();
        return;
    }
    m_queue.take(m_handling);

    std::vector<Batch> finished;
    {
        const drelmon::ReentryLocker delivering(m_delivering);
        deliver(finished);
    }

    const drelmon::BatchQueue::Release release = m_queue.release(finished, !m_handling.empty());
    if (release.wake && m_room.valid()) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(m_room.get(), &one, sizeof one);
    }

    if (release.post)
        postDrain(shared_from_this());
    else if (release.ended && !m_finished)
        finish();
}

// Raises OnReceive for the datagrams taken, in order, for DrainBudget at most, and moves the
// batches it has finished to finished. A stop takes effect at once: once it is requested (or
// the owner is gone), no further datagram of this thread reaches a handler, even one that was
// already queued.
void TReceiveThread::deliver(std::vector<Batch> &finished)
{
    const auto deadline = std::chrono::steady_clock::now() + DrainBudget;
    while (!m_handling.empty()) {
        Batch &batch = m_handling.front();
        while (m_next < batch.datagramCount()) {
            if (Terminated() || !m_gate->attached) {
                m_next = batch.datagramCount();
                break;
            }
            const Batch::Datagram &datagram = batch.datagram(m_next++);
            if (datagram.Len < 0) {
                // Reported with its sender; receiving goes on.
                const std::string text =
                    drelmon::socketErrorTextFor(EMSGSIZE) + ", from " + datagram.From.text();
                runWarningOnThrow([this, &text] {
                    if (const TUdpErrorEvent handler = Events ? Events->OnError : nullptr)
                        handler(text);
                });
            } else {
                From = datagram.From;
                Buf = batch.bytes(datagram);
                Len = datagram.Len;
                Arrived = datagram.Arrived;
                runWarningOnThrow([this] { DoReceive(); });
                Buf = nullptr;
            }
            if (m_next < batch.datagramCount() && std::chrono::steady_clock::now() >= deadline)
                return;
        }
        finished.push_back(std::move(batch));
        m_handling.pop_front();
        m_next = 0;
        if (!m_handling.empty() && std::chrono::steady_clock::now() >= deadline)
            return;
    }
}

// The last notices: the error that ended the loop, then the stop notice. The handlers are let
// go here, so that whatever they hold is released on the thread that made it.
void TReceiveThread::finish()
{
    m_finished = true;
    if (m_failed && m_gate->attached)
        runWarningOnThrow([this] { DoError(); });
    if (m_gate->attached)
        runWarningOnThrow([this] { DoStop(); });
    Events.reset();
    OnStopped = nullptr;
    Terminate();
}

void TReceiveThread::DoReceive()
{
    // Called through a copy, so that a handler that frees what holds it (the endpoint that
    // closes with the window) does not pull itself out from under its own call.
    if (const TUdpReceiveEvent handler = Events ? Events->OnReceive : nullptr; handler && Buf)
        handler(From, Buf, Len, Arrived);
}

void TReceiveThread::DoError()
{
    if (const TUdpErrorEvent handler = Events ? Events->OnError : nullptr)
        handler(ErrorText);
}

void TReceiveThread::DoStop()
{
    if (OnStopped)
        OnStopped(this);
}
