/*
 * Drives the window against a LoopbackUdp socket: the window sends "ping", the peer answers
 * "pong", and the Content area must end up with a header line and the payload. The data rows pair
 * the read mode with whether a listener runs beside the sending socket. Each run has its own
 * DialogRecorder, which must stay empty.
 */
#include "contentview.h"
#include "dialogrecorder.h"
#include "loopbackudp.h"
#include "mainwindow.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QSpinBox>
#include <QTest>
#include <QToolButton>

#include <optional>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

using testpeers::localPort;
using testpeers::LoopbackUdp;

namespace {

QStringList contentLines(const TForm1 &form)
{
    const QString text = form.Memo1->text();
    // Splitting an empty string gives one empty line, so an empty area is mapped to an empty list.
    return text.isEmpty() ? QStringList() : text.split(QLatin1Char('\n'));
}

} // namespace

// A request from the window to an echo peer on loopback: the peer answers to the port the
// request came from, the sending socket's, and the window shows the answer in the Content area
// like any received datagram, headed by the peer's address.
class UdpRepliesTest : public QObject
{
    Q_OBJECT

    std::optional<DialogRecorder> m_dialogs;

private slots:
    void init() { m_dialogs.emplace(); }
    void cleanup() { m_dialogs.reset(); }

    void replyToASendIsShown_data()
    {
        QTest::addColumn<bool>("listening");
        QTest::addColumn<bool>("hex");
        QTest::addColumn<QString>("shown");
        QTest::newRow("a reply is shown as text while the window does not listen")
            << false << false << QStringLiteral("pong");
        // Four bytes take 11 characters; 12 absent cells of three and 2 more blanks put the text
        // at offset 49.
        QTest::newRow("a reply is shown as a hex dump while the window listens elsewhere")
            << true << true
            << QStringLiteral("70 6F 6E 67") + QString(12 * 3 + 2, QLatin1Char(' ')) +
                   QStringLiteral("pong");
    }

    void replyToASendIsShown()
    {
        QFETCH(bool, listening);
        QFETCH(bool, hex);
        QFETCH(QString, shown);

        LoopbackUdp echo;
        QVERIFY2(echo.port() != 0, "the echo peer could not be bound on 127.0.0.1");
        TForm1 form;
        QVERIFY2(form.endpoint(), "the window has no UDP endpoint");
        form.rbUDP->click();
        if (hex)
            form.Rhexrb->click();
        form.Iped->setText(QStringLiteral("127.0.0.1"));
        if (listening) {
            // One field holds both the listening port and the destination, so the listener starts
            // on 0 before the peer's port goes in.
            form.Ported->setValue(0);
            form.ActiveCb->click();
            QVERIFY(form.endpoint()->IsListening());
        }

        form.Ported->setValue(echo.port());
        form.Memo3->setPlainText(QStringLiteral("ping"));
        form.SpeedButton1->click();
        QCOMPARE(echo.receive(5000), QByteArray("ping"));
        // The socket surely has a port by now, because its datagram has arrived.
        echo.sendTo(localPort(form.endpoint()->Socket), QByteArray("pong"));

        const QStringList expected{QStringLiteral("UDPClient 127.0.0.1:%1").arg(echo.port()),
                                   shown};
        QTRY_COMPARE(contentLines(form), expected);
        // A second copy of the reply would turn up during this wait.
        QTest::qWait(50);
        QCOMPARE(contentLines(form), expected);
        QVERIFY2(m_dialogs->shown.isEmpty(), qPrintable(m_dialogs->shown.join(QLatin1Char('\n'))));
        QCOMPARE(form.endpoint()->IsListening(), listening);
    }
};

QTEST_MAIN(UdpRepliesTest)
#include "test_udpreplies.moc"
