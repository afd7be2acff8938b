#include "route.h"

#include "udptransfer.h"
#include "winsocket.h"

#include <algorithm>

namespace drelmon {

Route::Destination Route::Destination::to(const PeerAddress &address)
{
    Destination destination;
    destination.host = destination.typedHost = address.addressText();
    destination.port = address.port();
    destination.address = address;
    return destination;
}

bool Route::Target::same() const
{
    return socket && socket->generation() == generation;
}

bool Route::Target::current() const
{
    return same() && socket->Connected();
}

bool Route::delivers() const
{
    switch (kind) {
    case Kind::Client:
    case Kind::AllClients:
        return std::any_of(targets.begin(), targets.end(),
                           [](const Target &t) { return t.current(); });
    case Kind::Udp:
        if (destination.address)
            return destination.address->family() != PeerAddress::Family::None;
        // The endpoint's own checks, so that what it would refuse is never counted as sent.
        return udpHostGiven(destination.host) && destination.port != 0 &&
               udpAddressOf(destination.host, destination.port).has_value();
    case Kind::Nothing:
        break;
    }
    return false;
}

SendRoute Route::preview() const
{
    SendRoute route;
    route.tls = std::any_of(targets.begin(), targets.end(),
                            [](const Target &t) { return t.current() && t.socket->UsesTls(); });
    switch (kind) {
    case Kind::Client:
        route.kind = SendRoute::Kind::TcpClient;
        route.peer = targets.empty() ? std::string() : targets.front().peer;
        break;
    case Kind::AllClients:
        route.kind = SendRoute::Kind::TcpServer;
        route.clients = uint32_t(std::count_if(targets.begin(), targets.end(),
                                               [](const Target &t) { return t.current(); }));
        break;
    case Kind::Udp:
    case Kind::Nothing:
        if (kind == Kind::Udp || reason == Reason::NoEndpoint) {
            route.kind = SendRoute::Kind::Udp;
            route.peer = destination.typedHost;
            route.port = destination.port;
            route.udpAvailable = kind == Kind::Udp;
            route.udpHostGiven = udpHostGiven(destination.host);
            // Where it goes, written as every peer is: an IPv6 address in brackets.
            const std::optional<PeerAddress> address =
                udpAddressOf(destination.host, destination.port);
            route.udpHostIsAddress = address.has_value();
            if (address)
                route.peer =
                    address->isIPv6() ? '[' + address->addressText() + ']' : address->addressText();
        } else {
            route.kind = reason == Reason::Connecting ? SendRoute::Kind::TcpConnecting
                                                      : SendRoute::Kind::TcpIdle;
        }
        break;
    }
    return route;
}

std::string quoteHostAsTyped(const std::string &message, const Route::Destination &destination)
{
    const std::string quoted = '"' + destination.host + '"';
    if (message.compare(0, quoted.size(), quoted) != 0)
        return message;
    return '"' + destination.typedHost + '"' + message.substr(quoted.size());
}

} // namespace drelmon
