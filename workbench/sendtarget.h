#pragma once

// What the saved messages, the repeats and the replies need from the window that owns the
// connections: the ways to send, and the two areas that show what happened.
//
// A send may end at once, within the call, or later, when its bytes have gone out behind what
// was queued before; done is called once either way.
//
// GUI thread only: the work bench calls it there, and done is called there.

#include <QByteArray>
#include <QString>

#include <functional>

namespace drelmon {

class SendTarget
{
public:
    // How a send ended: the reason it could not go out whole (UTF-8), or empty.
    using Done = std::function<void(const QString &error)>;

    virtual ~SendTarget() = default;

    // Sends bytes where Send would send a typed message now: the client's connection, every
    // counted client of the server, or the UDP destination of the connection row.
    virtual void sendByRoute(const QByteArray &bytes, Done done) = 0;
    // To one TCP connection, by the id the window gave it when its bytes arrived; false (and
    // done not called) when that connection is gone.
    virtual bool sendToStream(quint64 stream, const QByteArray &bytes, Done done) = 0;
    // To one UDP address, "a.b.c.d:port".
    virtual void sendToAddress(const QString &address, const QByteArray &bytes, Done done) = 0;

    // Shows what was sent in the Content area, when "Write to content" asks for it.
    virtual void echo(const QString &text) = 0;
    virtual void log(const QString &line) = 0;
};

} // namespace drelmon
