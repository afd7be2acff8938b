#include "contentview.h"
#include "dialogs.h"
#include "loopbackudp.h"
#include "mainwindow.h"
#include "outputmemo.h"

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QSpinBox>
#include <QTest>

#include <memory>

using testpeers::LoopbackUdp;

namespace {

// Returns a marker instead of failing when nothing has the focus, so a lost focus appears as a
// readable entry in the compared lists and messages.
QString focusName()
{
    QWidget *w = QApplication::focusWidget();
    return w ? w->objectName() : QStringLiteral("<nothing>");
}

} // namespace

class AccessibilityTest : public QObject
{
    Q_OBJECT

    std::unique_ptr<TForm1> m_form;
    // Texts of the dialogs raised since init. The dialog sink appends to it, and cleanup requires
    // it to be empty.
    QStringList m_shown;

    // Valid only between init and cleanup, as it dereferences m_form without a check.
    TForm1 &form() { return *m_form; }

    // Searches the form's descendants by object name, so it gives null for an unknown name and
    // cannot find the form itself.
    QWidget *widget(const QString &name) { return m_form->findChild<QWidget *>(name); }

    // One step along the focus chain from the focused control. The input box takes a plain
    // Tab as a character, so it is left with Ctrl+Tab and Ctrl+Shift+Tab.
    void step(bool forward)
    {
        // The key goes to whichever control has the focus, so one must be focused before the call;
        // init ensures this at the start of a test.
        QWidget *from = QApplication::focusWidget();
        Qt::KeyboardModifiers mods = forward ? Qt::NoModifier : Qt::ShiftModifier;
        if (from == m_form->Memo3)
            mods |= Qt::ControlModifier;
        // A keyboard delivers Shift+Tab as Key_Backtab with Shift held, hence a different key for
        // going back and not just another modifier.
        QTest::keyClick(from, forward ? Qt::Key_Tab : Qt::Key_Backtab, mods);
    }

    // Presses Tab until name has the focus; false when it is not reached within a round.
    bool tabTo(const QString &name)
    {
        // Thirty steps are more than the longest expected round, which has 17 stops. No key is
        // sent when name already has the focus.
        for (int i = 0; i < 30 && focusName() != name; ++i)
            step(true);
        return focusName() == name;
    }

    // Reports the outcome instead of asserting, because a QVERIFY in here would return only from
    // this helper and let the calling test run on.
    bool focusIped()
    {
        m_form->Iped->setFocus(Qt::OtherFocusReason);
        return QTest::qWaitFor([this] { return m_form->Iped->hasFocus(); }, 5000);
    }

private slots:
    // Turns accessibility on for the whole run before the first form is built, so the tests do not
    // depend on a screen reader being present.
    void initTestCase() { QAccessible::setActive(true); }

    void init()
    {
        // One test object serves the whole run, so texts from the previous row have to be dropped
        // here.
        m_shown.clear();
        // Installed before the form is constructed, so that a dialog raised during construction is
        // recorded too. Only the text is kept, not the kind or the title.
        drelmon::setDialogSink([this](drelmon::DialogKind, const QString &, const QString &text) {
            m_shown.append(text);
        });
        m_form = std::make_unique<TForm1>();
        m_form->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_form.get()));
        m_form->activateWindow();
        // Qt gives keyboard focus only to a control in the active window, so this has to succeed
        // before focusIped can.
        QVERIFY2(QTest::qWaitForWindowActive(m_form.get()), "the window never became active");
        QVERIFY2(focusIped(),
                 qPrintable("the IP field did not take the focus; it is at " + focusName()));
    }

    void cleanup()
    {
        // The order matters: the form goes while the sink is still in place, so a dialog raised by
        // its destruction is recorded. The sink, which captures this, is removed next, and the
        // check comes last because a failing QVERIFY2 returns at once.
        m_form.reset();
        drelmon::setDialogSink({});
        QVERIFY2(m_shown.isEmpty(), qPrintable("unexpected dialog: " + m_shown.join(" | ")));
    }

    void tabVisitsTheFocusOrderAndWraps_data()
    {
        // Radio buttons to click before the walk; "order" then lists one round of stops, starting
        // at Iped and not repeating it at the end.
        QTest::addColumn<QStringList>("choose");
        QTest::addColumn<QStringList>("order");
        // A pair of radio buttons is a single stop, at the checked one: Crb is listed here and Srb
        // is not. That makes 17 stops.
        QTest::newRow("with the defaults each pair stops at its first choice")
            << QStringList{}
            << QStringList{"Iped",      "Ported",    "ActiveCb",  "Crb",       "Memo1",   "Memo2",
                           "WTextRb",   "Rtextrb",   "TextTrEd",  "HexTrEd",   "DecTrEd", "Memo3",
                           "CheckBox1", "CheckBox2", "CheckBox3", "CheckBox4", "rbTCP"};
        // Three stops change places with their partners, and CheckBox1 and CheckBox2 drop out,
        // which leaves 15 stops.
        QTest::newRow("choosing Server, sending as hex and udp moves those stops and skips the "
                      "disabled line-end boxes")
            << QStringList{"Srb", "WHexRb", "rbUDP"}
            << QStringList{"Iped",    "Ported", "ActiveCb",  "Srb",       "Memo1",
                           "Memo2",   "WHexRb", "Rtextrb",   "TextTrEd",  "HexTrEd",
                           "DecTrEd", "Memo3",  "CheckBox3", "CheckBox4", "rbUDP"};
        // Rhexrb replaces Rtextrb and CheckBox4 drops out, which leaves 16 stops.
        QTest::newRow("reading as hex moves its stop and skips the disabled brackets box")
            << QStringList{"Rhexrb"}
            << QStringList{"Iped",      "Ported",    "ActiveCb",  "Crb",     "Memo1",   "Memo2",
                           "WTextRb",   "Rhexrb",    "TextTrEd",  "HexTrEd", "DecTrEd", "Memo3",
                           "CheckBox1", "CheckBox2", "CheckBox3", "rbTCP"};
    }
    void tabVisitsTheFocusOrderAndWraps()
    {
        QFETCH(QStringList, choose);
        QFETCH(QStringList, order);
        for (const QString &name : choose) {
            auto *button = qobject_cast<QRadioButton *>(widget(name));
            QVERIFY2(button, qPrintable(name + " is not a radio button"));
            button->click();
        }
        // Both walks are compared with lists that begin at Iped, so the focus is put there again
        // after the choices.
        QVERIFY(focusIped());

        // Holds the starting control plus one name per step. With 17 stops that is 18 names, and
        // the last must be Iped again, which proves the wrap.
        QStringList forward{focusName()};
        for (int i = 0; i < order.size(); ++i) {
            step(true);
            forward << focusName();
        }
        QCOMPARE(forward, order + QStringList{"Iped"});

        // Starts where the forward walk ended, back at Iped, so it needs no new focus call.
        QStringList backward{focusName()};
        for (int i = 0; i < order.size(); ++i) {
            step(false);
            backward << focusName();
        }
        // Going back from Iped wraps to the last stop first. With the defaults this reads Iped,
        // rbTCP, CheckBox4 and so on down to Ported and Iped.
        QStringList reversed{"Iped"};
        for (auto it = order.crbegin(); it != order.crend(); ++it)
            reversed << *it;
        QCOMPARE(backward, reversed);
    }

    void inputBoxTakesTabAsACharacter()
    {
        QVERIFY(tabTo("Memo3"));
        QTest::keyClicks(form().Memo3, QStringLiteral("a"));
        // Sent directly and not through step, which would add Ctrl for this box and move the focus
        // out of it.
        QTest::keyClick(form().Memo3, Qt::Key_Tab);
        QTest::keyClicks(form().Memo3, QStringLiteral("b"));
        QCOMPARE(form().Memo3->toPlainText(), QStringLiteral("a\tb"));
        QCOMPARE(focusName(), QStringLiteral("Memo3"));
    }

    void accessibleNameAndRole_data()
    {
        QTest::addColumn<QString>("object");
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("role");
        QTest::addColumn<QString>("labelledBy");
        // Uses the object name as the row's tag. The role is converted to int because the column
        // was declared as int and the types must match. Without a labelledBy the label relation is
        // not checked for that row.
        const auto row = [](const char *object, const char *name, QAccessible::Role role,
                            const char *labelledBy = "") {
            QTest::newRow(object) << QString::fromUtf8(object) << QString::fromUtf8(name)
                                  << int(role) << QString::fromUtf8(labelledBy);
        };
        row("Form1", "Drelmon", QAccessible::Window);
        row("GroupBox1", "Translator", QAccessible::Grouping);
        row("Label6", "Text", QAccessible::StaticText);
        // A field shares its accessible name with its label, as here with Label6, so the role and
        // the relation are what tell the two apart.
        row("TextTrEd", "Text", QAccessible::EditableText, "Label6");
        row("SpeedButton4", "Translate text", QAccessible::Button);
        row("Label7", "Dec", QAccessible::StaticText);
        row("DecTrEd", "Dec", QAccessible::EditableText, "Label7");
        row("SpeedButton5", "Translate decimal", QAccessible::Button);
        // "Hex" is both the object name and the text of this label; the next row refers to it by
        // object name.
        row("Hex", "Hex", QAccessible::StaticText);
        row("HexTrEd", "Hex", QAccessible::EditableText, "Hex");
        row("SpeedButton6", "Translate hex", QAccessible::Button);
        row("Label1", "IP", QAccessible::StaticText);
        row("Iped", "IP", QAccessible::EditableText, "Label1");
        row("Label2", "Port", QAccessible::StaticText);
        row("Ported", "Port", QAccessible::SpinBox, "Label2");
        row("Srb", "Server", QAccessible::RadioButton);
        row("Crb", "Client", QAccessible::RadioButton);
        row("ActiveCb", "Active", QAccessible::CheckBox);
        row("Label3", "Content:", QAccessible::StaticText);
        row("CheckBox4", "Content in square brackets", QAccessible::CheckBox);
        row("Label5", "read as:", QAccessible::StaticText);
        row("Panel2", "Read as", QAccessible::Grouping);
        row("Rtextrb", "Read as text", QAccessible::RadioButton);
        row("Rhexrb", "Read as hex", QAccessible::RadioButton);
        row("SpeedButton2", "Clear content", QAccessible::Button);
        row("Panel3", "Protocol", QAccessible::Grouping);
        row("rbUDP", "UDP", QAccessible::RadioButton);
        row("rbTCP", "TCP", QAccessible::RadioButton);
        row("Memo1", "Content", QAccessible::EditableText, "Label3");
        row("Label4", "Log:", QAccessible::StaticText);
        row("SpeedButton3", "Clear log", QAccessible::Button);
        row("Memo2", "Log", QAccessible::EditableText, "Label4");
        row("Bevel1", "Separator", QAccessible::Separator);
        row("Memo3", "Message", QAccessible::EditableText);
        row("Panel1", "Send as", QAccessible::Grouping);
        row("WTextRb", "Send as text", QAccessible::RadioButton);
        row("WHexRb", "Send as hex", QAccessible::RadioButton);
        row("Label8", "End msg with:", QAccessible::StaticText);
        row("CheckBox1", "End message with carriage return (#13)", QAccessible::CheckBox);
        row("CheckBox2", "End message with line feed (#10)", QAccessible::CheckBox);
        row("CheckBox3", "Write to content", QAccessible::CheckBox);
        row("SpeedButton1", "Send", QAccessible::Button);
    }
    void accessibleNameAndRole()
    {
        QFETCH(QString, object);
        QFETCH(QString, name);
        QFETCH(int, role);
        QFETCH(QString, labelledBy);
        // The form is not its own descendant, so widget() would not find it.
        QWidget *w = object == QLatin1String("Form1") ? m_form.get() : widget(object);
        QVERIFY2(w, qPrintable(object + " is missing"));
        QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(w);
        QVERIFY2(iface && iface->isValid(), qPrintable(object + " has no accessible interface"));
        QCOMPARE(iface->text(QAccessible::Name), name);
        QCOMPARE(int(iface->role()), role);
        // Depends on init having shown the form: controls of a hidden window would be reported
        // invisible.
        QVERIFY2(!iface->state().invisible, qPrintable(object + " is reported invisible"));

        if (labelledBy.isEmpty())
            return;
        // Collects every label that the control reports, so that a failure can list them. The
        // expected one has to be among them; further labels do not fail the row.
        QStringList labels;
        for (const auto &relation : iface->relations(QAccessible::Label))
            labels << relation.first->object()->objectName();
        QVERIFY2(labels.contains(labelledBy),
                 qPrintable(object + " is labelled by [" + labels.join(", ") + "], not by " +
                            labelledBy));
    }

    void arrowKeysMoveTheChoiceWithinAPair_data()
    {
        QTest::addColumn<QString>("start");
        QTest::addColumn<int>("key");
        QTest::addColumn<QString>("chosen");
        // The check box whose enabled state depends on the choice. Where it is empty nothing is
        // looked up and boxEnabled has no effect.
        QTest::addColumn<QString>("box");
        QTest::addColumn<bool>("boxEnabled");
        QTest::newRow("Right on Text of the send mode chooses Hex and disables #13")
            << "WTextRb" << int(Qt::Key_Right) << "WHexRb"
            << "CheckBox1" << false;
        QTest::newRow("Down on Text of the send mode chooses Hex and disables #10")
            << "WTextRb" << int(Qt::Key_Down) << "WHexRb"
            << "CheckBox2" << false;
        QTest::newRow("Left on Hex of the send mode chooses Text and enables #13")
            << "WHexRb" << int(Qt::Key_Left) << "WTextRb"
            << "CheckBox1" << true;
        // With only two buttons in the pair, Right on the second one comes back to the first.
        QTest::newRow("Right on Hex of the send mode wraps round to Text")
            << "WHexRb" << int(Qt::Key_Right) << "WTextRb"
            << "CheckBox1" << true;
        QTest::newRow("Down on Text of the read mode chooses Hex and disables the brackets box")
            << "Rtextrb" << int(Qt::Key_Down) << "Rhexrb"
            << "CheckBox4" << false;
        QTest::newRow("Up on Hex of the read mode chooses Text and enables the brackets box")
            << "Rhexrb" << int(Qt::Key_Up) << "Rtextrb"
            << "CheckBox4" << true;
        QTest::newRow("Left on Client chooses Server") << "Crb" << int(Qt::Key_Left) << "Srb"
                                                       << "" << true;
        QTest::newRow("Up on tcp chooses udp") << "rbTCP" << int(Qt::Key_Up) << "rbUDP"
                                               << "" << true;
    }
    void arrowKeysMoveTheChoiceWithinAPair()
    {
        QFETCH(QString, start);
        QFETCH(int, key);
        QFETCH(QString, chosen);
        QFETCH(QString, box);
        QFETCH(bool, boxEnabled);
        auto *from = qobject_cast<QRadioButton *>(widget(start));
        auto *to = qobject_cast<QRadioButton *>(widget(chosen));
        QVERIFY(from && to);
        // Only the checked button of a pair is a Tab stop, so start must be chosen before tabTo
        // can reach it.
        from->click();
        QVERIFY2(tabTo(start), qPrintable(start + " is not a Tab stop once chosen"));

        QTest::keyClick(from, Qt::Key(key));
        QVERIFY2(to->isChecked(), qPrintable(chosen + " was not chosen by the arrow key"));
        QVERIFY(!from->isChecked());
        // The arrow key has to move the focus together with the choice; a changed check mark alone
        // is not enough.
        QCOMPARE(focusName(), chosen);
        if (!box.isEmpty())
            QCOMPARE(widget(box)->isEnabled(), boxEnabled);
    }

    // Expects the box to start unchecked, as the first Space must check it and the second must
    // clear it again.
    void spaceTogglesAFocusedCheckBox()
    {
        QVERIFY(tabTo("CheckBox3"));
        QTest::keyClick(form().CheckBox3, Qt::Key_Space);
        QVERIFY2(form().CheckBox3->isChecked(), "Space did not check the box");
        QTest::keyClick(form().CheckBox3, Qt::Key_Space);
        QVERIFY2(!form().CheckBox3->isChecked(), "Space did not uncheck the box");
    }

    // What assistive technology writes into the port field goes through the same checks as
    // typing: a number in range is taken, anything else is refused and the field keeps what it
    // held. The text shown, the value, the accessible value and the port that listening uses
    // agree afterwards, also once the field has had and lost the focus.
    void portFieldSetThroughAssistiveTechnology_data()
    {
        QTest::addColumn<QString>("route");
        QTest::addColumn<QString>("written");
        QTest::addColumn<QString>("shown"); // "held": the field keeps its number
        // The test compares these names literally: "value" and "replaced text" choose their
        // branch, and any other name takes the delete and insert path.
        const QStringList routes = {"replaced text", "deleted and inserted text", "value"};
        for (const QString &route : routes) {
            auto row = [&](const char *what, const QString &written, const QString &shown) {
                QTest::newRow(qPrintable(route + ": " + what)) << route << written << shown;
            };
            // Refused text leaves what the field held: after a deletion that is nothing, 0.
            const QString held = route == "deleted and inserted text" ? "0" : "held";
            row("a free port", "free", "free");
            // Written as a value, a number out of range ends at the nearest bound, so 70000 gives
            // 65535 and -1 in the next row gives 0. Written as text, both are refused.
            row("70000", "70000", route == "value" ? "65535" : held);
            row("-1", "-1", route == "value" ? "0" : held);
            // Twenty nines exceed even a 64-bit integer, so on the value route the field is
            // expected to keep its number and not to end at a bound.
            row("twenty digits", "99999999999999999999", route == "value" ? "held" : held);
            row("letters", "port", route == "value" ? "held" : held);
            if (route != "value")
                row("nothing", "", "");
        }
    }
    void portFieldSetThroughAssistiveTechnology()
    {
        QFETCH(QString, route);
        QFETCH(QString, written);
        QFETCH(QString, shown);
        // Two ports that nothing uses: the field holds one, the other is written into it.
        const quint16 heldPort = testpeers::unusedFixedUdpPort();
        const quint16 freshPort = testpeers::unusedFixedUdpPort();
        // The two ports must differ, or a refused text could not be told from an accepted one.
        QVERIFY(heldPort != 0 && freshPort != 0 && freshPort != heldPort);
        const QString heldText = QString::number(heldPort);
        const QString freeText = QString::number(freshPort);
        // The data rows can only hold the word "free", since the port numbers are not known until
        // the test runs.
        if (written == "free")
            written = freeText;
        // Replaces the words "held" and "free" with the numbers; literal expectations such as "0",
        // "65535" or an empty text pass through unchanged.
        shown = shown == "held" ? heldText : shown == "free" ? freeText : shown;

        // UDP is chosen because the two ports were picked as unused UDP ports and the end of the
        // test listens on the one shown.
        form().rbUDP->click();
        form().Ported->setValue(heldPort);
        QAccessibleInterface *spin = QAccessible::queryAccessibleInterface(form().Ported);
        QVERIFY(spin && spin->valueInterface());
        // The spin box's editable text is its editor's: what a screen reader or automation
        // changes there reaches the editor without the checks that typing goes through.
        if (route == "value") {
            spin->valueInterface()->setCurrentValue(written);
        } else {
            QAccessibleEditableTextInterface *edit = spin->editableTextInterface();
            QVERIFY2(edit && spin->textInterface(), "the port field offers no editable text");
            // Taken before the edit, so that the range from 0 to count covers the whole old text.
            const int count = spin->textInterface()->characterCount();
            if (route == "replaced text") {
                edit->replaceText(0, count, written);
            } else {
                // The field is empty between these two calls, which is why a refused insertion
                // here leaves 0 and not the held port.
                edit->deleteText(0, count);
                edit->insertText(0, written);
            }
        }

        // Captures by reference, so the second call sees the changed value of shown. An empty text
        // converts to 0, so an emptied field is expected to have the value 0 while it shows
        // nothing.
        auto agree = [&](const char *when) {
            const QString what = route + " " + when + ": ";
            QVERIFY2(form().Ported->text() == shown,
                     qPrintable(what + "shows " + form().Ported->text() + ", not " + shown));
            QCOMPARE(form().Ported->value(), shown.toInt());
            QCOMPARE(form().portValue(), shown.toInt());
            QCOMPARE(spin->valueInterface()->currentValue().toInt(), shown.toInt());
        };
        agree("at once");
        // The field gets the focus and then loses it through a real Tab, so whatever it does to
        // its text on leaving has happened before the second comparison.
        form().Ported->setFocus(Qt::OtherFocusReason);
        QTRY_VERIFY(form().Ported->hasFocus());
        QTest::keyClick(form().Ported, Qt::Key_Tab);
        // The Space below is meant for ActiveCb, the stop after Ported.
        QCOMPARE(focusName(), QStringLiteral("ActiveCb"));
        // An emptied field shows its number, 0, once the focus has left.
        if (shown.isEmpty())
            shown = QStringLiteral("0");
        agree("after the focus left");

        QTest::keyClick(form().ActiveCb, Qt::Key_Space);
        QVERIFY(form().endpoint()->IsListening());
        // Compares the port the endpoint was given. In rows that end at 0 this is 0 itself, not a
        // port number picked by the system.
        QCOMPARE(form().endpoint()->Port, shown.toInt());
        QTest::keyClick(form().ActiveCb, Qt::Key_Space);
    }

    // The terse captions are explained in plain words, and a screen reader hears the same as
    // the description; the accessible names stay as they were.
    void terseCaptionsHaveTooltips_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("accessibleName");
        // Only the beginning of the tool tip is fixed here; the wording after it may change
        // without breaking the row.
        QTest::addColumn<QString>("starts");
        QTest::newRow("#13") << "CheckBox1"
                             << "End message with carriage return (#13)"
                             << "#13: end the message with a carriage return, byte 13";
        QTest::newRow("#10") << "CheckBox2"
                             << "End message with line feed (#10)"
                             << "#10: end the message with a line feed, byte 10";
        QTest::newRow("Write to content") << "CheckBox3"
                                          << "Write to content"
                                          << "Write to content: ";
        QTest::newRow("content in []") << "CheckBox4"
                                       << "Content in square brackets"
                                       << "content in []: ";
        QTest::newRow("read as text") << "Rtextrb"
                                      << "Read as text"
                                      << "Read as text: ";
        QTest::newRow("read as hex") << "Rhexrb"
                                     << "Read as hex"
                                     << "Read as hex: ";
        QTest::newRow("send as text") << "WTextRb"
                                      << "Send as text"
                                      << "Send as text: ";
        QTest::newRow("send as hex") << "WHexRb"
                                     << "Send as hex"
                                     << "Send as hex: ";
        QTest::newRow("Active") << "ActiveCb"
                                << "Active"
                                << "Active: ";
        QTest::newRow("Port") << "Ported"
                              << "Port"
                              << "Port: ";
    }
    void terseCaptionsHaveTooltips()
    {
        QFETCH(QString, name);
        QFETCH(QString, accessibleName);
        QFETCH(QString, starts);
        QWidget *w = widget(name);
        QVERIFY(w);
        const QString tip = w->toolTip();
        // The length rules out a tip that merely repeats the caption: "Port: " alone would match
        // its own prefix but has 6 characters.
        QVERIFY2(tip.startsWith(starts) && tip.size() > 30,
                 qPrintable(name + " has the tool tip \"" + tip + "\""));
        QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(w);
        QVERIFY(iface);
        QCOMPARE(iface->text(QAccessible::Name), accessibleName);
        // Requires the description to equal the tool tip exactly, so the two cannot drift apart.
        QCOMPARE(iface->text(QAccessible::Description), tip);
    }

    // The Content area and the Log show which of them has the focus, and Ctrl+L clears the
    // one that has it and nothing else.
    void outputAreasShowTheFocusAndClearWithCtrlL_data()
    {
        QTest::addColumn<QString>("area");
        QTest::addColumn<QString>("other");
        QTest::newRow("the Content area") << QStringLiteral("Memo1") << QStringLiteral("Memo2");
        QTest::newRow("the Log") << QStringLiteral("Memo2") << QStringLiteral("Memo1");
    }

    void outputAreasShowTheFocusAndClearWithCtrlL()
    {
        QFETCH(QString, area);
        QFETCH(QString, other);
        form().Memo1->appendLine(QStringLiteral("content line"));
        form().Memo2->appendLine(QStringLiteral("log line"));
        const auto lines = [this](const QString &name) {
            return name == QLatin1String("Memo1") ? form().Memo1->lineCount()
                                                  : form().Memo2->lineCount();
        };
        QWidget *w = widget(area);
        const QColor ring = w->palette().color(QPalette::Highlight);
        const auto edge = [w] {
            const QImage shot = w->grab().toImage();
            return shot.pixelColor(0, shot.height() / 2);
        };
        QVERIFY2(edge() != ring, "a focus frame without the focus");
        QVERIFY(tabTo(area));
        QTRY_COMPARE(edge(), ring);
        QTest::keyClick(w, Qt::Key_L, Qt::ControlModifier);
        QCOMPARE(lines(area), 0);
        QCOMPARE(lines(other), 1);
        QVERIFY(focusIped());
        QTRY_VERIFY(edge() != ring);
    }

    // The send preview is read whole at the window's default size: a long sentence wraps.
    void theSendPreviewIsNeverCutAtTheDefaultSize()
    {
        form().resize(478, 584);
        form().ShowSendPreviewAction->setChecked(true);
        QLabel *preview = form().SendPreview;
        QTRY_VERIFY(preview->isVisible());
        preview->setText(QStringLiteral("Sends 1 048 576 bytes as text to 127.0.0.1:777 over UDP, "
                                        "in 130 datagrams of at most 8100 bytes, 10 ms apart"));
        QTRY_VERIFY2(preview->heightForWidth(preview->width()) <= preview->height(),
                     qPrintable(QStringLiteral("%1 px wide, %2 high, needs %3")
                                    .arg(preview->width())
                                    .arg(preview->height())
                                    .arg(preview->heightForWidth(preview->width()))));
        QCOMPARE(form().width(), 478);
        QVERIFY(form().rect().contains(preview->geometry()));
    }

    void udpSendByKeyboardAlone()
    {
        LoopbackUdp peer;
        // A port of 0 means the peer has no bound socket, and nothing could then be received.
        QVERIFY2(peer.port() != 0, "the test's UDP socket could not be bound on loopback");

        // Shift+Tab from the first field wraps to the protocol pair; Left chooses udp.
        QTest::keyClick(form().Iped, Qt::Key_Backtab, Qt::ShiftModifier);
        // The protocol pair is the last stop of the round, and its checked button is rbTCP by
        // default.
        QCOMPARE(focusName(), QStringLiteral("rbTCP"));
        QTest::keyClick(form().rbTCP, Qt::Key_Left);
        QVERIFY2(form().rbUDP->isChecked(), "udp was not chosen");

        // Goes forward from the protocol pair, so the focus wraps through Iped before it reaches
        // the port.
        QVERIFY(tabTo("Ported"));
        // Selects the number already in the field, so the typed digits replace it and are not
        // added to it.
        QTest::keyClick(form().Ported, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClicks(form().Ported, QString::number(peer.port()));
        // Checked while the field still has the focus: the typed port has to count at once,
        // without leaving the field.
        QCOMPARE(form().portValue(), int(peer.port()));

        QVERIFY(tabTo("Memo3"));
        QTest::keyClicks(form().Memo3, QStringLiteral("ping"));
        // Ctrl+Return sends the text; the box must be empty afterwards and keep the focus, so the
        // next message can be typed straight away.
        QTest::keyClick(form().Memo3, Qt::Key_Return, Qt::ControlModifier);

        // The window sends before the key event returns: no event loop needs to run meanwhile.
        QCOMPARE(peer.receive(5000), QByteArray("ping"));
        QVERIFY2(form().Memo3->toPlainText().isEmpty(), "the input box was not emptied");
        QCOMPARE(focusName(), QStringLiteral("Memo3"));
    }
};

// Provides main with the QApplication that widgets need. The moc output is included after it
// because a Q_OBJECT class defined in a .cpp file needs its generated code in the same translation
// unit.
QTEST_MAIN(AccessibilityTest)
#include "test_accessibility.moc"
