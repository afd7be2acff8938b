#include "contentview.h"
#include "dialogrecorder.h"
#include "mainwindow.h"

#include <QApplication>
#include <QCheckBox>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QRegularExpression>
#include <QSpinBox>
#include <QTest>
#include <QToolButton>

#include <optional>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

quint16 localPort(TSocket socket)
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(socket, reinterpret_cast<sockaddr *>(&a), &len) != 0)
        return 0;
    return ntohs(a.sin_port);
}

template <class T> T *control(const TForm1 &form, const char *name)
{
    return form.findChild<T *>(QString::fromLatin1(name));
}

} // namespace

// The real window as a native Wayland client: tests/ui/with_weston.sh starts a headless Weston
// and runs this with QT_QPA_PLATFORM=wayland and DISPLAY unset. The window is shown by the
// compositor, its controls are found by their names, and a datagram it sends to its own listener
// on loopback arrives in the Content area.
class WaylandTest : public QObject
{
    Q_OBJECT

    std::optional<DialogRecorder> m_dialogs;

private slots:
    void initTestCase()
    {
        QCOMPARE(QGuiApplication::platformName(), QStringLiteral("wayland"));
        QVERIFY2(qEnvironmentVariableIsEmpty("DISPLAY"), "DISPLAY must be unset: no X11 at all");
    }

    void init()
    {
        // Neither Qt nor its Wayland plugin may complain about anything the window does.
        QTest::failOnWarning(QRegularExpression(QStringLiteral(".*")));
        m_dialogs.emplace();
    }

    void cleanup() { m_dialogs.reset(); }

    void theCompositorShowsTheWindow()
    {
        TForm1 form;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form, 10000));
        QCOMPARE(form.windowHandle()->title(), QStringLiteral("Drelmon"));
        QVERIFY(form.width() > 0 && form.height() > 0);
        QVERIFY(form.Memo1->viewport()->isVisible());
    }

    void controlsAreFoundByName_data()
    {
        QTest::addColumn<QString>("name");
        for (const char *name :
             {"Iped",         "Ported",    "Srb",       "Crb",          "ActiveCb",
              "Memo1",        "Memo2",     "Memo3",     "rbUDP",        "rbTCP",
              "Rtextrb",      "Rhexrb",    "WTextRb",   "WHexRb",       "CheckBox1",
              "CheckBox2",    "CheckBox3", "CheckBox4", "SpeedButton1", "SpeedButton2",
              "SpeedButton3", "TextTrEd",  "DecTrEd",   "HexTrEd",      "GroupBox1"})
            QTest::newRow(name) << QString::fromLatin1(name);
    }

    void controlsAreFoundByName()
    {
        QFETCH(QString, name);
        TForm1 form;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form, 10000));
        QWidget *w = form.findChild<QWidget *>(name);
        QVERIFY2(w, qPrintable(name + QStringLiteral(" is missing")));
        QVERIFY2(w->isVisible(), qPrintable(name + QStringLiteral(" is not shown")));
    }

    void aDatagramToItsOwnListenerIsShown()
    {
        TForm1 form;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form, 10000));

        auto *udp = control<QRadioButton>(form, "rbUDP");
        auto *ip = control<QLineEdit>(form, "Iped");
        auto *port = control<QSpinBox>(form, "Ported");
        auto *active = control<QCheckBox>(form, "ActiveCb");
        auto *input = control<QPlainTextEdit>(form, "Memo3");
        auto *content = control<ContentView>(form, "Memo1");
        QVERIFY(udp && ip && port && active && input && content);

        // Listening on port 0 lets the system pick a free port; the window sends to the port it
        // then reads back, so no other process can take it in between.
        QTest::mouseClick(udp, Qt::LeftButton);
        QVERIFY(udp->isChecked());
        ip->setText(QStringLiteral("127.0.0.1"));
        port->setValue(0);
        QTest::mouseClick(active, Qt::LeftButton);
        QVERIFY(active->isChecked());
        QVERIFY(form.endpoint()->IsListening());
        const quint16 listening = localPort(form.endpoint()->Listener->Socket);
        QVERIFY2(listening != 0, "the listening socket has no port");
        port->setValue(listening);

        QTest::keyClicks(input, QStringLiteral("hello from Wayland"));
        QTest::keyClick(input, Qt::Key_Return, Qt::ControlModifier);

        const quint16 sender = localPort(form.endpoint()->Socket);
        const QString expected =
            QStringLiteral("UDPClient 127.0.0.1:%1\nhello from Wayland").arg(sender);
        QTRY_COMPARE_WITH_TIMEOUT(content->text(), expected, 5000);
        QVERIFY(input->toPlainText().isEmpty());
        QVERIFY2(m_dialogs->shown.isEmpty(), qPrintable(m_dialogs->shown.join(QLatin1Char('\n'))));
    }
};

int main(int argc, char *argv[])
{
    // Qt 6.4's Wayland input context asks the seat for its text input without checking that there
    // is a seat, and a headless compositor has none: the first key released in a text box, which
    // asks for the input panel, would crash inside Qt. A desktop always has a seat; here the keys
    // go through the compose input context, the one a desktop without an input method uses.
    qputenv("QT_IM_MODULE", "compose");
    QApplication app(argc, argv);
    WaylandTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "test_wayland.moc"
