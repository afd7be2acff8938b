#include "workbenchtarget.h"

#include "contentview.h"
#include "mainwindow.h"
#include "outputmemo.h"
#include "session.h"

#include <QCheckBox>

#include <optional>
#include <stdexcept>
#include <string>

void WindowSendTarget::sendByRoute(const QByteArray &bytes)
{
    m_form.sendByRoute(bytes);
}

bool WindowSendTarget::sendToStream(quint64 stream, const QByteArray &bytes)
{
    TCustomWinSocket *socket = m_byId.value(stream);
    const auto it = socket ? m_streams.constFind(socket) : m_streams.cend();
    if (it == m_streams.cend() || !it->socket || it->socket->generation() != it->generation ||
        !it->socket->Connected())
        return false;
    // Through the session's one TCP queue: a reply waits for a file going out to that peer.
    m_form.session()->sendTo(it->socket, bytes);
    return true;
}

void WindowSendTarget::sendToAddress(const QString &address, const QByteArray &bytes)
{
    const std::optional<drelmon::PeerAddress> to =
        drelmon::PeerAddress::fromText(address.toStdString());
    if (!to)
        throw std::runtime_error('"' + address.toStdString() + "\" не является IP-адресом");
    // Through the session's one UDP pacer, after whatever is going out. A failure of the first
    // datagram comes back inside the call and is raised; a later one is logged.
    bool inside = true;
    std::string failure;
    m_form.session()->sendTo(drelmon::Route::Destination::to(*to), bytes,
                             [this, &inside, &failure](const drelmon::SendOutcome &outcome) {
                                 if (!outcome.failed())
                                     return;
                                 if (inside)
                                     failure = outcome.error;
                                 else
                                     log(QString::fromStdString(outcome.error));
                             });
    inside = false;
    if (!failure.empty())
        throw std::runtime_error(failure);
}

void WindowSendTarget::echo(const QString &text)
{
    if (m_form.CheckBox3->isChecked())
        m_form.Memo1->appendLine(text, m_form.sentNow());
}

void WindowSendTarget::log(const QString &line)
{
    m_form.Memo2->appendLine(line);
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
