#include "hosttext.h"

namespace drelmon {

HostText HostText::parse(const QString &host, std::uint16_t port)
{
    HostText result;
    if (host.isEmpty())
        return result;
    const QByteArray text = host.toUtf8();
    PeerAddress::ParseError why = PeerAddress::ParseError::NotAnAddress;
    if (const auto address = PeerAddress::fromAddressText(
            std::string_view(text.constData(), std::size_t(text.size())), port, &why)) {
        result.kind = Kind::Address;
        result.address = *address;
        return result;
    }
    result.kind = why == PeerAddress::ParseError::UnknownScope ? Kind::UnknownScope : Kind::Name;
    return result;
}

QString HostText::attemptText(const QString &host, std::uint16_t port)
{
    const HostText target = parse(host, port);
    if (target.kind == Kind::Address)
        return QString::fromStdString(target.address.text());
    return host + QLatin1Char(':') + QString::number(port);
}

} // namespace drelmon
