#include "mainwindow.h"

#include "codepage.h"
#include "contentview.h"
#include "dialogs.h"
#include "filedialog.h"
#include "filesender.h"
#include "hexinput.h"
#include "inputhistory.h"
#include "outputmemo.h"
#include "sendpreviewbuilder.h"
#include "sendpreviewer.h"
#include "typedsource.h"

#include <QAction>
#include <QCheckBox>
#include <QDateTime>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextDocumentLayout>
#include <QPlainTextEdit>
#include <QPointer>
#include <QRadioButton>
#include <QScopeGuard>
#include <QSpinBox>
#include <QTextBlock>
#include <QTextDocument>

#include <string>
#include <string_view>

// Sending: the input box's keys, and the typed message to the TCP connection, to every counted
// server client, or to the UDP endpoint; the aids around it: the preview of what Send would do,
// the history of sent messages, and sending a file.

namespace {

// The peer of an echo by which nothing went out.
constexpr std::string_view NotSentPeer = "not sent";

// Typed messages longer than this go out over UDP as they are converted.
constexpr int LargeInputCharacters = 256 * 1024;

// The input box's text exactly as typed. toPlainText() would turn a non-breaking space into a
// plain one, and 0xA0 is a byte of its own in code page 1251; only the line breaks (between
// blocks, and Shift+Enter's line separator within one) become plain line feeds here.
QString typedText(const QPlainTextEdit *box)
{
    const QTextDocument *document = box->document();
    QString text;
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
        if (block != document->begin())
            text += QLatin1Char('\n');
        text += block.text();
    }
    text.replace(QChar::LineSeparator, QLatin1Char('\n'));
    return text;
}

// Runs then after every call of event, also when its handler raises.
template <class Event> void runAfter(Event &event, std::function<void()> then)
{
    event = [inner = event, then](auto &&...args) {
        const auto after = qScopeGuard(then);
        if (inner)
            inner(std::forward<decltype(args)>(args)...);
    };
}

} // namespace

void TForm1::setupSendingAids()
{
    m_history = std::make_unique<InputHistory>();
    // What Send reads of the connection row, at the moment of every send.
    m_session->setChoice([this] {
        drelmon::Session::Choice choice;
        choice.tcp = rbTCP->isChecked();
        if (!choice.tcp) {
            const QString host = Iped->text();
            choice.destination = {drelmon::toByteString(host), host.toStdString(), portValue(), {}};
        }
        return choice;
    });

    m_previewer = new SendPreviewer(
        Memo3, SendPreview,
        [this] {
            return SendPreviewer::Mode{WHexRb->isChecked(), CheckBox1->isChecked(),
                                       CheckBox2->isChecked()};
        },
        [this] { return m_session->route().preview(); }, this);
    // Whatever Send reads: the text, the mode, the route and the state of the connections.
    const auto schedule = [this] { m_previewer->schedule(); };
    // The box's text changes, also when Send gives it a new document.
    connect(Memo3, &QPlainTextEdit::textChanged, this, schedule);
    for (QAbstractButton *button : std::initializer_list<QAbstractButton *>{
             WTextRb, WHexRb, CheckBox1, CheckBox2, rbTCP, rbUDP, ActiveCb})
        connect(button, &QAbstractButton::toggled, this, schedule);
    connect(Iped, &QLineEdit::textChanged, this, schedule);
    connect(Ported, &QSpinBox::valueChanged, this, schedule);
    runAfter(cs->OnConnect, schedule);
    runAfter(cs->OnDisconnect, schedule);
    runAfter(cs->OnError, schedule);
    runAfter(ss->OnListen, schedule);
    runAfter(ss->OnClientConnect, schedule);
    runAfter(ss->OnClientDisconnect, schedule);

    m_fileSender = new FileSender(this, m_session);
    SendFileAction = new QAction(QStringLiteral("Send file…"), this);
    SendFileAction->setObjectName(QStringLiteral("SendFileAction"));
    connect(SendFileAction, &QAction::triggered, this,
            [this] { drelmon::guarded([this] { SendFileClick(); }); });
    connect(m_fileSender, &FileSender::finished, this, [this](const drelmon::SendOutcome &outcome) {
        SendFileAction->setEnabled(true);
        // Each connection that did not get the whole file says how much it got.
        for (const drelmon::SendOutcome::Shortfall &s : outcome.shortfalls)
            logLine(QStringLiteral("File %1 to %2: %3 bytes sent, %4 bytes missing")
                        .arg(m_fileSender->fileName(), QString::fromStdString(s.peer))
                        .arg(s.sent)
                        .arg(s.missing),
                    QString::fromStdString(s.peer));
    });

    ShowSendPreviewAction = new QAction(QStringLiteral("Show send preview"), this);
    ShowSendPreviewAction->setObjectName(QStringLiteral("ShowSendPreviewAction"));
    ShowSendPreviewAction->setCheckable(true);
    connect(ShowSendPreviewAction, &QAction::toggled, this, [this](bool shown) {
        SendPreview->setVisible(shown);
        m_previewer->setEnabled(shown);
    });

    Memo3->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(Memo3, &QWidget::customContextMenuRequested, this, &TForm1::showInputMenu);
}

void TForm1::showInputMenu(const QPoint &position)
{
    QMenu *menu = Memo3->createStandardContextMenu(position);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->addSeparator();
    menu->addAction(SendFileAction);
    menu->addAction(ShowSendPreviewAction);
    menu->addAction(SaveMessageAction);
    menu->popup(Memo3->viewport()->mapToGlobal(position));
}

bool TForm1::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == Memo3 && event->type() == QEvent::KeyPress) {
        auto *key = static_cast<QKeyEvent *>(event);
        const bool control = key->modifiers() == Qt::ControlModifier;
        if (control && (key->key() == Qt::Key_Up || key->key() == Qt::Key_Down)) {
            // Back and forth through the messages Send took from the box.
            QString message;
            const bool moved = key->key() == Qt::Key_Up ? m_history->back(typedText(Memo3), message)
                                                        : m_history->forward(message);
            if (moved) {
                Memo3->setPlainText(message);
                Memo3->moveCursor(QTextCursor::End);
            }
            return true;
        }
        // Ctrl+Enter (and Ctrl+J) yield a line feed; plain Enter inserts a line break.
        const bool ctrl = key->modifiers() & Qt::ControlModifier;
        const bool lineFeed = (ctrl && (key->key() == Qt::Key_Return ||
                                        key->key() == Qt::Key_Enter || key->key() == Qt::Key_J)) ||
                              key->text() == QLatin1String("\n");
        if (lineFeed) {
            int code = 10;
            // The key is taken even when the send fails: it must not insert a line break.
            drelmon::guarded([&] { Memo3KeyPress(Memo3, code); });
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

bool TForm1::Memo3KeyPress(QObject *, int &Key)
{
    if (Key != 10)
        return false;
    Key = 0;
    SpeedButton1Click(nullptr);
    return true;
}

void TForm1::showSendFailure(const drelmon::SendOutcome &outcome)
{
    if (outcome.failed())
        drelmon::showError(QString::fromStdString(outcome.error));
}

drelmon::ContentOrigin TForm1::echoOrigin(bool goesOut)
{
    if (goesOut)
        return sentNow();
    return {QDateTime::currentMSecsSinceEpoch(), Memo1->peerId(NotSentPeer)};
}

QString TForm1::inputText() const
{
    return typedText(Memo3);
}

std::unique_ptr<QTextDocument> TForm1::takeInput()
{
    QTextDocument *taken = Memo3->document();
    auto *fresh = new QTextDocument(Memo3);
    fresh->setDocumentLayout(new QPlainTextDocumentLayout(fresh));
    fresh->setDefaultFont(taken->defaultFont());
    fresh->setDefaultTextOption(taken->defaultTextOption());
    fresh->setDocumentMargin(taken->documentMargin());
    // Not the box's child any more, so that the box keeps it alive when it takes the new one.
    taken->setParent(nullptr);
    Memo3->setDocument(fresh);
    m_previewer->schedule();
    return std::unique_ptr<QTextDocument>(taken);
}

void TForm1::SpeedButton1Click(QObject *)
{
    if (Memo3->document()->isEmpty())
        return;
    // A long text message for UDP goes out as it is converted, a datagram at a time, so that
    // Send answers at once however much the box holds. Everything else is read here, whole.
    if (WTextRb->isChecked() && !CheckBox3->isChecked() &&
        Memo3->document()->characterCount() > LargeInputCharacters) {
        const drelmon::Route route = m_session->route();
        if (route.kind == drelmon::Route::Kind::Udp) {
            QByteArray lineEnd;
            if (CheckBox1->isChecked())
                lineEnd += '\r';
            if (CheckBox2->isChecked())
                lineEnd += '\n';
            // The history keeps its place among the sends; the text comes as it is read.
            const quint64 place = m_history->reserve();
            QPointer<TForm1> self(this);
            auto source = std::make_unique<TypedSource>(takeInput(), lineEnd,
                                                        [self, place](const QString &text) {
                                                            if (self)
                                                                self->m_history->fill(place, text);
                                                        });
            m_session->stream(route, std::move(source), &TForm1::showSendFailure);
            return;
        }
    }

    const QString input = typedText(Memo3);
    if (input.isEmpty())
        return;
    m_history->remember(input);
    Memo3->clear();

    const QByteArray typed = drelmon::fromTypedText(input);
    QByteArray payload;
    if (WTextRb->isChecked()) {
        payload = typed;
        if (CheckBox1->isChecked())
            payload += '\r';
        if (CheckBox2->isChecked())
            payload += '\n';
    } else {
        const std::string bytes =
            drelmon::ParseHexInput(std::string_view(typed.constData(), size_t(typed.size())));
        payload = QByteArray(bytes.data(), qsizetype(bytes.size()));
    }
    // The route is decided once: the echo says whether anything goes out by it.
    const drelmon::Route route = m_session->route();
    // The echo shows the message as the byte string that goes out: a character that code
    // page 1251 lacks is sent, and so shown, as "?".
    if (CheckBox3->isChecked())
        Memo1->appendLine(drelmon::toScreen(drelmon::fromScreen(input)),
                          echoOrigin(!payload.isEmpty() && route.delivers()));
    if (payload.isEmpty())
        return;
    // A message waits for a file going out by the same way, and goes after it.
    m_session->send(route, payload, &TForm1::showSendFailure);
}

void TForm1::SendFileClick()
{
    if (m_fileSender->isBusy())
        return;
    const QString path = drelmon::chooseFileToOpen(QStringLiteral("Send file"));
    if (!path.isEmpty())
        SendFile(path);
}

void TForm1::SendFile(const QString &path)
{
    if (m_fileSender->isBusy())
        return;
    if (!m_fileSender->open(path)) {
        drelmon::showMessage(QStringLiteral("Cannot read %1: %2")
                                 .arg(QFileInfo(path).fileName(), m_fileSender->errorText()));
        return;
    }
    const drelmon::Route route = m_session->route();
    if (CheckBox3->isChecked())
        Memo1->appendLine(QStringLiteral("File %1, %2 bytes")
                              .arg(m_fileSender->fileName())
                              .arg(m_fileSender->size()),
                          echoOrigin(route.delivers()));
    if (route.kind == drelmon::Route::Kind::Nothing) {
        m_fileSender->close();
        if (route.reason == drelmon::Route::Reason::NoEndpoint)
            requireEndpoint();
        return;
    }
    SendFileAction->setEnabled(false);
    m_fileSender->start(route);
}
