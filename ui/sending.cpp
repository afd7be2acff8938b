#include "mainwindow.h"

#include "codepage.h"
#include "contentview.h"
#include "dialogs.h"
#include "hexinput.h"
#include "outputmemo.h"

#include <QCheckBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QTextBlock>
#include <QTextDocument>

#include <limits>
#include <stdexcept>
#include <string>

// Sending: the input box's keys, and the typed message to the TCP connection, to every counted
// server client, or to the UDP endpoint.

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

} // namespace

bool TForm1::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == Memo3 && event->type() == QEvent::KeyPress) {
        auto *key = static_cast<QKeyEvent *>(event);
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
    Memo3->clear();
    if (CheckBox3->isChecked())
        Memo1->appendLine(input);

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
