#include "udpsocket.h"

#include <cerrno>
#include <utility>

#include <arpa/inet.h>
#include <sys/socket.h>

namespace drelmon {

sockaddr_in ipv4Address(in_addr_t address, int32_t port)
{
    sockaddr_in result{};
    result.sin_family = AF_INET;
    result.sin_port = htons(static_cast<uint16_t>(port & 0xFFFF));
    result.sin_addr.s_addr = address;
    return result;
}

namespace {

bool noIPv6(int error)
{
    return error == EAFNOSUPPORT || error == EPROTONOSUPPORT || error == EADDRNOTAVAIL;
}

} // namespace

OpenedSocket openUdpSocket(int32_t port)
{
    OpenedSocket result;
    UniqueFd v6(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
    if (v6.valid()) {
        // Off is Linux's default, unless the machine was told otherwise.
        const int off = 0;
        ::setsockopt(v6.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
        sockaddr_in6 local{};
        local.sin6_family = AF_INET6;
        local.sin6_addr = in6addr_any;
        local.sin6_port = htons(static_cast<uint16_t>(port & 0xFFFF));
        if (::bind(v6.get(), reinterpret_cast<const sockaddr *>(&local), sizeof local) == 0) {
            result.fd = std::move(v6);
            result.dualStack = true;
            return result;
        }
        if (!noIPv6(errno)) {
            result.error = errno;
            result.bindFailed = true;
            return result;
        }
    } else if (!noIPv6(errno)) {
        result.error = errno;
        return result;
    }

    UniqueFd v4(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
    if (!v4.valid()) {
        result.error = errno;
        return result;
    }
    const sockaddr_in local = ipv4Address(htonl(INADDR_ANY), port);
    if (::bind(v4.get(), reinterpret_cast<const sockaddr *>(&local), sizeof local) != 0) {
        result.error = errno;
        result.bindFailed = true;
        return result;
    }
    result.fd = std::move(v4);
    return result;
}

} // namespace drelmon
