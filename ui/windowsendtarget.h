#pragma once

// The work bench's way into the window: sends through the window's session, by the route Send
// takes, to one connection or to one UDP address, so that saved messages, repeats and replies
// are queued and paced with typed sends; and shows what it did in the window's Content area
// and Log. It gives each TCP connection whose bytes the bench sees an id of its own, so that a
// reply that waits never reaches a later connection that happens to reuse the object or its
// memory.
//
// GUI thread only; the host (the window, as the bench sees it) outlives its target.

#include "sendtarget.h"

#include <QHash>
#include <QPointer>

class TCustomWinSocket;
class WorkbenchHost;

class WindowSendTarget final : public drelmon::SendTarget
{
public:
    explicit WindowSendTarget(WorkbenchHost &host) : m_host(host) {}

    void sendByRoute(const QByteArray &bytes, Done done) override;
    bool sendToStream(quint64 stream, const QByteArray &bytes, Done done) override;
    void sendToAddress(const QString &address, const QByteArray &bytes, Done done) override;
    void echo(const QString &text) override;
    void log(const QString &line) override;

    // The id of the connection as it is now; a new one after it was closed and opened again.
    quint64 streamOf(TCustomWinSocket *socket);
    // The connection ended: its id is given up; returns it (0 when it had none).
    quint64 forget(TCustomWinSocket *socket);

private:
    struct Stream
    {
        quint64 id = 0;
        QPointer<TCustomWinSocket> socket;
        quint64 generation = 0;
    };

    WorkbenchHost &m_host;
    QHash<TCustomWinSocket *, Stream> m_streams;
    QHash<quint64, TCustomWinSocket *> m_byId;
    quint64 m_nextId = 1;
};
