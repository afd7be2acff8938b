#include "workbenchtarget.h"

#include "contentview.h"
#include "mainwindow.h"
#include "outputmemo.h"

#include <QCheckBox>

#include <algorithm>
#include <cstring>
#include <stdexcept>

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
    it->socket->SendText(bytes);
    return true;
}

void WindowSendTarget::sendToAddress(const QString &address, const QByteArray &bytes)
{
    TUDP *udp = m_form.endpoint();
    if (!udp)
        throw std::runtime_error("UDP is not available: the UDP endpoint could not be created "
                                 "when the program started");
    const qsizetype colon = address.lastIndexOf(QLatin1Char(':'));
    const std::string host = address.left(colon).toStdString();
    const int32_t port = address.mid(colon + 1).toInt();
    // One datagram per DatagramSize bytes, as every UDP send of the window.
    TDatagramBuffer block;
    for (qsizetype at = 0; at < bytes.size(); at += DatagramSize) {
        const int n = int(std::min<qsizetype>(DatagramSize, bytes.size() - at));
        std::memcpy(block.data(), bytes.constData() + at, size_t(n));
        udp->SendBuf(block, n, host, port);
    }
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
