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

#include <limits>

// Sending: the input box's keys, and the typed message to the TCP connection, to every counted
// server client, or to the UDP endpoint.

bool TForm1::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == Memo3 && event->type() == QEvent::KeyPress) {
        auto *key = static_cast<QKeyEvent *>(event);
        // Ctrl+Enter (and Ctrl+J) yield a line feed; plain Enter inserts a line break.
        const bool ctrl = key->modifiers() & Qt::ControlModifier;
        const bool lineFeed =
            (ctrl && (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter ||
                      key->key() == Qt::Key_J)) ||
            key->text() == QLatin1String("\n");
        if (lineFeed) {
            int code = 10;
            // The key is taken even when the send fails: it must not insert a line break.
            dialogs::guarded([&] { Memo3KeyPress(Memo3, code); });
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

template <class Payload>
void TForm1::route(const Payload &payload, bool text)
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
    udp->Host = codepage::toByteString(Iped->text());
    udp->Port = portValue();
    if (text)
        udp->SendString(std::string(payload.constData(), size_t(payload.size())));
    else
        udp->SendBuffer(payload.constData(), int32_t(payload.size()));
}

void TForm1::SpeedButton1Click(QObject *)
{
    const QString input = Memo3->toPlainText();
    if (input.isEmpty())
        return;
    Memo3->clear();
    if (CheckBox3->isChecked())
        Memo1->appendLine(input);

    const QByteArray typed = codepage::fromTypedText(input);
    if (WTextRb->isChecked()) {
        QByteArray payload = typed;
        if (CheckBox1->isChecked())
            payload += '\r';
        if (CheckBox2->isChecked())
            payload += '\n';
        route(payload, true);
        return;
    }
    const std::string bytes = drelmon::ParseHexInput(std::string_view(typed.constData(), size_t(typed.size())));
    if (bytes.empty())
        return;
    route(QByteArray(bytes.data(), qsizetype(bytes.size())), false);
}
