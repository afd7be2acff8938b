#include "hostlookup.h"

#include <QCoreApplication>
#include <QPointer>
#include <QThreadPool>

#include <algorithm>

#include <netdb.h>

namespace drelmon {

HostLookup::Answer HostLookup::lookUp(const QString &host, std::uint16_t port)
{
    Answer answer;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo *found = nullptr;
    const int error = ::getaddrinfo(host.toUtf8().constData(), nullptr, &hints, &found);
    if (error != 0) {
        answer.error = QStringLiteral("no address of either family (%1)")
                           .arg(QString::fromLocal8Bit(::gai_strerror(error)));
        return answer;
    }
    for (const addrinfo *a = found; a; a = a->ai_next) {
        PeerAddress address(a->ai_addr, a->ai_addrlen);
        if (address.isNull())
            continue;
        address.setPort(port);
        if (std::find(answer.addresses.begin(), answer.addresses.end(), address) ==
            answer.addresses.end())
            answer.addresses.push_back(address);
    }
    ::freeaddrinfo(found);
    if (answer.addresses.empty())
        answer.error = QStringLiteral("no address of either family");
    return answer;
}

void HostLookup::start(const QString &host, std::uint16_t port, QObject *context,
                       std::function<void(const Answer &)> done)
{
    QPointer<QObject> owner(context);
    QThreadPool::globalInstance()->start([host, port, owner, done = std::move(done)] {
        const Answer answer = lookUp(host, port);
        // The application outlives the pool's tasks; the owner may not.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [owner, done, answer] {
                if (owner)
                    done(answer);
            },
            Qt::QueuedConnection);
    });
}

} // namespace drelmon
