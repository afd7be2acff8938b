#include "hexinput.h"
#include "sendpreviewbuilder.h"

#include <QTest>

#include <string>

using drelmon::SendPreviewBuilder;
using drelmon::SendRoute;
using Kind = drelmon::SendRoute::Kind;

// Registers the enum with Qt's type system so that addColumn and QFETCH can carry it in a table.
// The macro belongs at global scope, before the first use.
Q_DECLARE_METATYPE(Kind)

namespace {

// A UDP peer is the bare host, and the sentence adds the port from its own field; a TCP peer
// already contains the port. The UDP flags keep their defaults, and the UDP rows rely on those
// passing the checks.
SendRoute routeOf(Kind kind)
{
    SendRoute route;
    route.kind = kind;
    route.peer = kind == Kind::Udp ? "127.0.0.1" : "127.0.0.1:7777";
    route.port = 7777;
    route.clients = 2;
    return route;
}

// The explicit size keeps zero bytes, which any pair that is not hexadecimal produces.
QByteArray bytesOf(const std::string &s)
{
    return QByteArray(s.data(), qsizetype(s.size()));
}

} // namespace

// The sentence Send's preview shows, and the payload it counts, for typed bytes and a route.
class SendPreviewTest : public QObject
{
    Q_OBJECT

private slots:
    void sentence_data()
    {
        QTest::addColumn<QByteArray>("typed");
        QTest::addColumn<bool>("hex");
        QTest::addColumn<bool>("cr");
        QTest::addColumn<bool>("lf");
        QTest::addColumn<Kind>("kind");
        QTest::addColumn<QString>("sentence");

        QTest::newRow("text over UDP")
            << QByteArray("hello") << false << false << false << Kind::Udp
            << "5 bytes to 127.0.0.1:7777 over UDP, 1 datagram";
        // The count includes the line ending: three letters and CR LF make 5 bytes.
        QTest::newRow("text with CR LF to the connected server")
            << QByteArray("abc") << false << true << true << Kind::TcpClient
            << "5 bytes to 127.0.0.1:7777 over TCP; the text ends with CR LF";
        QTest::newRow("text to two clients")
            << QByteArray("a") << false << false << true << Kind::TcpServer
            << "2 bytes to 2 clients over TCP; the text ends with LF";
        QTest::newRow("a pair that is not hexadecimal")
            << QByteArray("zz 41") << true << false << false << Kind::Udp
            << "2 bytes (00 41) to 127.0.0.1:7777 over UDP, 1 datagram; `zz` is not "
               "hexadecimal and is sent as 00";
        QTest::newRow("a lone digit at the end")
            << QByteArray("12 345") << true << false << false << Kind::TcpClient
            << "2 bytes (12 34) to 127.0.0.1:7777 over TCP; the lone 5 at the end is not sent";
        // The pairs are 0x, 48, 0x and 65. The space between whole pairs needs no remark, and the
        // repeated `0x` is reported each time it occurs.
        QTest::newRow("0x prefixes")
            << QByteArray("0x48 0x65") << true << false << false << Kind::TcpClient
            << "4 bytes (00 48 00 65) to 127.0.0.1:7777 over TCP; `0x` is not hexadecimal and "
               "is sent as 00; `0x` is not hexadecimal and is sent as 00";
        // Only spaces are skipped, so a colon shifts the pairing: 48, `:6`, `5:`, 6c. The last
        // pair is aligned again and draws no remark.
        QTest::newRow("colons between pairs")
            << QByteArray("48:65:6c") << true << false << false << Kind::TcpClient
            << "4 bytes (48 06 50 6C) to 127.0.0.1:7777 over TCP; `:6` is not hexadecimal and "
               "is sent as 06; `5:` is not hexadecimal and is sent as 50";
        QTest::newRow("a lone digit alone")
            << QByteArray("4") << true << false << false << Kind::TcpClient
            << "no complete hexadecimal pair: Send sends nothing; the lone 4 at the end is not "
               "sent";
        // A space inside a pair is worth a remark, since the user may have meant two bytes; the
        // result is the single byte 41.
        QTest::newRow("a pair split by a space")
            << QByteArray("4 1") << true << false << false << Kind::TcpClient
            << "1 byte (41) to 127.0.0.1:7777 over TCP; spaces are skipped, so `4 1` is the one "
               "byte 41";
        QTest::newRow("a line break between pairs")
            << QByteArray("41\r\n42") << true << false << false << Kind::TcpClient
            << "3 bytes (41 00 42) to 127.0.0.1:7777 over TCP; `<CR><LF>` is not hexadecimal "
               "and is sent as 00";
        // Three bad pairs are spelled out and the rest are only counted, 5 - 3 = 2, which keeps
        // the sentence short for long input.
        QTest::newRow("many pairs that are not hexadecimal")
            << QByteArray("zzzzzzzzzz") << true << false << false << Kind::TcpClient
            << "5 bytes (00 00 00 00 00) to 127.0.0.1:7777 over TCP; `zz` is not hexadecimal "
               "and is sent as 00; `zz` is not hexadecimal and is sent as 00; `zz` is not "
               "hexadecimal and is sent as 00; 2 more pairs are not hexadecimal";
        // When the route can send nothing, the reason replaces the byte count altogether.
        QTest::newRow("tcp with nothing active")
            << QByteArray("abc") << false << false << false << Kind::TcpIdle
            << "not connected: Send sends nothing";
        QTest::newRow("a client attempt under way")
            << QByteArray("abc") << false << false << false << Kind::TcpConnecting
            << "still connecting: Send sends nothing";
        QTest::newRow("nothing typed") << QByteArray() << false << false << false << Kind::Udp
                                       << "nothing typed: Send does nothing";
    }

    void sentence()
    {
        QFETCH(QByteArray, typed);
        QFETCH(bool, hex);
        QFETCH(bool, cr);
        QFETCH(bool, lf);
        QFETCH(Kind, kind);
        QFETCH(QString, sentence);
        // The choices are fixed when the builder is made; a builder is used for one payload and
        // finished once.
        SendPreviewBuilder builder(hex, cr, lf);
        builder.feed(std::string_view(typed.constData(), size_t(typed.size())));
        const auto result = builder.finish(routeOf(kind));
        QCOMPARE(QString::fromStdString(result.sentence), sentence);
    }

    void serverWithoutClients()
    {
        SendRoute route = routeOf(Kind::TcpServer);
        route.clients = 0;
        SendPreviewBuilder builder(false, false, false);
        builder.feed("abc");
        const auto result = builder.finish(route);
        QCOMPARE(QString::fromStdString(result.sentence),
                 QStringLiteral("no client is connected: Send sends nothing"));
        // The count is what would really go out, so it is 0 although three bytes were fed.
        QVERIFY(!result.sends);
        QCOMPARE(result.count, 0u);
    }

    void overTls_data()
    {
        QTest::addColumn<Kind>("kind");
        QTest::addColumn<QString>("sentence");
        QTest::newRow("to the connected server")
            << Kind::TcpClient << "3 bytes to 127.0.0.1:7777 over TLS";
        QTest::newRow("to the clients") << Kind::TcpServer << "3 bytes to 2 clients over TLS";
    }

    void overTls()
    {
        QFETCH(Kind, kind);
        QFETCH(QString, sentence);
        SendRoute route = routeOf(kind);
        route.tls = true;
        SendPreviewBuilder builder(false, false, false);
        builder.feed("abc");
        QCOMPARE(QString::fromStdString(builder.finish(route).sentence), sentence);
    }

    void udpChecksInTheEndpointsOrder_data()
    {
        QTest::addColumn<bool>("available");
        QTest::addColumn<bool>("hostGiven");
        QTest::addColumn<int>("port");
        QTest::addColumn<bool>("address");
        QTest::addColumn<QString>("sentence");
        QTest::newRow("no endpoint")
            << false << false << 0 << false << "UDP is not available: Send shows an error";
        QTest::newRow("no host") << true << false << 0 << false
                                 << "no destination host: Send shows an error";
        QTest::newRow("no port") << true << true << 0 << false
                                 << "no destination port: Send shows an error";
        QTest::newRow("a name") << true << true << 9 << false
                                << "\"localhost\" is not an IP address: Send shows an error";
        QTest::newRow("port 70000 is 4464")
            << true << true << 70000 << true << "1 byte to localhost:4464 over UDP, 1 datagram";
    }

    void udpChecksInTheEndpointsOrder()
    {
        QFETCH(bool, available);
        QFETCH(bool, hostGiven);
        QFETCH(int, port);
        QFETCH(bool, address);
        QFETCH(QString, sentence);
        SendRoute route;
        route.kind = Kind::Udp;
        route.peer = "localhost";
        route.port = port;
        route.udpAvailable = available;
        route.udpHostGiven = hostGiven;
        route.udpHostIsAddress = address;
        SendPreviewBuilder builder(false, false, false);
        builder.feed("x");
        QCOMPARE(QString::fromStdString(builder.finish(route).sentence), sentence);
    }

    // Fed in pieces of every size, the count and bytes are those ParseHexInput gives at once.
    void piecesAgreeWithTheParser()
    {
        std::string typed;
        // 7919 leaves 7 when divided by 23, so the index moves by 7 and visits all 23 characters
        // before repeating. Digits, foreign characters, spaces and line breaks are thus mixed.
        for (int i = 0; i < 5000; ++i)
            typed += "0123456789abcdefxyz: \r\n"[(i * 7919) % 23];
        const std::string expected = drelmon::ParseHexInput(typed);
        // Pieces of one byte split every pair between two calls, so the builder must remember a
        // pending half from one feed to the next.
        for (std::size_t piece :
             {std::size_t(1), std::size_t(2), std::size_t(3), std::size_t(977)}) {
            SendPreviewBuilder builder(true, false, false);
            for (std::size_t at = 0; at < typed.size(); at += piece)
                builder.feed(std::string_view(typed).substr(at, piece));
            const auto result = builder.finish(routeOf(Kind::TcpClient));
            // The count covers the whole payload, while head holds no more than the first
            // HeadLimit bytes.
            QCOMPARE(result.count, uint64_t(expected.size()));
            QCOMPARE(bytesOf(result.head),
                     bytesOf(expected.substr(0, SendPreviewBuilder::HeadLimit)));
        }
    }

    void datagramsOfAtMost8100Bytes()
    {
        // One byte past the limit is the smallest payload that needs a second datagram.
        SendPreviewBuilder builder(false, false, false);
        builder.feed(std::string(8101, 'a'));
        QCOMPARE(QString::fromStdString(builder.finish(routeOf(Kind::Udp)).sentence),
                 QStringLiteral("8101 bytes to 127.0.0.1:7777 over UDP, 2 datagrams"));
    }

    void characterOutsideTheCodePageIsNamed()
    {
        SendPreviewBuilder builder(false, false, false);
        // The builder receives bytes already in the code page, with `?` (3F) in place of the
        // character that has none.
        builder.feed("a\x88?");
        // Supplies only the original character for the remark; it adds no byte, so the count stays
        // 3.
        builder.noteUnencodable("日");
        QCOMPARE(QString::fromStdString(builder.finish(routeOf(Kind::TcpClient)).sentence),
                 QString::fromUtf8("3 bytes to 127.0.0.1:7777 over TCP; `日` is not in code page "
                                   "1251 and is sent as 3F"));
    }
};

QTEST_APPLESS_MAIN(SendPreviewTest)
#include "test_previewsentence.moc"
