/*
 * Exercises the main window through its controls: captions, layout, the translator, the send and
 * read modes, UDP traffic on loopback, and destruction with connections open. Tests that need a
 * window build their own, act on it with clicks, keys or direct field changes, and compare the
 * fields, the two output areas and the bytes a LoopbackUdp peer receives. Functions ending in
 * _data supply the rows for the test of the same name. A DialogRecorder is set up around each run,
 * and its list of messages shows both that an error was reported and that nothing else was.
 */
#include "arealines.h"
#include "contentview.h"
#include "dialogrecorder.h"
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
#include <optional>
#include <stdexcept>

using testpeers::linesOf;
using testpeers::localPort;
using testpeers::LoopbackUdp;

namespace {

// The one field is both the port to listen on and the port to send to, so tests that do both call
// this twice: first with 0, then with the port the listener got.
void setPort(TForm1 &form, int port)
{
    form.Ported->setValue(port);
}

// Replaces the whole input in one step without key events; a "\n" in the text becomes a line break
// in the box.
void typeInput(TForm1 &form, const QString &text)
{
    form.Memo3->setPlainText(text);
}

} // namespace

class WindowTest : public QObject
{
    Q_OBJECT

    std::optional<DialogRecorder> m_dialogs;

private slots:
    // Qt Test calls this before each data row too. The recorder has to exist before a window is
    // built, because the constructor itself can raise a dialog.
    void init() { m_dialogs.emplace(); }
    // Windows are locals of the test functions, so they are gone before this runs and a dialog
    // raised by their destruction is still recorded.
    void cleanup() { m_dialogs.reset(); }

    void controlsHaveTheirCaptions_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("caption");
        // The first item is the object name that findChild() looks up, the second the exact text
        // shown, so renaming a control breaks its row just as changing its caption does.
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
        // The caption has a different getter in each widget class. QAbstractButton covers the
        // check boxes, radio buttons and tool buttons; a widget of another class leaves the text
        // empty and fails the comparison.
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
        // QFont tells what was asked for and QFontInfo what the system found, so either one
        // reporting a fixed pitch is enough.
        QVERIFY(form.Memo1->font().fixedPitch() || QFontInfo(form.Memo1->font()).fixedPitch());
        // Tab leaves the two output areas, but in the input box it is a character to be typed.
        QVERIFY(form.Memo1->tabChangesFocus() && form.Memo2->tabChangesFocus());
        QVERIFY(!form.Memo3->tabChangesFocus());
        // A button without focus leaves the focus in the field being edited when it is clicked.
        for (QToolButton *b : form.findChildren<QToolButton *>())
            QCOMPARE(b->focusPolicy(), Qt::NoFocus);
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        // Checked only once the window is shown: before that, isVisible() is false for all its
        // children and would prove nothing.
        QVERIFY(!form.Edit1->isVisible() && !form.SpeedButton8->isVisible());
        QVERIFY(form.endpoint() != nullptr);
        // This counter lives outside the window, so a client still counted from an earlier test
        // would show up here.
        QCOMPARE(ConnectedClients, 0u);
        QVERIFY(m_dialogs->shown.isEmpty());
    }

    void onlyTheContentAreaGrowsInHeight()
    {
        TForm1 form;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        const int content = form.Memo1->height(), log = form.Memo2->height(),
                  input = form.Memo3->height(), width = form.Memo1->width();
        // Measured from the right edge, since the Send button is expected to move along with that
        // edge when the window gets wider.
        const int sendRight = form.width() - form.SpeedButton1->geometry().right();
        const QPoint ip = form.Iped->pos();
        form.resize(form.width() + 80, form.height() + 100);
        // The layout may follow the resize a little later, so the first comparison waits; after
        // that the other sizes are settled too.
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
        // The right edge, 319 + 478 = 797, still fits in 800, so x stays. The bottom edge would be
        // at 706, so y becomes 650 - 584 = 66.
        QTest::newRow("scale 2 on a 1600x1300 screen: up just enough")
            << QRect(319, 122, 478, 584) << QRect(0, 0, 800, 650) << QPoint(319, 66);
        // The available area need not start at 0,0: a position before its left or top edge is
        // moved up to that edge.
        QTest::newRow("a panel on the left and at the top")
            << QRect(10, 5, 478, 584) << QRect(48, 30, 1000, 1000) << QPoint(48, 30);
        // Both directions are corrected independently: 600 - 478 = 122 and 600 - 584 = 16.
        QTest::newRow("too narrow and too low: left and up")
            << QRect(319, 122, 478, 584) << QRect(0, 0, 600, 600) << QPoint(122, 16);
        // Aligning the far edges would give x = 22 and y = -34, outside the area, so the near
        // edges win and the title bar stays reachable.
        QTest::newRow("larger than the area: its top left corner")
            << QRect(319, 122, 478, 584) << QRect(100, 50, 400, 500) << QPoint(100, 50);
        // Positions are in desktop coordinates: 2000 + 478 = 2478 lies before this screen's right
        // end at 3200, so nothing moves.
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
        // The start x of 319 is demanded only where the frame fits beside it; on a screen 800 wide
        // that means a frame of at most 481. Otherwise x is compared with itself and the
        // containment check above decides.
        QCOMPARE(form.x(),
                 available.width() >= 319 + form.frameGeometry().width() ? 319 : form.x());
        // The Send button's far corner is checked by itself, as the bottom bar is the first thing
        // to fall off a low screen.
        QVERIFY(available.contains(
            form.SpeedButton1->mapToGlobal(form.SpeedButton1->rect().bottomRight())));
    }

    void sendAndReadModesEnableTheirBoxes()
    {
        TForm1 form;
        form.CheckBox1->setChecked(true);
        form.CheckBox2->setChecked(true);
        // click() emits clicked() as a user's click does, which setChecked() would not.
        form.WHexRb->click();
        QVERIFY(!form.Label8->isEnabled() && !form.CheckBox1->isEnabled() &&
                !form.CheckBox2->isEnabled());
        // Hex mode clears the end marks as well as disabling them, so no hidden tick can add bytes
        // to a hex message. Going back to text enables the boxes but does not bring the ticks
        // back.
        QVERIFY(!form.CheckBox1->isChecked() && !form.CheckBox2->isChecked());
        form.WTextRb->click();
        QVERIFY(form.Label8->isEnabled() && form.CheckBox1->isEnabled() &&
                form.CheckBox2->isEnabled());
        QVERIFY(!form.CheckBox1->isChecked() && !form.CheckBox2->isChecked());

        form.CheckBox4->setChecked(true);
        form.Rhexrb->click();
        // The bracket option behaves differently from the end marks: it is only disabled in hex
        // mode and keeps its tick for the return to text.
        QVERIFY(!form.CheckBox4->isEnabled() && form.CheckBox4->isChecked());
        form.Rtextrb->click();
        QVERIFY(form.CheckBox4->isEnabled() && form.CheckBox4->isChecked());
        // Clicking a checked radio button still emits clicked() but not toggled(), so a handler
        // has to cope with a repeated choice.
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
        // A cleared area has no lines at all, not one empty line.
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
        // Each byte is written with a space after it, the last one included, hence the trailing
        // blanks in the results. The source field keeps exactly what was entered.
        QTest::newRow("text with a space") << "text"
                                           << "A b"
                                           << "A b"
                                           << "65 32 98 "
                                           << "41 20 62 "
                                           << "";
        // In code page 1251 the two letters are the single bytes 0xC6 and 0xE6, which are 198 and
        // 230; UTF-8 would give four bytes.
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
        // Numbers are signed 32-bit values, so -1 appears in hex as its two's complement, eight
        // digits long rather than two.
        QTest::newRow("dec negative") << "dec"
                                      << "-1"
                                      << "."
                                      << "-1"
                                      << "FFFFFFFF "
                                      << "";
        // Two spaces enclose an empty group. 65 is translated first, the empty group then stops
        // the work, and 66 is never reached, so the results hold only "A" and "41 " while the
        // dialog quotes the empty group.
        QTest::newRow("dec with a bad group keeps the groups before it")
            << "dec"
            << "65  66"
            << "A"
            << "65  66"
            << "41 "
            << "'' is not a valid integer value.";
        // One more than the largest signed 32-bit value, 2147483647. It is the first group, so
        // nothing was translated before the error.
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
        // A lone digit is taken as the high half of a byte: "9" becomes 0x90, which is 144 and in
        // code page 1251 the letter U+0452.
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
        // The fields are compared for failing rows too, because partial results stay in them. An
        // error must raise exactly one dialog.
        if (error.isEmpty()) {
            QVERIFY(m_dialogs->shown.isEmpty());
        } else {
            QCOMPARE(m_dialogs->shown.size(), 1);
            QCOMPARE(m_dialogs->shown[0], error);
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
        // Keys are added to what the field already holds, so the expected values rely on it being
        // empty in a new window.
        QTest::keyClicks(edit, typed);
        // The keypad's Enter is a key code of its own and arrives with the keypad modifier, so it
        // is tried separately from Return.
        QTest::keyClick(edit, Qt::Key(key),
                        key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier);
        QCOMPARE(form.TextTrEd->text(), text);
        QCOMPARE(form.DecTrEd->text(), dec);
        QCOMPARE(form.HexTrEd->text(), hex);
        QCOMPARE(m_dialogs->shown.size(), error.isEmpty() ? 0 : 1);
        if (!error.isEmpty())
            QCOMPARE(m_dialogs->shown[0], error);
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
            // The background is sampled from the window two pixels left of the button, so the test
            // works with any colour scheme.
            const QRgb window =
                form.grab(QRect(b->mapTo(&form, QPoint(-2, 0)), QSize(1, 1))).toImage().pixel(0, 0);
            // Counts the pixels of the left column and the bottom row that differ from the
            // background. More than half the button's height must differ: for a button 22 pixels
            // high, at least 12.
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
        // The Text field is still empty here. Translating it must do nothing rather than overwrite
        // the other two rows with empty results.
        form.SpeedButton4->click();
        QCOMPARE(form.DecTrEd->text(), QStringLiteral("1"));
        QCOMPARE(form.HexTrEd->text(), QStringLiteral("2"));
    }

    void portFieldTakesZeroTo65535()
    {
        TForm1 form;
        QCOMPARE(form.portValue(), 777);
        // Values out of range are clamped to the nearest end, not refused: 70000 becomes 65535 and
        // -1 becomes 0.
        form.Ported->setValue(70000);
        QCOMPARE(form.portValue(), 65535);
        form.Ported->setValue(-1);
        QCOMPARE(form.portValue(), 0);
        // Removes the text without entering a number; the port then reads as 0, not as the last
        // value.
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
        // A widget has the focus only in the active window, and the steps below depend on focus
        // moving from field to field.
        form.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&form));
        const quint16 port = 4321; // only typed: nothing binds it
        form.Ported->setFocus();
        QTRY_VERIFY(form.Ported->hasFocus());
        // Selects the initial 777 so that the digits typed next replace it instead of joining it.
        QTest::keyClick(form.Ported, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClicks(form.Ported, QString::number(port));
        QCOMPARE(form.portValue(), int(port));
        QTest::keyClick(form.Ported, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(form.Ported, Qt::Key_Backspace);
        QCOMPARE(form.portValue(), 0);
        // A spin box by default falls back to its previous value when its text is empty, so
        // value() is checked beside portValue(): neither may return 4321.
        QCOMPARE(form.Ported->value(), 0);

        // Losing the focus is when a spin box tidies up its text, so the old number could come
        // back here.
        QTest::keyClick(form.Ported, Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), form.ActiveCb);
        QCOMPARE(form.Ported->text(), QStringLiteral("0"));
        QCOMPARE(form.portValue(), 0);
        QTest::keyClick(form.ActiveCb, Qt::Key_Space);
        QVERIFY(form.endpoint()->IsListening());
        // The endpoint keeps the 0 that was asked for, although the system gave the listener a
        // real port. The send below therefore has no destination port and must be refused.
        QCOMPARE(form.endpoint()->Port, 0);
        typeInput(form, QStringLiteral("x"));
        form.SpeedButton1->click();
        QCOMPARE(m_dialogs->shown.size(), 1);
        QCOMPARE(m_dialogs->shown[0], QStringLiteral("Укажите порт назначения."));
    }

    void udpSendAndReceive()
    {
        TForm1 form;
        form.rbUDP->click();
        setPort(form, 0); // the system picks a free port
        form.ActiveCb->click();
        QVERIFY(form.endpoint()->IsListening());
        // The port field still says 0, so the real port is read from the listening socket before
        // the window can send to itself.
        const quint16 port = localPort(form.endpoint()->Listener->Socket);
        setPort(form, port);
        typeInput(form, QStringLiteral("hello"));
        form.SpeedButton1->click();
        // The header names where the datagram came from, which is the sending socket's port and
        // not the listener's.
        const QString header =
            QStringLiteral("UDPClient 127.0.0.1:%1").arg(localPort(form.endpoint()->Socket));
        QTRY_COMPARE(linesOf(form.Memo1), (QStringList{header, QStringLiteral("hello")}));

        form.Rhexrb->click();
        LoopbackUdp peer;
        peer.sendTo(port, QByteArray("Hi"));
        // Two bytes take 5 characters and 14 absent cells 42; with 2 more blanks the text starts
        // at offset 49, as in a full row.
        const QString dump =
            QStringLiteral("48 69") + QString(14 * 3 + 2, QLatin1Char(' ')) + QStringLiteral("Hi");
        // Skips the header and text of the first message; the read mode was changed after they had
        // arrived.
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
        // The box separates lines with a bare "\n", and each goes out as CR LF whether or not an
        // end mark is ticked.
        QTest::newRow("two typed lines carry CR LF")
            << false << false << false << "l1\nl2" << QByteArray("l1\r\nl2");
        QTest::newRow("cyrillic text in code page 1251")
            << false << false << false << QString::fromUtf8("Жж") << QByteArray("\xC6\xE6");
        // Sending needs whole pairs, so the last 4 is dropped. The translator differs here: there
        // a single digit still makes a byte.
        QTest::newRow("hex drops an odd last digit")
            << true << false << false << "41 42 4" << QByteArray("AB");
        QTest::newRow("hex with no complete pair sends nothing")
            << true << false << false << "4" << QByteArray();
        // toPlainText() turns a non-breaking space into an ordinary one, so the window has to read
        // the input another way for 0xA0 to survive. The expected literal is split because the "a"
        // after \xA0 would be read as another hex digit.
        QTest::newRow("a non-breaking space goes out as byte 0xA0")
            << false << false << false << QString(QChar(0xA0)) + QStringLiteral("a\nb")
            << QByteArray("\xA0"
                          "a\r\nb");
        // The length is given explicitly, since a plain literal would end at the first zero byte.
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
        // The input is emptied after each send, even when the hex text held no complete pair.
        QVERIFY(form.Memo3->toPlainText().isEmpty());
        // Where nothing should arrive, the whole timeout is spent waiting, so it is kept short. A
        // null array compares equal to an empty one.
        QCOMPARE(peer.receive(sent.isEmpty() ? 200 : 3000), sent);
        QVERIFY(m_dialogs->shown.isEmpty());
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
        // The ticked end mark adds a final CR to the datagram, while the echo checked below stays
        // without it.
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
        // The port keeps its initial 777, so the empty host is the only thing wrong.
        typeInput(form, QStringLiteral("x"));
        form.SpeedButton1->click();
        QCOMPARE(m_dialogs->shown.size(), 1);
        QCOMPARE(m_dialogs->kinds[0], drelmon::DialogKind::Error);
        QCOMPARE(m_dialogs->shown[0], QStringLiteral("Укажите хост назначения."));
    }

    void udpSendToANameQuotesItAsTyped_data()
    {
        QTest::addColumn<QString>("host");
        // Only addresses are accepted: even "localhost" is refused, not looked up.
        QTest::newRow("latin name") << QStringLiteral("localhost");
        QTest::newRow("cyrillic name") << QStringLiteral("хост.имя");
        // These characters have no place in code page 1251, so the message must carry the name
        // without passing through it.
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
        QCOMPARE(m_dialogs->shown.size(), 1);
        QCOMPARE(m_dialogs->shown[0],
                 QLatin1Char('"') + host + QStringLiteral("\" не является IP-адресом."));
        // A null result means no datagram came at all, whereas an empty one could be a datagram
        // without data.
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
        setPort(form, 0); // the system picks a free port
        form.ActiveCb->click();
        QVERIFY(form.endpoint()->IsListening());
        form.rbTCP->click();
        // Choosing TCP does not end the listening at once: the box is still ticked right after the
        // click and clears once events have been processed.
        QVERIFY(form.ActiveCb->isChecked());
        QTRY_VERIFY_WITH_TIMEOUT(!form.ActiveCb->isChecked(), 12000);
        QCOMPARE(linesOf(form.Memo2), QStringList{QStringLiteral("stop udp listen")});
    }

    void aFailedEndpointIsReportedAndNeverUsed()
    {
        // The window gets its endpoint from this factory. An exception must not leave the
        // constructor; its text is shown with a full stop added.
        TForm1 form([]() -> std::unique_ptr<TUDP> { throw std::runtime_error("no sockets left"); });
        QCOMPARE(m_dialogs->shown.size(), 1);
        QCOMPARE(m_dialogs->shown[0], QStringLiteral("no sockets left."));
        QVERIFY(!form.endpoint());
        // Of the four clicks that follow, only two may add a dialog, which with the one from the
        // constructor makes three. None may touch the null endpoint.
        form.rbUDP->click();
        form.ActiveCb->click();
        typeInput(form, QStringLiteral("x"));
        form.SpeedButton1->click();
        form.rbTCP->click();
        QCOMPARE(m_dialogs->shown.size(), 3);
        QVERIFY(m_dialogs->shown[1].startsWith(QStringLiteral("UDP is not available")));
        QVERIFY(m_dialogs->shown[2].startsWith(QStringLiteral("UDP is not available")));
    }

    void destroyingTheWindowWhileConnectionsRunRaisesNothing()
    {
        // Declared outside the blocks so that it outlives the last window, which connects to it.
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        {
            TForm1 listening;
            listening.rbUDP->click();
            setPort(listening, 0); // the system picks a free port
            listening.ActiveCb->click();
            QVERIFY(listening.endpoint()->IsListening());
        }
        {
            TForm1 serving;
            serving.Srb->click();
            setPort(serving, 0);
            serving.ActiveCb->click();
            // Declared after the window and so destroyed before it: the client closes just before
            // the window goes, with no events processed in between.
            QTcpSocket client;
            client.connectToHost(QHostAddress::LocalHost, serving.ss->LocalPort());
            QVERIFY(client.waitForConnected(5000));
            // waitForConnected() only shows that the system took the connection; the counter shows
            // that the window accepted it.
            QTRY_COMPARE(ConnectedClients, 1u);
        }
        {
            TForm1 connecting;
            setPort(connecting, server.serverPort());
            // A new window starts as a TCP client, so this begins connecting, and the block ends
            // before the event loop can report the result.
            connecting.ActiveCb->click();
        }
        // Gives events left over from the destroyed windows time to be delivered, as a late one
        // could still raise a dialog.
        QTest::qWait(200);
        QVERIFY(m_dialogs->shown.isEmpty());
    }
};

QTEST_MAIN(WindowTest)
#include "test_window.moc"
