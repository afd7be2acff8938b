#include "sendpreviewer.h"

#include "codepage.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTextDocument>

#include <algorithm>

namespace {

// Characters converted and looked at in one go, and the time one step may take.
constexpr qsizetype Piece = 64 * 1024;
constexpr qint64 StepBudgetMs = 4;

QString counting()
{
    return QStringLiteral("counting what Send would send…");
}

} // namespace

SendPreviewer::SendPreviewer(QPlainTextEdit *input, QLabel *label, std::function<Mode()> mode,
                             std::function<drelmon::SendRoute()> route, QObject *parent)
    : QObject(parent), m_input(input), m_label(label), m_mode(std::move(mode)),
      m_route(std::move(route))
{
    m_timer.setSingleShot(true);
    m_timer.setInterval(0);
    connect(&m_timer, &QTimer::timeout, this, &SendPreviewer::step);
}

void SendPreviewer::setEnabled(bool enabled)
{
    m_enabled = enabled;
    schedule();
}

void SendPreviewer::schedule()
{
    m_ready = false;
    m_scanning = false;
    m_text.clear();
    if (m_enabled)
        m_timer.start();
    else
        m_timer.stop();
}

void SendPreviewer::show(const QString &text)
{
    if (m_label->text() == text)
        return;
    m_label->setText(text);
    // A label that reports state is read through its description.
    m_label->setAccessibleDescription(text);
    m_label->setToolTip(text);
}

void SendPreviewer::step()
{
    if (!m_scanning) {
        // Sent bytes are the box's text as Send reads it: raw, so that a non-breaking space
        // stays one, with each line break becoming CR LF.
        const Mode mode = m_mode();
        m_builder.emplace(mode.hex, mode.cr, mode.lf);
        m_text = m_input->document()->toRawText();
        m_position = 0;
        m_unencodableSeen = false;
        m_scanning = true;
        if (m_text.size() > Piece) {
            // The copy alone took a moment: the rest comes at the next turn.
            show(counting());
            m_timer.start();
            return;
        }
    }
    QElapsedTimer clock;
    clock.start();
    const qsizetype size = m_text.size();
    while (m_position < size) {
        qsizetype end = std::min(m_position + Piece, size);
        // Never split a surrogate pair or a pasted CR LF: each counts as one unit.
        if (end < size && (m_text[end - 1].isHighSurrogate() || m_text[end - 1] == u'\r'))
            --end;
        const QString piece = m_text.mid(m_position, end - m_position);
        const QByteArray bytes = drelmon::fromTypedText(piece);
        if (!m_unencodableSeen && bytes.count('?') > piece.count(u'?')) {
            for (qsizetype i = 0; i < piece.size(); ++i) {
                const qsizetype length = piece[i].isHighSurrogate() && i + 1 < piece.size() ? 2 : 1;
                const QString character = piece.mid(i, length);
                if (character != QLatin1String("?") &&
                    drelmon::fromScreen(character) == QByteArrayLiteral("?")) {
                    m_builder->noteUnencodable(character.toStdString());
                    m_unencodableSeen = true;
                    break;
                }
                i += length - 1;
            }
        }
        m_builder->feed(std::string_view(bytes.constData(), size_t(bytes.size())));
        m_position = end;
        if (clock.elapsed() >= StepBudgetMs && m_position < size) {
            show(counting());
            m_timer.start();
            return;
        }
    }
    m_result = m_builder->finish(m_route());
    m_builder.reset();
    m_text.clear();
    m_scanning = false;
    m_ready = true;
    show(QString::fromStdString(m_result.sentence));
}
