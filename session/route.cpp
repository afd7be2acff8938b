#include "route.h"

#include "winsocket.h"

#include <algorithm>

#include <arpa/inet.h>

namespace drelmon {

namespace {

// Shortest host text that the endpoint takes as given.
constexpr std::size_t MinHostLength = 5;

bool hostIsAddress(const std::string &host)
{
    // inet_addr reports failure with the all-ones address, so the endpoint refuses that too.
    return ::inet_addr(host.c_str()) != INADDR_NONE;
}

} // namespace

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
        return destination.host.size() >= MinHostLength && destination.port != 0 &&
               hostIsAddress(destination.host);
    case Kind::Nothing:
        break;
    }
    return false;
}

SendRoute Route::preview() const
{
    SendRoute route;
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
            route.udpHostGiven = destination.host.size() >= MinHostLength;
            route.udpHostIsAddress = hostIsAddress(destination.host);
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
