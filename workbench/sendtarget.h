#pragma once

#include <QByteArray>
#include <QString>

// What the saved messages, the repeats and the replies need from the window that owns the
// connections: the ways to send, and the two areas that show what happened.

namespace drelmon {

class SendTarget
{
public:
    virtual ~SendTarget() = default;

    // Sends bytes where Send would send a typed message now: the client's connection, every
    // counted client of the server, or the UDP destination of the connection row. Raises
    // std::exception (UTF-8 message) when the send fails.
    virtual void sendByRoute(const QByteArray &bytes) = 0;
    // To one TCP connection, by the id the window gave it when its bytes arrived; false when
    // that connection is gone.
    virtual bool sendToStream(quint64 stream, const QByteArray &bytes) = 0;
    // To one UDP address, "a.b.c.d:port". Raises std::exception when the send fails.
    virtual void sendToAddress(const QString &address, const QByteArray &bytes) = 0;

    // Shows what was sent in the Content area, when "Write to content" asks for it.
    virtual void echo(const QString &text) = 0;
    virtual void log(const QString &line) = 0;
};

} // namespace drelmon
