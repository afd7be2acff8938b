#include "windowsendtarget.h"

#include "workbenchhost.h"

#include "peeraddress.h"
#include "session.h"
#include "winsocket.h"

#include <optional>

namespace {

// The session's report as the work bench takes it.
std::function<void(const drelmon::SendOutcome &)> reported(drelmon::SendTarget::Done done)
{
    return [done = std::move(done)](const drelmon::SendOutcome &outcome) {
        if (done)
            done(QString::fromStdString(outcome.error));
    };
}

} // namespace

void WindowSendTarget::sendByRoute(const QByteArray &bytes, Done done)
{
    m_host.session().send(bytes, reported(std::move(done)));
}

bool WindowSendTarget::sendToStream(quint64 stream, const QByteArray &bytes, Done done)
{
    TCustomWinSocket *socket = m_byId.value(stream);
    const auto it = socket ? m_streams.constFind(socket) : m_streams.cend();
    if (it == m_streams.cend() || !it->socket || it->socket->generation() != it->generation ||
        !it->socket->Connected())
        return false;
    // Through the session's one TCP queue: a reply waits for a file going out to that peer.
    m_host.session().sendTo(it->socket.data(), bytes, reported(std::move(done)));
    return true;
}

void WindowSendTarget::sendToAddress(const QString &address, const QByteArray &bytes, Done done)
{
    // Through the session's one UDP pacer, after whatever is going out.
    const std::optional<drelmon::PeerAddress> to =
        drelmon::PeerAddress::fromText(address.toStdString());
    if (!to) {
        if (done)
            done(QLatin1Char('"') + address + QStringLiteral("\" не является IP-адресом"));
        return;
    }
    m_host.session().sendTo(drelmon::Route::Destination::to(*to), bytes, reported(std::move(done)));
}

void WindowSendTarget::echo(const QString &text)
{
    m_host.echoSent(text);
}

void WindowSendTarget::log(const QString &line)
{
    m_host.log(line);
}

quint64 WindowSendTarget::streamOf(TCustomWinSocket *socket)
{
    auto it = m_streams.find(socket);
    if (it != m_streams.end() && it->socket && it->generation == socket->generation())
        return it->id;
    if (it != m_streams.end())
        m_byId.remove(it->id);
    const Stream stream{m_nextId++, socket, socket->generation()};
    m_streams.insert(socket, stream);
    m_byId.insert(stream.id, socket);
    return stream.id;
}

quint64 WindowSendTarget::forget(TCustomWinSocket *socket)
{
    const auto it = m_streams.find(socket);
    if (it == m_streams.end())
        return 0;
    const quint64 id = it->id;
    m_byId.remove(id);
    m_streams.erase(it);
    return id;
}
