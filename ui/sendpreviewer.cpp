#include "sendpreviewer.h"

#include "codepage.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTextBlock>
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
    m_pending.clear();
    m_position = 0;
    m_block = QTextBlock();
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

void SendPreviewer::feedPiece(qsizetype length)
{
    const QString piece = m_pending.mid(m_position, length);
    m_position += length;
    const QByteArray bytes = drelmon::fromTypedText(piece);
    if (!m_unencodableSeen && bytes.count('?') > piece.count(u'?')) {
        for (qsizetype i = 0; i < piece.size(); ++i) {
            const qsizetype size = piece[i].isHighSurrogate() && i + 1 < piece.size() ? 2 : 1;
            const QString character = piece.mid(i, size);
            if (character != QLatin1String("?") &&
                drelmon::fromScreen(character) == QByteArrayLiteral("?")) {
                m_builder->noteUnencodable(character.toStdString());
                m_unencodableSeen = true;
                break;
            }
            i += size - 1;
        }
    }
    m_builder->feed(std::string_view(bytes.constData(), size_t(bytes.size())));
}

void SendPreviewer::step()
{
    if (!m_scanning) {
        const Mode mode = m_mode();
        m_builder.emplace(mode.hex, mode.cr, mode.lf);
        m_block = m_input->document()->begin();
        m_firstBlock = true;
        m_pending.clear();
        m_position = 0;
        m_unencodableSeen = false;
        m_scanning = true;
    }
    QElapsedTimer clock;
    clock.start();
    // The text as Send reads it: the blocks' own text (a non-breaking space stays one), joined
    // by line breaks, each of which becomes CR LF; taken a block at a time and converted a
    // piece at a time, so that no step copies or converts much.
    for (;;) {
        const bool more = m_block.isValid();
        while (m_pending.size() - m_position >= Piece || (!more && m_position < m_pending.size())) {
            qsizetype length = std::min(Piece, m_pending.size() - m_position);
            // A surrogate pair or a pasted CR LF is one unit: never split it between pieces.
            const QChar last = m_pending[m_position + length - 1];
            if ((more || m_position + length < m_pending.size()) && length > 1 &&
                (last.isHighSurrogate() || last == u'\r'))
                --length;
            feedPiece(length);
            if (clock.elapsed() >= StepBudgetMs && (more || m_position < m_pending.size())) {
                show(counting());
                m_timer.start();
                return;
            }
        }
        if (!more)
            break;
        m_pending.remove(0, m_position);
        m_position = 0;
        if (!m_firstBlock)
            m_pending += QLatin1Char('\n');
        m_firstBlock = false;
        m_pending += m_block.text();
        m_block = m_block.next();
    }
    m_result = m_builder->finish(m_route());
    m_builder.reset();
    m_pending.clear();
    m_position = 0;
    m_block = QTextBlock();
    m_scanning = false;
    m_ready = true;
    show(QString::fromStdString(m_result.sentence));
}
