#include "mainwindow.h"

#include "codepage.h"
#include "contentview.h"
#include "dialogs.h"
#include "filedialog.h"
#include "filesender.h"
#include "hexinput.h"
#include "inputhistory.h"
#include "outputmemo.h"
#include "sendpreview.h"
#include "sendpreviewer.h"

#include <QAction>
#include <QCheckBox>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QScopeGuard>
#include <QSpinBox>
#include <QTextBlock>
#include <QTextDocument>

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include <arpa/inet.h>

// Sending: the input box's keys, and the typed message to the TCP connection, to every counted
// server client, or to the UDP endpoint; the aids around it: the preview of what Send would do,
// the history of sent messages, and sending a file.

namespace {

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

// The endpoint quotes a host it cannot use in its own bytes, code page 1251, inside a UTF-8
// message: a Cyrillic name would show as garbage. Put the host back as it was typed.
std::string quoteHostAsTyped(const std::string &message, const std::string &hostBytes,
                             const QString &typed)
{
    const std::string quoted = '"' + hostBytes + '"';
    if (message.compare(0, quoted.size(), quoted) != 0)
        return message;
    return '"' + typed.toStdString() + '"' + message.substr(quoted.size());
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

    m_previewer = new SendPreviewer(
        Memo3, SendPreview,
        [this] {
            return SendPreviewer::Mode{WHexRb->isChecked(), CheckBox1->isChecked(),
                                       CheckBox2->isChecked()};
        },
        [this] { return sendRoute(); }, this);
    // Whatever Send reads: the text, the mode, the route and the state of the connections.
    const auto schedule = [this] { m_previewer->schedule(); };
    connect(Memo3->document(), &QTextDocument::contentsChanged, this, schedule);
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

    m_fileSender = new FileSender(this);
    SendFileAction = new QAction(QStringLiteral("Send file…"), this);
    SendFileAction->setObjectName(QStringLiteral("SendFileAction"));
    connect(SendFileAction, &QAction::triggered, this,
            [this] { drelmon::guarded([this] { SendFileClick(); }); });
    connect(m_fileSender, &FileSender::finished, this,
            [this] { SendFileAction->setEnabled(true); });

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
    menu->popup(Memo3->viewport()->mapToGlobal(position));
}

drelmon::SendRoute TForm1::sendRoute() const
{
    using Kind = drelmon::SendRoute::Kind;
    drelmon::SendRoute route;
    if (rbTCP->isChecked()) {
        if (cs->Active()) {
            route.kind = Kind::TcpClient;
            route.peer = (cs->Socket()->RemoteAddress() + QLatin1Char(':') +
                          QString::number(cs->Port() & 0xFFFF))
                             .toStdString();
            route.tls = !cs->Socket()->TlsInfo().isEmpty();
        } else if (ss->Active()) {
            route.tls = m_serverTls;
            // The counted connections that exist and can take bytes.
            route.kind = Kind::TcpServer;
            const int n = int(std::min<uint32_t>(ConnectedClients,
                                                 uint32_t(std::max(ss->ActiveConnections(), 0))));
            for (int i = 0; i < n; ++i)
                route.clients += ss->Connections(i)->Connected() ? 1 : 0;
        } else {
            route.kind = cs->Connecting() ? Kind::TcpConnecting : Kind::TcpIdle;
        }
        return route;
    }
    route.kind = Kind::Udp;
    const QString host = Iped->text();
    const std::string hostBytes = drelmon::toByteString(host);
    route.peer = host.toStdString();
    route.port = portValue();
    route.udpAvailable = udp != nullptr;
    route.udpHostGiven = hostBytes.size() >= 5;
    route.udpHostIsAddress = ::inet_addr(hostBytes.c_str()) != INADDR_NONE;
    return route;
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

template <class Payload> void TForm1::route(const Payload &payload, bool text)
{
    if (rbTCP->isChecked()) {
        if (cs->Active()) {
            cs->Socket()->SendText(payload);
            return;
        }
        if (ss->Active()) {
            // Exactly the first ConnectedClients connections, each once, even when handlers
            // run inside a send change the count; a missing index fails quietly.
            const uint32_t n = ConnectedClients;
            for (uint32_t i = 0; i < n; ++i) {
                try {
                    if (i > uint32_t(std::numeric_limits<int>::max()))
                        break;
                    ss->Connections(int(i))->SendText(payload);
                } catch (...) {
                }
            }
        }
        return;
    }
    requireEndpoint();
    const QString host = Iped->text();
    udp->Host = drelmon::toByteString(host);
    udp->Port = portValue();
    try {
        if (text)
            udp->SendString(std::string(payload.constData(), size_t(payload.size())));
        else
            udp->SendBuffer(payload.constData(), int32_t(payload.size()));
    } catch (const std::runtime_error &e) {
        throw std::runtime_error(quoteHostAsTyped(e.what(), udp->Host, host));
    }
}

void TForm1::SpeedButton1Click(QObject *)
{
    const QString input = typedText(Memo3);
    if (input.isEmpty())
        return;
    m_history->remember(input);
    Memo3->clear();
    // The echo shows the message as the byte string that goes out: a character that code
    // page 1251 lacks is sent, and so shown, as "?".
    if (CheckBox3->isChecked())
        Memo1->appendLine(drelmon::toScreen(drelmon::fromScreen(input)), sentNow());

    const QByteArray typed = drelmon::fromTypedText(input);
    if (WTextRb->isChecked()) {
        QByteArray payload = typed;
        if (CheckBox1->isChecked())
            payload += '\r';
        if (CheckBox2->isChecked())
            payload += '\n';
        route(payload, true);
        return;
    }
    const std::string bytes =
        drelmon::ParseHexInput(std::string_view(typed.constData(), size_t(typed.size())));
    if (bytes.empty())
        return;
    route(QByteArray(bytes.data(), qsizetype(bytes.size())), false);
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
    if (CheckBox3->isChecked())
        Memo1->appendLine(QStringLiteral("File %1, %2 bytes")
                              .arg(m_fileSender->fileName())
                              .arg(m_fileSender->size()),
                          sentNow());

    if (rbTCP->isChecked()) {
        // The route of a typed message: the client's connection, or the first ConnectedClients
        // connections of the server, each once.
        std::vector<TCustomWinSocket *> targets;
        if (cs->Active()) {
            targets.push_back(cs->Socket());
        } else if (ss->Active()) {
            const int n = int(std::min<uint32_t>(ConnectedClients,
                                                 uint32_t(std::max(ss->ActiveConnections(), 0))));
            for (int i = 0; i < n; ++i)
                targets.push_back(ss->Connections(i));
        }
        if (targets.empty())
            return;
        SendFileAction->setEnabled(false);
        m_fileSender->startTcp(targets);
        return;
    }
    requireEndpoint();
    const QString host = Iped->text();
    udp->Host = drelmon::toByteString(host);
    udp->Port = portValue();
    SendFileAction->setEnabled(false);
    m_fileSender->startUdp(
        [this, host, hostBytes = udp->Host, port = udp->Port](const char *data, int size) {
            requireEndpoint();
            TDatagramBuffer block;
            std::memcpy(block.data(), data, size_t(std::clamp(size, 0, DatagramSize)));
            try {
                udp->SendBuf(block, size, hostBytes, port);
            } catch (const std::runtime_error &e) {
                throw std::runtime_error(quoteHostAsTyped(e.what(), hostBytes, host));
            }
        });
}
