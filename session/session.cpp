#include "session.h"

#include "socketcomponents.h"
#include "tcpfeeder.h"
#include "udppacer.h"

#include <QString>

#include <limits>
#include <stdexcept>
#include <utility>

uint32_t ConnectedClients = 0;

namespace drelmon {

namespace {

std::string peerOf(const TCustomWinSocket *socket)
{
    // "a.b.c.d:port" or "[v6]:port", as every peer is written.
    return socket->RemotePeer().text();
}

Route::Target targetOf(TCustomWinSocket *socket)
{
    return {socket, socket->generation(), peerOf(socket)};
}

} // namespace

const char Session::UdpUnavailable[] =
    "UDP is not available: the UDP endpoint could not be created when the program started";

Session::Session(QObject *parent)
    : QObject(parent), m_cs(new TClientSocket(this)), m_ss(new TServerSocket(this)),
      m_feeder(new TcpFeeder(this)),
      m_pacer(new UdpPacer([this](const TDatagramBuffer &block, int size,
                                  const Route::Destination &to) { sendDatagram(block, size, to); },
                           this))
{
    m_cs->setObjectName(QStringLiteral("cs"));
    m_ss->setObjectName(QStringLiteral("ss"));
}

Session::~Session()
{
    // Nothing queued may run against connections or an endpoint on their way out.
    m_pacer->clear();
    m_feeder->clear();
    m_udp.reset();
    delete m_cs;
    delete m_ss;
}

void Session::setEndpoint(std::unique_ptr<TUDP> endpoint)
{
    if (!endpoint)
        m_pacer->clear();
    m_udp = std::move(endpoint);
}

void Session::resetClientCount()
{
    ConnectedClients = 0;
}

void Session::clientConnected()
{
    if (ConnectedClients < std::numeric_limits<uint32_t>::max())
        ++ConnectedClients;
}

void Session::clientDisconnected()
{
    if (ConnectedClients > 0)
        --ConnectedClients;
}

void Session::setChoice(std::function<Choice()> choice)
{
    m_choice = std::move(choice);
}

Route Session::route() const
{
    const Choice choice = m_choice ? m_choice() : Choice();
    Route route;
    if (choice.tcp) {
        if (m_cs->Active()) {
            route.kind = Route::Kind::Client;
            route.targets.push_back(targetOf(m_cs->Socket()));
        } else if (m_ss->Active()) {
            // Exactly the indices 0 to n - 1, n taken once; an index beyond the list fails on its
            // own and is passed over. Nothing runs here that could change the list, so once one
            // index is beyond it every later one is too.
            route.kind = Route::Kind::AllClients;
            const uint32_t n = ConnectedClients;
            for (uint32_t i = 0; i < n; ++i) {
                if (i >= uint32_t(std::max(m_ss->ActiveConnections(), 0)))
                    break;
                try {
                    route.targets.push_back(targetOf(m_ss->Connections(int(i))));
                } catch (...) {
                }
            }
        } else {
            route.reason =
                m_cs->Connecting() ? Route::Reason::Connecting : Route::Reason::NotConnected;
            return route;
        }
        route.reason = Route::Reason::None;
        return route;
    }
    route.destination = choice.destination;
    if (!m_udp) {
        route.reason = Route::Reason::NoEndpoint;
        return route;
    }
    route.kind = Route::Kind::Udp;
    route.reason = Route::Reason::None;
    return route;
}

quint64 Session::send(const QByteArray &bytes, Done done)
{
    return send(route(), bytes, std::move(done));
}

quint64 Session::send(const Route &route, const QByteArray &bytes, Done done)
{
    return start(route, ByteSource::fromBytes(bytes), false, std::move(done), {});
}

quint64 Session::sendTo(TCustomWinSocket *connection, const QByteArray &bytes, Done done)
{
    Route route;
    if (connection) {
        route.kind = Route::Kind::Client;
        route.reason = Route::Reason::None;
        route.targets.push_back(targetOf(connection));
    }
    return send(route, bytes, std::move(done));
}

quint64 Session::sendTo(const Route::Destination &destination, const QByteArray &bytes, Done done)
{
    Route route;
    route.destination = destination;
    route.kind = m_udp ? Route::Kind::Udp : Route::Kind::Nothing;
    route.reason = m_udp ? Route::Reason::None : Route::Reason::NoEndpoint;
    return send(route, bytes, std::move(done));
}

quint64 Session::stream(const Route &route, std::unique_ptr<ByteSource> source, Done done,
                        Progress progress)
{
    return start(route, std::move(source), true, std::move(done), std::move(progress));
}

quint64 Session::start(const Route &route, std::unique_ptr<ByteSource> source, bool stream,
                       Done done, Progress progress)
{
    const quint64 id = ++m_lastId;
    auto finished = [this, done = std::move(done)](const SendOutcome &outcome) {
        if (done)
            done(outcome);
        emit sendFinished(outcome);
    };
    switch (route.kind) {
    case Route::Kind::Client:
    case Route::Kind::AllClients: {
        TcpFeeder::Job job;
        job.id = id;
        job.kind = route.kind;
        job.targets = route.targets;
        job.source = std::move(source);
        job.stream = stream;
        job.progress = std::move(progress);
        job.finished = std::move(finished);
        m_feeder->enqueue(std::move(job));
        break;
    }
    case Route::Kind::Udp: {
        UdpPacer::Series series;
        series.id = id;
        series.destination = route.destination;
        series.source = std::move(source);
        series.progress = std::move(progress);
        series.finished = std::move(finished);
        if (m_udp && !route.destination.address) {
            // The endpoint's defaults follow the last send, also one that waits its turn.
            m_udp->Host = route.destination.host;
            m_udp->Port = route.destination.port;
        }
        m_pacer->enqueue(std::move(series));
        break;
    }
    case Route::Kind::Nothing: {
        SendOutcome outcome;
        outcome.id = id;
        outcome.size = source->size();
        if (route.reason == Route::Reason::NoEndpoint)
            outcome.error = UdpUnavailable;
        finished(outcome);
        break;
    }
    }
    return id;
}

void Session::sendDatagram(const TDatagramBuffer &block, int size, const Route::Destination &to)
{
    if (!m_udp)
        throw std::runtime_error(UdpUnavailable);
    if (to.address) {
        m_udp->SendDatagramTo(*to.address, block.data(), size);
        return;
    }
    m_udp->Host = to.host;
    m_udp->Port = to.port;
    try {
        m_udp->SendDatagram(block.data(), size);
    } catch (const std::runtime_error &e) {
        throw std::runtime_error(quoteHostAsTyped(e.what(), to));
    }
}

bool Session::cancel(quint64 id)
{
    return m_feeder->cancel(id) || m_pacer->cancel(id);
}

bool Session::isSending() const
{
    return !m_feeder->isIdle() || !m_pacer->isIdle();
}

} // namespace drelmon
