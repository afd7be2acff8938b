#include "contentview.h"
#include "dialogrecorder.h"
#include "loopbackudp.h"
#include "mainwindow.h"
#include "outputmemo.h"
#include "plaintextbox.h"

#include <QAbstractScrollArea>
#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QImage>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QSpinBox>
#include <QTextBlock>
#include <QTextDocument>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <functional>
#include <optional>

// Qt 6.4.2's QWidgetTextControl::insertFromMimeData reads the first entry of the offer's format
// list without asking whether there is one, so a paste from a clipboard that holds an offer with
// no formats at all (nothing copied since logging in, or its owner has quit; the X11 clipboard
// then still hands out an offer object) kills every QPlainTextEdit. The window's text controls
// must all survive that, and every other way of taking clipboard or drag data that is not text.

using testpeers::LoopbackUdp;

namespace {

enum class Clipboard {
    NoOffer,    // the clipboard holds no mime data at all
    EmptyOffer, // it holds an offer with no text and no formats
};

enum class PastePath { CtrlV, ShiftInsert, ContextMenu };

const char *describe(Clipboard state)
{
    return state == Clipboard::NoOffer ? "a clipboard without mime data"
                                       : "a clipboard offer without formats";
}

const char *describe(PastePath path)
{
    switch (path) {
    case PastePath::CtrlV:
        return "Ctrl+V";
    case PastePath::ShiftInsert:
        return "Shift+Insert";
    case PastePath::ContextMenu:
        return "the context menu's Paste";
    }
    return "";
}

bool emptyClipboard(Clipboard state)
{
    QClipboard *clipboard = QGuiApplication::clipboard();
    if (state == Clipboard::NoOffer) {
        clipboard->clear();
        return clipboard->mimeData() == nullptr;
    }
    clipboard->setMimeData(new QMimeData);
    const QMimeData *offer = clipboard->mimeData();
    return offer && offer->formats().isEmpty() && !offer->hasText();
}

// An offer that carries text but lists no formats, as a clipboard bridge that answers each
// request without announcing what it has might.
class UnlistedTextOffer : public QMimeData
{
public:
    explicit UnlistedTextOffer(QString text) : m_text(std::move(text)) {}
    QStringList formats() const override { return {}; }
    bool hasFormat(const QString &mimeType) const override
    {
        return mimeType == QLatin1String("text/plain");
    }

protected:
    QVariant retrieveData(const QString &mimeType, QMetaType) const override
    {
        return mimeType == QLatin1String("text/plain") ? QVariant(m_text) : QVariant();
    }

private:
    QString m_text;
};

// What a text control of the window shows, whatever kind it is.
QString shownText(QWidget *control)
{
    if (auto *content = qobject_cast<ContentView *>(control))
        return content->text();
    if (auto *log = qobject_cast<OutputMemo *>(control))
        log->flush();
    if (auto *memo = qobject_cast<QPlainTextEdit *>(control)) {
        // Block by block: toPlainText() would show a non-breaking space as a plain one.
        QStringList lines;
        for (QTextBlock b = memo->document()->begin(); b.isValid(); b = b.next())
            lines << b.text();
        return lines.join(QLatin1Char('\n'));
    }
    if (auto *edit = qobject_cast<QLineEdit *>(control))
        return edit->text();
    if (auto *spin = qobject_cast<QAbstractSpinBox *>(control))
        return spin->text();
    return QString();
}

// Where the window system delivers a drag over the control.
QWidget *dropTarget(QWidget *control)
{
    if (auto *area = qobject_cast<QAbstractScrollArea *>(control))
        return area->viewport();
    if (qobject_cast<QAbstractSpinBox *>(control))
        return control->findChild<QLineEdit *>();
    return control;
}

QAction *pasteAction(QMenu *menu)
{
    for (QAction *action : menu->actions()) {
        QString text = action->text();
        text.remove(QLatin1Char('&'));
        if (action->objectName() == QLatin1String("edit-paste") ||
            text.startsWith(QLatin1String("Paste")))
            return action;
    }
    return nullptr;
}

struct MenuVisit
{
    bool opened = false;
    bool hadPaste = false;
    bool closed = false;
};

// Opens the control's context menu as the Menu key does; while it is open, runs whileOpen (the
// clipboard can change under an open menu) and chooses Paste, then closes the menu. Some menus
// run a loop of their own and some return at once: both end here with the menu gone.
MenuVisit pasteThroughContextMenu(QWidget *control, const std::function<void()> &whileOpen)
{
    MenuVisit visit;
    QTimer poll;
    poll.setInterval(5);
    int tries = 0;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
        if (!menu) {
            if (++tries > 1000)
                poll.stop();
            return;
        }
        poll.stop();
        visit.opened = true;
        QAction *paste = pasteAction(menu);
        whileOpen();
        if (paste) {
            visit.hadPaste = true;
            paste->trigger();
        }
        menu->close();
    });
    poll.start();
    const QPoint at(4, 4);
    QContextMenuEvent event(QContextMenuEvent::Keyboard, at, control->mapToGlobal(at));
    QApplication::sendEvent(control, &event);
    visit.closed = QTest::qWaitFor([&] { return !poll.isActive(); }, 10000) &&
                   QTest::qWaitFor([] { return !QApplication::activePopupWidget(); }, 5000);
    return visit;
}

void pasteInto(QWidget *control, PastePath path, const std::function<void()> &whileMenuOpen,
               MenuVisit *visit = nullptr)
{
    control->setFocus();
    switch (path) {
    case PastePath::CtrlV:
        QTest::keyClick(control, Qt::Key_V, Qt::ControlModifier);
        break;
    case PastePath::ShiftInsert:
        QTest::keyClick(control, Qt::Key_Insert, Qt::ShiftModifier);
        break;
    case PastePath::ContextMenu: {
        const MenuVisit seen = pasteThroughContextMenu(control, whileMenuOpen);
        if (visit)
            *visit = seen;
        break;
    }
    }
}

// Every text control of the window, by name, and what the row calls it.
const QList<QPair<const char *, const char *>> &textControls()
{
    static const QList<QPair<const char *, const char *>> controls = {
        {"Memo3", "input box"},   {"Memo2", "Log"},           {"Memo1", "Content area"},
        {"Iped", "IP field"},     {"TextTrEd", "text field"}, {"DecTrEd", "decimal field"},
        {"HexTrEd", "hex field"}, {"Ported", "Port field"},
    };
    return controls;
}

// The two text boxes of the window that are Qt's plain text edits underneath.
const QList<QPair<const char *, const char *>> &textBoxes()
{
    static const QList<QPair<const char *, const char *>> boxes = {{"Memo3", "input box"},
                                                                   {"Memo2", "Log"}};
    return boxes;
}

} // namespace

Q_DECLARE_METATYPE(Clipboard)
Q_DECLARE_METATYPE(PastePath)

class PasteTest : public QObject
{
    Q_OBJECT

    std::optional<DialogRecorder> m_dialogs;
    std::optional<TForm1> m_form;

    // The window, shown, with something in each text control.
    TForm1 &window()
    {
        m_form.emplace();
        TForm1 &form = *m_form;
        form.Memo3->setPlainText(QStringLiteral("typed"));
        form.Memo2->appendLine(QStringLiteral("logged"));
        form.Memo1->appendLine(QStringLiteral("received"));
        form.TextTrEd->setText(QStringLiteral("a"));
        form.DecTrEd->setText(QStringLiteral("97"));
        form.HexTrEd->setText(QStringLiteral("61"));
        form.show();
        if (!QTest::qWaitForWindowExposed(&form))
            qWarning("the window was not exposed");
        return form;
    }

    QWidget *control(const QString &name) { return m_form->findChild<QWidget *>(name); }

private slots:
    void init() { m_dialogs.emplace(); }
    void cleanup()
    {
        m_form.reset();
        m_dialogs.reset();
        QGuiApplication::clipboard()->clear();
    }

    void guardedBoxesKeepTheirNamesAndRoles_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("accessibleName");
        QTest::newRow("the input box is still \"Message\"") << "Memo3"
                                                            << "Message";
        QTest::newRow("the Log is still \"Log\"") << "Memo2"
                                                  << "Log";
    }
    void guardedBoxesKeepTheirNamesAndRoles()
    {
        QFETCH(QString, name);
        QFETCH(QString, accessibleName);
        window();
        QWidget *box = control(name);
        QVERIFY2(qobject_cast<PlainTextBox *>(box), qPrintable(name));
        QAccessibleInterface *face = QAccessible::queryAccessibleInterface(box);
        QVERIFY(face);
        QCOMPARE(face->role(), QAccessible::EditableText);
        QCOMPARE(face->text(QAccessible::Name), accessibleName);
        QVERIFY(face->textInterface());
    }

    void pasteFromAnEmptyClipboardInsertsNothing_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<PastePath>("path");
        QTest::addColumn<Clipboard>("state");
        for (const auto &[name, what] : textControls())
            for (PastePath path :
                 {PastePath::CtrlV, PastePath::ShiftInsert, PastePath::ContextMenu})
                for (Clipboard state : {Clipboard::NoOffer, Clipboard::EmptyOffer})
                    QTest::addRow("%s, %s from %s", what, describe(path), describe(state))
                        << QString::fromLatin1(name) << path << state;
    }
    void pasteFromAnEmptyClipboardInsertsNothing()
    {
        QFETCH(QString, name);
        QFETCH(PastePath, path);
        QFETCH(Clipboard, state);
        TForm1 &form = window();
        QWidget *target = control(name);
        QVERIFY2(target, qPrintable(name));
        const QString before = shownText(target);

        MenuVisit visit;
        if (path == PastePath::ContextMenu) {
            // The menu is opened while the clipboard still holds text, so that Paste is offered;
            // the clipboard empties while it is open, as when the owner of the copy quits.
            QGuiApplication::clipboard()->setText(QStringLiteral("soon gone"));
            bool emptied = false;
            pasteInto(
                target, path, [&] { emptied = emptyClipboard(state); }, &visit);
            QVERIFY2(visit.opened && visit.closed, "no context menu opened and closed");
            QVERIFY2(emptied, "the clipboard could not be emptied");
            // The Content area offers no Paste in its menu; every other text control does.
            if (name != QLatin1String("Memo1"))
                QVERIFY2(visit.hadPaste, "the context menu offers no Paste");
        } else {
            QVERIFY2(emptyClipboard(state), "the clipboard could not be emptied");
            pasteInto(target, path, {});
        }

        QVERIFY(form.isVisible());
        QCOMPARE(shownText(target), before);
        QVERIFY2(m_dialogs->shown.isEmpty(), qPrintable(m_dialogs->shown.join(QLatin1Char('\n'))));
    }

    void contextMenuOffersNoPasteForAnEmptyClipboard_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<Clipboard>("state");
        for (const auto &[name, what] : textBoxes())
            for (Clipboard state : {Clipboard::NoOffer, Clipboard::EmptyOffer})
                QTest::addRow("%s, %s", what, describe(state))
                    << QString::fromLatin1(name) << state;
    }
    void contextMenuOffersNoPasteForAnEmptyClipboard()
    {
        QFETCH(QString, name);
        QFETCH(Clipboard, state);
        window();
        QWidget *target = control(name);
        QVERIFY(emptyClipboard(state));
        bool enabled = true;
        target->setFocus();
        const MenuVisit visit = pasteThroughContextMenu(target, [&] {
            auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
            QAction *paste = menu ? pasteAction(menu) : nullptr;
            enabled = paste && paste->isEnabled();
        });
        QVERIFY(visit.opened);
        QVERIFY2(!enabled, "Paste is offered with nothing to paste");
    }

    void pastedTextArrivesIntact_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<PastePath>("path");
        QTest::addColumn<bool>("listed");
        for (const auto &[name, what] : textBoxes()) {
            for (PastePath path :
                 {PastePath::CtrlV, PastePath::ShiftInsert, PastePath::ContextMenu})
                QTest::addRow("%s, %s", what, describe(path))
                    << QString::fromLatin1(name) << path << true;
            QTest::addRow("%s, Ctrl+V of text offered without a format list", what)
                << QString::fromLatin1(name) << PastePath::CtrlV << false;
        }
    }
    void pastedTextArrivesIntact()
    {
        QFETCH(QString, name);
        QFETCH(PastePath, path);
        QFETCH(bool, listed);
        TForm1 &form = window();
        form.Memo3->clear();
        form.Memo2->clearLines();
        const QString pasted = QStringLiteral("first\r\nsecond\nthird\t\u0416\u00A0end");
        if (listed)
            QGuiApplication::clipboard()->setText(pasted);
        else
            QGuiApplication::clipboard()->setMimeData(new UnlistedTextOffer(pasted));
        QWidget *target = control(name);
        MenuVisit visit;
        pasteInto(
            target, path, [] {}, &visit);
        if (path == PastePath::ContextMenu)
            QVERIFY(visit.hadPaste);
        QCOMPARE(shownText(target), QStringLiteral("first\nsecond\nthird\t\u0416\u00A0end"));
    }

    void pastedLineBreaksGoOutAsCrLf()
    {
        LoopbackUdp peer;
        QVERIFY2(peer.port() != 0, "the peer could not be bound on 127.0.0.1");
        TForm1 &form = window();
        form.Memo3->clear();
        form.rbUDP->click();
        form.Iped->setText(QStringLiteral("127.0.0.1"));
        form.Ported->setValue(peer.port());
        QGuiApplication::clipboard()->setText(QStringLiteral("one\ntwo\r\nthree\u00A0\u0416"));
        pasteInto(form.Memo3, PastePath::CtrlV, {});
        form.SpeedButton1->click();
        QCOMPARE(peer.receive(5000), QByteArray("one\r\ntwo\r\nthree\xA0\xC6"));
        QVERIFY2(m_dialogs->shown.isEmpty(), qPrintable(m_dialogs->shown.join(QLatin1Char('\n'))));
    }

    void dropOfNonTextInsertsNothing_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("offer");
        for (const auto &[name, what] : textControls()) {
            QTest::addRow("%s, an offer without formats", what)
                << QString::fromLatin1(name) << QStringLiteral("empty");
            QTest::addRow("%s, bytes of no text format", what)
                << QString::fromLatin1(name) << QStringLiteral("bytes");
            QTest::addRow("%s, an image", what)
                << QString::fromLatin1(name) << QStringLiteral("image");
        }
        // The window system always hands a drag over with an offer; only the text boxes' own
        // guard takes a drag event that carries none.
        for (const auto &[name, what] : textBoxes())
            QTest::addRow("%s, no offer at all", what)
                << QString::fromLatin1(name) << QStringLiteral("none");
    }
    void dropOfNonTextInsertsNothing()
    {
        QFETCH(QString, name);
        QFETCH(QString, offer);
        TForm1 &form = window();
        QWidget *target = control(name);
        QVERIFY2(target, qPrintable(name));
        const QString before = shownText(target);
        QWidget *receiver = dropTarget(target);
        QVERIFY(receiver);

        QMimeData data;
        if (offer == QLatin1String("bytes"))
            data.setData(QStringLiteral("application/octet-stream"), QByteArray("\x01\x02", 2));
        else if (offer == QLatin1String("image"))
            data.setImageData(QImage(2, 2, QImage::Format_RGB32));
        const QMimeData *carried = offer == QLatin1String("none") ? nullptr : &data;

        // Every step of a drag, whether or not the control accepted the one before, as a
        // careless drag source or a window system might send them.
        const QPoint at(6, 6);
        QDragEnterEvent enter(at, Qt::CopyAction | Qt::MoveAction, carried, Qt::LeftButton,
                              Qt::NoModifier);
        QApplication::sendEvent(receiver, &enter);
        QDragMoveEvent move(at, Qt::CopyAction | Qt::MoveAction, carried, Qt::LeftButton,
                            Qt::NoModifier);
        QApplication::sendEvent(receiver, &move);
        QDropEvent drop(at, Qt::CopyAction, carried, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(receiver, &drop);

        QVERIFY(form.isVisible());
        QCOMPARE(shownText(target), before);
        QVERIFY2(m_dialogs->shown.isEmpty(), qPrintable(m_dialogs->shown.join(QLatin1Char('\n'))));
    }

    void droppedTextStillArrives()
    {
        TForm1 &form = window();
        form.Memo3->clear();
        QMimeData data;
        data.setText(QStringLiteral("dropped"));
        QWidget *receiver = dropTarget(form.Memo3);
        const QPoint at(6, 6);
        QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(receiver, &enter);
        QVERIFY(enter.isAccepted());
        QDropEvent drop(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(receiver, &drop);
        QCOMPARE(form.Memo3->toPlainText(), QStringLiteral("dropped"));
    }
};

QTEST_MAIN(PasteTest)
#include "test_paste.moc"
