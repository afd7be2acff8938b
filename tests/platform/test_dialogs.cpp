#include "dialogs.h"

#include <QApplication>
#include <QTest>

#include <stdexcept>

namespace {

// One dialog as the sink received it. The field order matters, because init() fills it from a
// braced list.
struct Shown
{
    drelmon::DialogKind kind;
    QString title;
    QString text;
};

} // namespace

class TestDialogs : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void fullStopRule_data();
    void fullStopRule();
    void messageHasNoFullStopAdded();
    void titleFallsBackToApplicationName();
    void guardedShowsEscapingExceptions();
    void guardedEventShowsTheErrorAfterTheEvent();
    void setSinkReturnsPrevious();

private:
    QList<Shown> m_shown;
};

void TestDialogs::init()
{
    // The same test object serves all tests and data rows, so without this the size checks would
    // count dialogs of earlier ones.
    m_shown.clear();
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Drelmon"));
    drelmon::setDialogSink(
        [this](drelmon::DialogKind kind, const QString &title, const QString &text) {
            m_shown.append({kind, title, text});
        });
}

void TestDialogs::cleanup()
{
    // The installed lambda holds a pointer to this object, so it is taken out after each test,
    // also when a check failed halfway.
    drelmon::setDialogSink({});
}

void TestDialogs::fullStopRule_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("shown");
    QTest::newRow("ending with a letter gets a full stop") << "Port busy"
                                                           << "Port busy.";
    QTest::newRow("ending with the quote after an API name stays") << "on API 'bind'"
                                                                   << "on API 'bind'";
    QTest::newRow("ending with a closing parenthesis stays") << "failed (98)"
                                                             << "failed (98)";
    QTest::newRow("ending with a full stop stays") << "Done."
                                                   << "Done.";
    QTest::newRow("ending with an exclamation mark stays") << "Stop!"
                                                           << "Stop!";
    // Being no letter is not enough to go without a full stop: digits and slashes get one, while a
    // closing quote or parenthesis does not.
    QTest::newRow("ending with a digit gets a full stop") << "code 5"
                                                          << "code 5.";
    QTest::newRow("ending with a slash gets a full stop") << "path/"
                                                          << "path/.";
    QTest::newRow("ending with a Cyrillic letter gets a full stop")
        << QStringLiteral("\u041E\u0448\u0438\u0431\u043A\u0430")
        << QStringLiteral("\u041E\u0448\u0438\u0431\u043A\u0430.");
    // There is no last character to judge, and a lone full stop would tell the user nothing.
    QTest::newRow("an empty message stays empty") << ""
                                                  << "";
}

void TestDialogs::fullStopRule()
{
    QFETCH(QString, message);
    QFETCH(QString, shown);
    drelmon::showError(message);
    QCOMPARE(m_shown.size(), 1);
    QCOMPARE(m_shown[0].kind, drelmon::DialogKind::Error);
    QCOMPARE(m_shown[0].title, QStringLiteral("Drelmon"));
    QCOMPARE(m_shown[0].text, shown);
}

void TestDialogs::messageHasNoFullStopAdded()
{
    // The text ends with a letter, so showError() would have added a full stop to it.
    drelmon::showMessage(QStringLiteral("Connection failed: refused"));
    QCOMPARE(m_shown.size(), 1);
    QCOMPARE(m_shown[0].kind, drelmon::DialogKind::Message);
    QCOMPARE(m_shown[0].text, QStringLiteral("Connection failed: refused"));
}

void TestDialogs::titleFallsBackToApplicationName()
{
    QGuiApplication::setApplicationDisplayName(QString());
    // This name stays set after the test; the display name that init() sets again keeps it out of
    // later titles.
    QCoreApplication::setApplicationName(QStringLiteral("drelmon-test"));
    drelmon::showMessage(QStringLiteral("x"));
    QCOMPARE(m_shown.size(), 1);
    // Qt itself falls back from the display name to the application name.
    QCOMPARE(m_shown[0].title, QStringLiteral("drelmon-test"));
}

void TestDialogs::guardedShowsEscapingExceptions()
{
    // The bytes are UTF-8 for five Cyrillic letters, so this checks the decoding of what() as well
    // as the added full stop.
    drelmon::guarded(
        [] { throw std::runtime_error("Port \xD0\xB7\xD0\xB0\xD0\xBD\xD1\x8F\xD1\x82"); });
    // An int carries no message, so the general text has to be shown.
    drelmon::guarded([] { throw 42; });
    // A function that returns normally shows nothing, which leaves the count at 2.
    drelmon::guarded([] {});
    QCOMPARE(m_shown.size(), 2);
    QCOMPARE(m_shown[0].text, QStringLiteral("Port \u0437\u0430\u043D\u044F\u0442."));
    QCOMPARE(m_shown[1].text, QStringLiteral("Unknown error."));
}

void TestDialogs::guardedEventShowsTheErrorAfterTheEvent()
{
    // As a socket event runs it: the handler raises, and the event goes on to its end before
    // any dialog opens.
    drelmon::guardedEvent([] { throw std::runtime_error("Peer name failed"); });
    drelmon::guardedEvent([] {});
    QVERIFY2(m_shown.isEmpty(), "no dialog may open inside the event");
    QTRY_COMPARE(m_shown.size(), 1);
    QCOMPARE(m_shown[0].kind, drelmon::DialogKind::Error);
    QCOMPARE(m_shown[0].text, QStringLiteral("Peer name failed."));
}

void TestDialogs::setSinkReturnsPrevious()
{
    bool outerCalled = false;
    drelmon::DialogSink previous =
        drelmon::setDialogSink([&outerCalled](drelmon::DialogKind, const QString &,
                                              const QString &) { outerCalled = true; });
    QVERIFY2(previous, "the sink installed by init() must come back");
    drelmon::showMessage(QStringLiteral("x"));
    QVERIFY(outerCalled);
    // The inner sink refers to a local variable, so it must be replaced before this function
    // returns; after a failed check cleanup() does it.
    drelmon::setDialogSink(previous);
    drelmon::showMessage(QStringLiteral("y"));
    // Only "y" is recorded here, as "x" went to the inner sink.
    QCOMPARE(m_shown.size(), 1);
}

QTEST_MAIN(TestDialogs)
#include "test_dialogs.moc"
