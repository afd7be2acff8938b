#include "contentview.h"
#include "dialogs.h"
#include "mainwindow.h"
#include "loopbackudp.h"
#include "outputmemo.h"
#include "screenfit.h"

#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QScreen>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QToolButton>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <memory>
#include <stdexcept>

namespace {

struct Shown
{
    drelmon::DialogKind kind;
    QString text;
};

template <class Area> QStringList linesOf(Area *memo)
{
    if (memo->lineCount() == 0)
        return {};
    return memo->text().split(QLatin1Char('\n'));
}

// Bytes shown by the hex dump lines of the Content area, header lines skipped.
QByteArray bytesOfHexLines(const QStringList &lines)
{
    QByteArray bytes;
    for (const QString &line : lines) {
        if (line.size() < 50 || line.startsWith(QLatin1String("UDPClient ")))
            continue;
        for (int g = 0; g < 16; ++g) {
            const QString group = line.mid(g * 3, 2);
            if (group.trimmed().isEmpty())
                break;
            bytes.append(char(group.toInt(nullptr, 16)));
        }
    }
    return bytes;
}

quint16 freeTcpPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

quint16 freeUdpPort()
{
    LoopbackUdp probe;
    return probe.port();
}

quint16 localPort(TSocket socket)
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(socket, reinterpret_cast<sockaddr *>(&a), &len);
    return ntohs(a.sin_port);
}

void setPort(TForm1 &form, int port)
{
    form.Ported->setValue(port);
}

void typeInput(TForm1 &form, const QString &text)
{
    form.Memo3->setPlainText(text);
}

} // namespace

class WindowTest : public QObject
{
    Q_OBJECT

    QList<Shown> m_shown;

    // Connects the window as TCP client to server and returns the server's side.
    QTcpSocket *connectClient(TForm1 &form, QTcpServer &server)
    {
        form.Iped->setText(QStringLiteral("127.0.0.1"));
        setPort(form, server.serverPort());
        form.ActiveCb->click();
        // The client's look-up and connect run on this event loop: wait by spinning it.
        if (!QTest::qWaitFor([&] { return server.hasPendingConnections(); }, 5000))
            return nullptr;
        QTcpSocket *peer = server.nextPendingConnection();
        if (!QTest::qWaitFor([&] { return form.cs->Active(); }, 5000))
            return nullptr;
        return peer;
    }

private slots:
    void init()
    {
        m_shown.clear();
        drelmon::setDialogSink(
            [this](drelmon::DialogKind kind, const QString &, const QString &text) {
                m_shown.append({kind, text});
            });
    }
    void cleanup() { drelmon::setDialogSink({}); }

    void controlsHaveTheirCaptions_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("caption");
        const QList<QPair<const char *, const char *>> rows = {
            {"GroupBox1", "Tranlater"},
            {"Label6", "Text"},
            {"Label7", "Dec"},
            {"Hex", "Hex"},
            {"SpeedButton4", "translate"},
            {"SpeedButton5", "translate"},
            {"SpeedButton6", "translate"},
            {"Label1", "IP"},
            {"Iped", "127.0.0.1"},
            {"Label2", "Port"},
            {"Ported", "777"},
            {"Srb", "Server"},
            {"Crb", "Client"},
            {"ActiveCb", "Active"},
            {"Label3", "Content:"},
            {"CheckBox4", "content in []"},
            {"Label5", "read as:"},
            {"Rtextrb", "Text"},
            {"Rhexrb", "Hex"},
            {"SpeedButton2", "clear"},
            {"rbUDP", "udp"},
            {"rbTCP", "tcp"},
            {"Label4", "Log:"},
            {"SpeedButton3", "clear"},
            {"WTextRb", "Text"},
            {"WHexRb", "Hex"},
            {"Label8", "End msg with:"},
            {"CheckBox1", "#13"},
            {"CheckBox2", "#10"},
            {"CheckBox3", "Write to content"},
            {"SpeedButton1", "Send"},
            {"SpeedButton8", "MIME Encode"},
        };
        for (const auto &row : rows)
            QTest::newRow(row.first)
                << QString::fromUtf8(row.first) << QString::fromUtf8(row.second);
    }
    void controlsHaveTheirCaptions()
    {
        QFETCH(QString, name);
        QFETCH(QString, caption);
        TForm1 form;
        QWidget *w = form.findChild<QWidget *>(name);
        QVERIFY2(w, qPrintable(name + " is missing"));
        QString text;
        if (auto *b = qobject_cast<QAbstractButton *>(w))
            text = b->text();
        else if (auto *l = qobject_cast<QLabel *>(w))
            text = l->text();
        else if (auto *e = qobject_cast<QLineEdit *>(w))
            text = e->text();
        else if (auto *g = qobject_cast<QGroupBox *>(w))
            text = g->title();
        else if (auto *s = qobject_cast<QSpinBox *>(w))
            text = s->text();
        QCOMPARE(text, caption);
    }

    void startsInItsInitialState()
    {
        TForm1 form;
        QCOMPARE(form.windowTitle(), QStringLiteral("Drelmon"));
        QVERIFY(form.Crb->isChecked() && !form.Srb->isChecked());
        QVERIFY(form.rbTCP->isChecked() && !form.rbUDP->isChecked());
        QVERIFY(form.Rtextrb->isChecked() && form.WTextRb->isChecked());
        for (QCheckBox *box :
             {form.ActiveCb, form.CheckBox1, form.CheckBox2, form.CheckBox3, form.CheckBox4}) {
            QVERIFY2(!box->isChecked(), qPrintable(box->objectName()));
            QVERIFY2(box->isEnabled(), qPrintable(box->objectName()));
        }
        QVERIFY(form.Label8->isEnabled());
        QVERIFY(form.Memo1->font().fixedPitch() || QFontInfo(form.Memo1->font()).fixedPitch());
        QVERIFY(form.Memo1->tabChangesFocus() && form.Memo2->tabChangesFocus());
        QVERIFY(!form.Memo3->tabChangesFocus());
        for (QToolButton *b : form.findChildren<QToolButton *>())
            QCOMPARE(b->focusPolicy(), Qt::NoFocus);
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        QVERIFY(!form.Edit1->isVisible() && !form.SpeedButton8->isVisible());
        QVERIFY(form.endpoint() != nullptr);
        QCOMPARE(ConnectedClients, 0u);
        QVERIFY(m_shown.isEmpty());
    }

    void onlyTheContentAreaGrowsInHeight()
    {
        TForm1 form;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        const int content = form.Memo1->height(), log = form.Memo2->height(),
                  input = form.Memo3->height(), width = form.Memo1->width();
        const int sendRight = form.width() - form.SpeedButton1->geometry().right();
        const QPoint ip = form.Iped->pos();
        form.resize(form.width() + 80, form.height() + 100);
        QTRY_COMPARE(form.Memo1->height(), content + 100);
        QCOMPARE(form.Memo2->height(), log);
        QCOMPARE(form.Memo3->height(), input);
        QCOMPARE(form.Memo1->width(), width + 80);
        QCOMPARE(form.width() - form.SpeedButton1->geometry().right(), sendRight);
        QCOMPARE(form.Iped->pos(), ip);
    }

    void fitOnScreen_data()
    {
        QTest::addColumn<QRect>("frame");
        QTest::addColumn<QRect>("available");
        QTest::addColumn<QPoint>("place");
        QTest::newRow("the start position where the window fits")
            << QRect(319, 122, 478, 584) << QRect(0, 0, 1600, 1300) << QPoint(319, 122);
        QTest::newRow("scale 2 on a 1600x1300 screen: up just enough")
            << QRect(319, 122, 478, 584) << QRect(0, 0, 800, 650) << QPoint(319, 66);
        QTest::newRow("a panel on the left and at the top")
            << QRect(10, 5, 478, 584) << QRect(48, 30, 1000, 1000) << QPoint(48, 30);
        QTest::newRow("too narrow and too low: left and up")
            << QRect(319, 122, 478, 584) << QRect(0, 0, 600, 600) << QPoint(122, 16);
        QTest::newRow("larger than the area: its top left corner")
            << QRect(319, 122, 478, 584) << QRect(100, 50, 400, 500) << QPoint(100, 50);
        QTest::newRow("a second screen to the right")
            << QRect(2000, 122, 478, 584) << QRect(1920, 0, 1280, 1024) << QPoint(2000, 122);
    }
    void fitOnScreen()
    {
        QFETCH(QRect, frame);
        QFETCH(QRect, available);
        QFETCH(QPoint, place);
        QCOMPARE(drelmon::fitOnScreen(frame, available), place);
    }

    // The offscreen screen is 800x600: the start position would leave the bottom bar off it.
    void theWindowOpensWhollyOnItsScreen()
    {
        TForm1 form;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        const QRect available = form.screen()->availableGeometry();
        QVERIFY2(available.contains(form.frameGeometry()),
                 qPrintable(QStringLiteral("window at %1,%2 %3x%4 on a screen of %5x%6")
                                .arg(form.frameGeometry().x())
                                .arg(form.frameGeometry().y())
                                .arg(form.frameGeometry().width())
                                .arg(form.frameGeometry().height())
                                .arg(available.width())
                                .arg(available.height())));
        QCOMPARE(form.x(),
                 available.width() >= 319 + form.frameGeometry().width() ? 319 : form.x());
        QVERIFY(available.contains(
            form.SpeedButton1->mapToGlobal(form.SpeedButton1->rect().bottomRight())));
    }

    void sendAndReadModesEnableTheirBoxes()
    {
        TForm1 form;
        form.CheckBox1->setChecked(true);
        form.CheckBox2->setChecked(true);
        form.WHexRb->click();
        QVERIFY(!form.Label8->isEnabled() && !form.CheckBox1->isEnabled() &&
                !form.CheckBox2->isEnabled());
        QVERIFY(!form.CheckBox1->isChecked() && !form.CheckBox2->isChecked());
        form.WTextRb->click();
        QVERIFY(form.Label8->isEnabled() && form.CheckBox1->isEnabled() &&
                form.CheckBox2->isEnabled());
        QVERIFY(!form.CheckBox1->isChecked() && !form.CheckBox2->isChecked());

        form.CheckBox4->setChecked(true);
        form.Rhexrb->click();
        QVERIFY(!form.CheckBox4->isEnabled() && form.CheckBox4->isChecked());
        form.Rtextrb->click();
        QVERIFY(form.CheckBox4->isEnabled() && form.CheckBox4->isChecked());
        form.Rtextrb->click(); // already chosen: nothing changes
        QVERIFY(form.Rtextrb->isChecked() && form.CheckBox4->isEnabled());
    }

    void eachClearButtonEmptiesItsOwnArea()
    {
        TForm1 form;
        form.Memo1->appendLine(QStringLiteral("content"));
        form.Memo2->appendLine(QStringLiteral("log"));
        typeInput(form, QStringLiteral("input"));
        form.SpeedButton2->click();
        QCOMPARE(form.Memo1->lineCount(), 0);
        QCOMPARE(form.Memo2->text(), QStringLiteral("log"));
        form.Memo1->appendLine(QStringLiteral("content"));
        form.SpeedButton3->click();
        QCOMPARE(form.Memo2->lineCount(), 0);
        QCOMPARE(form.Memo1->text(), QStringLiteral("content"));
        QCOMPARE(form.Memo3->toPlainText(), QStringLiteral("input"));
    }

    void translatorRows_data()
    {
        QTest::addColumn<QString>("row");
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("dec");
        QTest::addColumn<QString>("hex");
        QTest::addColumn<QString>("error");
        QTest::newRow("text with a space") << "text"
                                           << "A b"
                                           << "A b"
                                           << "65 32 98 "
                                           << "41 20 62 "
                                           << "";
        QTest::newRow("cyrillic text goes through code page 1251")
            << "text" << QString::fromUtf8("Жж") << QString::fromUtf8("Жж") << "198 230 "
            << "C6 E6 "
            << "";
        QTest::newRow("dec pair") << "dec"
                                  << "65 66"
                                  << "AB"
                                  << "65 66"
                                  << "41 42 "
                                  << "";
        QTest::newRow("dec negative") << "dec"
                                      << "-1"
                                      << "."
                                      << "-1"
                                      << "FFFFFFFF "
                                      << "";
        QTest::newRow("dec with a bad group keeps the groups before it")
            << "dec"
            << "65  66"
            << "A"
            << "65  66"
            << "41 "
            << "'' is not a valid integer value.";
        QTest::newRow("dec out of range") << "dec"
                                          << "2147483648"
                                          << ""
                                          << "2147483648"
                                          << ""
                                          << "'2147483648' is not a valid integer value.";
        QTest::newRow("hex pair") << "hex"
                                  << "41 42"
                                  << "AB"
                                  << "65 66 "
                                  << "41 42"
                                  << "";
        QTest::newRow("hex one digit") << "hex"
                                       << "9" << QString(QChar(0x0452)) << "144 "
                                       << "9"
                                       << "";
    }
    void translatorRows()
    {
        QFETCH(QString, row);
        QFETCH(QString, source);
        QFETCH(QString, text);
        QFETCH(QString, dec);
        QFETCH(QString, hex);
        QFETCH(QString, error);
        TForm1 form;
        if (row == QLatin1String("text")) {
            form.TextTrEd->setText(source);
            form.SpeedButton4->click();
        } else if (row == QLatin1String("dec")) {
            form.DecTrEd->setText(source);
            form.SpeedButton5->click();
        } else {
            form.HexTrEd->setText(source);
            form.SpeedButton6->click();
        }
        QCOMPARE(form.TextTrEd->text(), text);
        QCOMPARE(form.DecTrEd->text(), dec);
        QCOMPARE(form.HexTrEd->text(), hex);
        if (error.isEmpty()) {
            QVERIFY(m_shown.isEmpty());
        } else {
            QCOMPARE(m_shown.size(), 1);
            QCOMPARE(m_shown[0].text, error);
        }
    }

    void enterInATranslatorFieldTranslatesItsRow_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<int>("key");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("dec");
        QTest::addColumn<QString>("hex");
        QTest::addColumn<QString>("error");
        QTest::newRow("Enter in Text") << "TextTrEd" << int(Qt::Key_Return) << "AB"
                                       << "AB"
                                       << "65 66 "
                                       << "41 42 "
                                       << "";
        QTest::newRow("keypad Enter in Dec") << "DecTrEd" << int(Qt::Key_Enter) << "65 66"
                                             << "AB"
                                             << "65 66"
                                             << "41 42 "
                                             << "";
        QTest::newRow("Enter in Hex") << "HexTrEd" << int(Qt::Key_Return) << "41 42"
                                      << "AB"
                                      << "65 66 "
                                      << "41 42"
                                      << "";
        QTest::newRow("Enter in Dec reports a bad group through the same dialog")
            << "DecTrEd" << int(Qt::Key_Return) << "65  66"
            << "A"
            << "65  66"
            << "41 "
            << "'' is not a valid integer value.";
    }
    void enterInATranslatorFieldTranslatesItsRow()
    {
        QFETCH(QString, field);
        QFETCH(int, key);
        QFETCH(QString, typed);
        QFETCH(QString, text);
        QFETCH(QString, dec);
        QFETCH(QString, hex);
        QFETCH(QString, error);
        TForm1 form;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        auto *edit = form.findChild<QLineEdit *>(field);
        QVERIFY(edit);
        edit->setFocus();
        QTest::keyClicks(edit, typed);
        QTest::keyClick(edit, Qt::Key(key),
                        key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier);
        QCOMPARE(form.TextTrEd->text(), text);
        QCOMPARE(form.DecTrEd->text(), dec);
        QCOMPARE(form.HexTrEd->text(), hex);
        QCOMPARE(m_shown.size(), error.isEmpty() ? 0 : 1);
        if (!error.isEmpty())
            QCOMPARE(m_shown[0].text, error);
    }

    // A button at rest draws a frame of its own: its edges are not all background.
    void speedButtonsLookLikeButtonsAtRest()
    {
        TForm1 form;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        for (QToolButton *b : {form.SpeedButton1, form.SpeedButton2, form.SpeedButton3,
                               form.SpeedButton4, form.SpeedButton5, form.SpeedButton6}) {
            QCOMPARE(b->focusPolicy(), Qt::NoFocus);
            const QImage image = b->grab().toImage();
            const QRgb window =
                form.grab(QRect(b->mapTo(&form, QPoint(-2, 0)), QSize(1, 1))).toImage().pixel(0, 0);
            int edge = 0;
            for (int y = 0; y < image.height(); ++y)
                edge += image.pixel(0, y) != window;
            for (int x = 0; x < image.width(); ++x)
                edge += image.pixel(x, image.height() - 1) != window;
            QVERIFY2(edge > image.height() / 2,
                     qPrintable(b->objectName() + " has no visible edge at rest"));
        }
    }

    void emptyTranslatorSourceChangesNothing()
    {
        TForm1 form;
        form.DecTrEd->setText(QStringLiteral("1"));
        form.HexTrEd->setText(QStringLiteral("2"));
        form.SpeedButton4->click();
        QCOMPARE(form.DecTrEd->text(), QStringLiteral("1"));
        QCOMPARE(form.HexTrEd->text(), QStringLiteral("2"));
    }

    void portFieldTakesZeroTo65535()
    {
        TForm1 form;
        QCOMPARE(form.portValue(), 777);
        form.Ported->setValue(70000);
        QCOMPARE(form.portValue(), 65535);
        form.Ported->setValue(-1);
        QCOMPARE(form.portValue(), 0);
        form.Ported->clear();
        QCOMPARE(form.portValue(), 0);
    }

    // Every reader sees the same number, before and after the field loses the focus; an
    // emptied field stays 0 rather than getting its last number back behind the user's back.
    void anEmptiedPortFieldReadsZeroForEveryReader()
    {
        TForm1 form;
        form.rbUDP->click();
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        form.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&form));
        const quint16 port = freeUdpPort();
        form.Ported->setFocus();
        QTRY_VERIFY(form.Ported->hasFocus());
        QTest::keyClick(form.Ported, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClicks(form.Ported, QString::number(port));
        QCOMPARE(form.portValue(), int(port));
        QTest::keyClick(form.Ported, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(form.Ported, Qt::Key_Backspace);
        QCOMPARE(form.portValue(), 0);
        QCOMPARE(form.Ported->value(), 0);

        QTest::keyClick(form.Ported, Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), form.ActiveCb);
        QCOMPARE(form.Ported->text(), QStringLiteral("0"));
        QCOMPARE(form.portValue(), 0);
        QTest::keyClick(form.ActiveCb, Qt::Key_Space);
        QVERIFY(form.endpoint()->IsListening());
        QCOMPARE(form.endpoint()->Port, 0);
        typeInput(form, QStringLiteral("x"));
        form.SpeedButton1->click();
        QCOMPARE(m_shown.size(), 1);
        QCOMPARE(m_shown[0].text, QStringLiteral("Укажите порт назначения."));
    }

    void tcpClientShowsWhatTheServerSends()
    {
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        TForm1 form;
        QTcpSocket *peer = connectClient(form, server);
        QVERIFY(peer);
        QTRY_VERIFY(form.Memo2->text().startsWith(QStringLiteral("connected to: 127.0.0.1 (")));
        QVERIFY(form.ActiveCb->isChecked());

        peer->write("hello");
        QTRY_COMPARE(form.Memo1->text(), QStringLiteral("hello"));

        // Hex: 20000 bytes arrive in read steps of at most 8192 bytes; all are shown.
        form.SpeedButton2->click();
        form.Rhexrb->click();
        QByteArray data(20000, '\0');
        for (int i = 0; i < data.size(); ++i)
            data[i] = char(i * 7 + i / 256);
        peer->write(data);
        QTRY_COMPARE_WITH_TIMEOUT(bytesOfHexLines(linesOf(form.Memo1)).size(), data.size(), 10000);
        QCOMPARE(bytesOfHexLines(linesOf(form.Memo1)), data);
        for (const QString &line : linesOf(form.Memo1))
            QVERIFY2(line.size() <= 65, qPrintable(line));
        QVERIFY(linesOf(form.Memo1).size() >= 1250); // at least ceil(20000 / 16)

        // The server ends the connection: one disconnect line, Active unchecks itself.
        peer->disconnectFromHost();
        QTRY_VERIFY(!form.ActiveCb->isChecked());
        const QStringList log = linesOf(form.Memo2);
        QCOMPARE(log.size(), 2);
        QVERIFY2(log[1].startsWith(QStringLiteral("Disconnected from: 127.0.0.1 (")),
                 qPrintable(log[1]));
        QVERIFY(m_shown.isEmpty());
    }

    void controlBytesDoNotHideTheRestOfATextEntry()
    {
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        TForm1 form;
        form.CheckBox4->setChecked(true);
        QTcpSocket *peer = connectClient(form, server);
        QVERIFY(peer);
        peer->write(QByteArray("a\0b\x01"
                               "c",
                               5));
        QTRY_COMPARE(form.Memo1->text(), QString::fromUtf8("[a\u2400b\u2401c]"));
    }

    void tcpClientDisconnectByTheUser()
    {
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        TForm1 form;
        QTcpSocket *peer = connectClient(form, server);
        QVERIFY(peer);
        QTRY_COMPARE(form.Memo2->lineCount(), 1);
        form.ActiveCb->click();
        QVERIFY(!form.cs->Active());
        const QStringList log = linesOf(form.Memo2);
        QCOMPARE(log.size(), 2);
        QVERIFY(log[1].startsWith(QStringLiteral("Disconnected from: 127.0.0.1 (")));
        QTRY_COMPARE(peer->state(), QAbstractSocket::UnconnectedState);
    }

    void tcpClientToAPortWhereNothingListens()
    {
        TForm1 form;
        setPort(form, freeTcpPort());
        form.ActiveCb->click();
        QVERIFY(form.ActiveCb->isChecked());
        QTRY_VERIFY_WITH_TIMEOUT(!form.ActiveCb->isChecked(), 10000);
        QTest::qWait(50);
        QCOMPARE(linesOf(form.Memo2), (QStringList{QStringLiteral("Error connecting to:  ()"),
                                                   QStringLiteral("Connection refused (111)")}));
        QVERIFY(m_shown.isEmpty());
    }

    void tcpClientWithAnEmptyHost()
    {
        TForm1 form;
        form.Iped->clear();
        form.ActiveCb->click();
        QVERIFY(!form.ActiveCb->isChecked());
        QCOMPARE(linesOf(form.Memo2),
                 (QStringList{QStringLiteral("Error connecting to:  ()"),
                              QStringLiteral("Host not found: no host name given"),
                              QStringLiteral("Disconnected from:  ()")}));
        QVERIFY(m_shown.isEmpty());
    }

    void tcpClientSendsTextWithLineEnds()
    {
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        TForm1 form;
        QTcpSocket *peer = connectClient(form, server);
        QVERIFY(peer);
        form.CheckBox1->setChecked(true);
        form.CheckBox2->setChecked(true);
        form.CheckBox3->setChecked(true);
        typeInput(form, QStringLiteral("abc"));
        form.SpeedButton1->click();
        QVERIFY(form.Memo3->toPlainText().isEmpty());
        QTRY_COMPARE(peer->bytesAvailable(), 5);
        QCOMPARE(peer->readAll(), QByteArray("abc\r\n"));
        QCOMPARE(form.Memo1->text(), QStringLiteral("abc"));
    }

    void tcpSendHandsOverEveryByte()
    {
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        TForm1 form;
        QTcpSocket *peer = connectClient(form, server);
        QVERIFY(peer);
        // Far more than the kernel takes at once while the peer does not read.
        QString big(3 * 1024 * 1024, QLatin1Char('x'));
        big.append(QLatin1Char('!'));
        typeInput(form, big);
        form.SpeedButton1->click();
        QByteArray got;
        QTRY_VERIFY_WITH_TIMEOUT((got += peer->readAll(), got.size() >= big.size()), 20000);
        QCOMPARE(got.size(), big.size());
        QVERIFY(got.endsWith('!'));
    }

    void tcpServerCountsAndSendsToEveryClient()
    {
        TForm1 form;
        form.Srb->click();
        const quint16 port = freeTcpPort();
        setPort(form, port);
        form.ActiveCb->click();
        QVERIFY(form.ss->Active());
        QCOMPARE(linesOf(form.Memo2), QStringList{QStringLiteral("Server listening...")});

        std::vector<std::unique_ptr<QTcpSocket>> clients;
        for (int i = 0; i < 3; ++i) {
            clients.push_back(std::make_unique<QTcpSocket>());
            clients.back()->connectToHost(QHostAddress::LocalHost, port);
            QVERIFY(clients.back()->waitForConnected(5000));
            QTRY_COMPARE(ConnectedClients, uint32_t(i + 1));
        }
        QCOMPARE(form.ss->ActiveConnections(), 3);
        for (const QString &line : linesOf(form.Memo2).mid(1))
            QVERIFY2(line.startsWith(QStringLiteral("Client connected: 127.0.0.1 (")),
                     qPrintable(line));

        form.WHexRb->click();
        typeInput(form, QStringLiteral("70 69 6E 67"));
        form.SpeedButton1->click();
        for (auto &c : clients) {
            QTRY_COMPARE(c->bytesAvailable(), 4);
            QCOMPARE(c->readAll(), QByteArray("ping"));
        }

        clients[1]->disconnectFromHost();
        QTRY_COMPARE(ConnectedClients, 2u);
        QVERIFY(linesOf(form.Memo2)
                    .last()
                    .startsWith(QStringLiteral("Client DISconnected: 127.0.0.1 (")));
        QTRY_COMPARE(form.ss->ActiveConnections(), 2);

        // Stopping the server closes the rest silently and keeps the count.
        const int logLines = int(form.Memo2->lineCount());
        form.ActiveCb->click();
        QVERIFY(!form.ss->Active());
        QTRY_COMPARE(clients[0]->state(), QAbstractSocket::UnconnectedState);
        QTRY_COMPARE(clients[2]->state(), QAbstractSocket::UnconnectedState);
        QTest::qWait(50);
        QCOMPARE(form.Memo2->lineCount(), logLines);
        QCOMPARE(ConnectedClients, 2u);

        // After a restart the stale count addresses indices that no longer exist: the one new
        // client still gets the payload exactly once.
        form.ActiveCb->click();
        QVERIFY(form.ss->Active());
        QTcpSocket late;
        late.connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(late.waitForConnected(5000));
        QTRY_COMPARE(ConnectedClients, 3u);
        form.WTextRb->click();
        typeInput(form, QStringLiteral("once"));
        form.SpeedButton1->click();
        QTRY_COMPARE(late.bytesAvailable(), 4);
        QTest::qWait(50);
        QCOMPARE(late.readAll(), QByteArray("once"));
    }

    void tcpServerOnAPortInUse()
    {
        QTcpServer holder;
        QVERIFY(holder.listen(QHostAddress::AnyIPv4, 0));
        TForm1 form;
        form.Srb->click();
        setPort(form, holder.serverPort());
        form.ActiveCb->click();
        QCOMPARE(m_shown.size(), 1);
        QCOMPARE(m_shown[0].kind, drelmon::DialogKind::Message);
        QVERIFY2(m_shown[0].text.startsWith(
                     QStringLiteral("Ошибка создания сервера: Windows socket error: ")),
                 qPrintable(m_shown[0].text));
        QVERIFY2(m_shown[0].text.endsWith(QStringLiteral("(98), on API 'bind'")),
                 qPrintable(m_shown[0].text));
        QVERIFY(form.ActiveCb->isChecked());
        QCOMPARE(form.Memo2->lineCount(), 0);
    }

    void connectedClientsNeitherWrapsNorResets()
    {
        TForm1 form;
        for (int i = 0; i < 300; ++i)
            form.ssClientConnect(form.ss, nullptr);
        QCOMPARE(ConnectedClients, 300u);
        for (int i = 0; i < 301; ++i)
            form.ssClientDisconnect(form.ss, nullptr);
        QCOMPARE(ConnectedClients, 0u);
    }

    void udpSendAndReceive()
    {
        TForm1 form;
        form.rbUDP->click();
        const quint16 port = freeUdpPort();
        setPort(form, port);
        form.ActiveCb->click();
        QVERIFY(form.endpoint()->IsListening());
        typeInput(form, QStringLiteral("hello"));
        form.SpeedButton1->click();
        const QString header =
            QStringLiteral("UDPClient 127.0.0.1:%1").arg(localPort(form.endpoint()->Socket));
        QTRY_COMPARE(linesOf(form.Memo1), (QStringList{header, QStringLiteral("hello")}));

        form.Rhexrb->click();
        LoopbackUdp peer;
        peer.sendTo(port, QByteArray("Hi"));
        const QString dump =
            QStringLiteral("48 69") + QString(14 * 3 + 2, QLatin1Char(' ')) + QStringLiteral("Hi");
        QTRY_COMPARE(
            linesOf(form.Memo1).mid(2),
            (QStringList{QStringLiteral("UDPClient 127.0.0.1:%1").arg(peer.port()), dump}));
    }

    void sendPayloads_data()
    {
        QTest::addColumn<bool>("hex");
        QTest::addColumn<bool>("cr");
        QTest::addColumn<bool>("lf");
        QTest::addColumn<QString>("input");
        QTest::addColumn<QByteArray>("sent");
        QTest::newRow("text with both line ends")
            << false << true << true << "abc" << QByteArray("abc\r\n");
        QTest::newRow("two typed lines carry CR LF")
            << false << false << false << "l1\nl2" << QByteArray("l1\r\nl2");
        QTest::newRow("cyrillic text in code page 1251")
            << false << false << false << QString::fromUtf8("Жж") << QByteArray("\xC6\xE6");
        QTest::newRow("hex drops an odd last digit")
            << true << false << false << "41 42 4" << QByteArray("AB");
        QTest::newRow("hex with no complete pair sends nothing")
            << true << false << false << "4" << QByteArray();
        QTest::newRow("a non-breaking space goes out as byte 0xA0")
            << false << false << false << QString(QChar(0xA0)) + QStringLiteral("a\nb")
            << QByteArray("\xA0"
                          "a\r\nb");
        QTest::newRow("hex keeps zero bytes")
            << true << false << false << "00 41 00" << QByteArray("\0A\0", 3);
    }
    void sendPayloads()
    {
        QFETCH(bool, hex);
        QFETCH(bool, cr);
        QFETCH(bool, lf);
        QFETCH(QString, input);
        QFETCH(QByteArray, sent);
        LoopbackUdp peer;
        TForm1 form;
        form.rbUDP->click();
        setPort(form, peer.port());
        if (hex)
            form.WHexRb->click();
        form.CheckBox1->setChecked(cr);
        form.CheckBox2->setChecked(lf);
        typeInput(form, input);
        form.SpeedButton1->click();
        QVERIFY(form.Memo3->toPlainText().isEmpty());
        QCOMPARE(peer.receive(sent.isEmpty() ? 200 : 3000), sent);
        QVERIFY(m_shown.isEmpty());
    }

    void writeToContentShowsTheTextAsTyped()
    {
        LoopbackUdp peer;
        TForm1 form;
        form.rbUDP->click();
        setPort(form, peer.port());
        form.CheckBox3->setChecked(true);
        form.CheckBox1->setChecked(true);
        const QString nbsp(QChar(0xA0));
        typeInput(form, nbsp + QStringLiteral("x") + nbsp + QStringLiteral("\ny"));
        form.SpeedButton1->click();
        QCOMPARE(peer.receive(3000), QByteArray("\xA0x\xA0\r\ny\r"));
        // The echo is the typed text itself, the non-breaking spaces included.
        QCOMPARE(form.Memo1->text(), nbsp + QStringLiteral("x") + nbsp + QStringLiteral("\ny"));
        QCOMPARE(form.Memo1->lineCount(), 2);
    }

    void udpSendWithoutAHostIsReported()
    {
        TForm1 form;
        form.rbUDP->click();
        form.Iped->clear();
        typeInput(form, QStringLiteral("x"));
        form.SpeedButton1->click();
        QCOMPARE(m_shown.size(), 1);
        QCOMPARE(m_shown[0].kind, drelmon::DialogKind::Error);
        QCOMPARE(m_shown[0].text, QStringLiteral("Укажите хост назначения."));
    }

    void udpSendToANameQuotesItAsTyped_data()
    {
        QTest::addColumn<QString>("host");
        QTest::newRow("latin name") << QStringLiteral("localhost");
        QTest::newRow("cyrillic name") << QStringLiteral("хост.имя");
        QTest::newRow("name outside code page 1251") << QStringLiteral("主机.local");
    }
    void udpSendToANameQuotesItAsTyped()
    {
        QFETCH(QString, host);
        LoopbackUdp peer;
        TForm1 form;
        form.rbUDP->click();
        setPort(form, peer.port());
        form.Iped->setText(host);
        typeInput(form, QStringLiteral("x"));
        form.SpeedButton1->click();
        QCOMPARE(m_shown.size(), 1);
        QCOMPARE(m_shown[0].text,
                 QLatin1Char('"') + host + QStringLiteral("\" не является IP-адресом."));
        QVERIFY(peer.receive(100).isNull());
    }

    void ctrlEnterSendsAndEnterBreaksTheLine()
    {
        LoopbackUdp peer;
        TForm1 form;
        form.rbUDP->click();
        setPort(form, peer.port());
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        form.Memo3->setFocus();
        QTest::keyClicks(form.Memo3, QStringLiteral("ab"));
        QTest::keyClick(form.Memo3, Qt::Key_Return);
        QTest::keyClicks(form.Memo3, QStringLiteral("c"));
        QCOMPARE(form.Memo3->toPlainText(), QStringLiteral("ab\nc"));
        QTest::keyClick(form.Memo3, Qt::Key_Return, Qt::ControlModifier);
        QCOMPARE(peer.receive(3000), QByteArray("ab\r\nc"));
        QVERIFY(form.Memo3->toPlainText().isEmpty());
    }

    void choosingTcpStopsUdpListeningLater()
    {
        TForm1 form;
        form.rbUDP->click();
        setPort(form, freeUdpPort());
        form.ActiveCb->click();
        QVERIFY(form.endpoint()->IsListening());
        form.rbTCP->click();
        QVERIFY(form.ActiveCb->isChecked());
        QTRY_VERIFY_WITH_TIMEOUT(!form.ActiveCb->isChecked(), 12000);
        QCOMPARE(linesOf(form.Memo2), QStringList{QStringLiteral("stop udp listen")});
    }

    void choosingUdpDisconnectsTheClient()
    {
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        TForm1 form;
        QTcpSocket *peer = connectClient(form, server);
        QVERIFY(peer);
        form.rbUDP->click();
        QVERIFY(!form.ActiveCb->isChecked());
        QVERIFY(!form.cs->Active());
        QVERIFY(linesOf(form.Memo2).last().startsWith(QStringLiteral("Disconnected from: ")));
    }

    void aFailedEndpointIsReportedAndNeverUsed()
    {
        TForm1 form([]() -> std::unique_ptr<TUDP> { throw std::runtime_error("no sockets left"); });
        QCOMPARE(m_shown.size(), 1);
        QCOMPARE(m_shown[0].text, QStringLiteral("no sockets left."));
        QVERIFY(!form.endpoint());
        form.rbUDP->click();
        form.ActiveCb->click();
        typeInput(form, QStringLiteral("x"));
        form.SpeedButton1->click();
        form.rbTCP->click();
        QCOMPARE(m_shown.size(), 3);
        QVERIFY(m_shown[1].text.startsWith(QStringLiteral("UDP is not available")));
        QVERIFY(m_shown[2].text.startsWith(QStringLiteral("UDP is not available")));
    }

    void destroyingTheWindowWhileConnectionsRunRaisesNothing()
    {
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        {
            TForm1 listening;
            listening.rbUDP->click();
            setPort(listening, freeUdpPort());
            listening.ActiveCb->click();
            QVERIFY(listening.endpoint()->IsListening());
        }
        {
            TForm1 serving;
            serving.Srb->click();
            const quint16 port = freeTcpPort();
            setPort(serving, port);
            serving.ActiveCb->click();
            QTcpSocket client;
            client.connectToHost(QHostAddress::LocalHost, port);
            QVERIFY(client.waitForConnected(5000));
            QTRY_COMPARE(ConnectedClients, 1u);
        }
        {
            TForm1 connecting;
            setPort(connecting, server.serverPort());
            connecting.ActiveCb->click();
        }
        QTest::qWait(200);
        QVERIFY(m_shown.isEmpty());
    }
};

QTEST_MAIN(WindowTest)
#include "test_window.moc"
