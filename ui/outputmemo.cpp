#include "outputmemo.h"

#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

namespace {
// A flood between two timer ticks is handed over in slices of this size: one insertion costs
// time in proportion to its size (about 10 ms for 4000 hex lines), and the event loop waits
// for all of it.
constexpr qsizetype PendingFlushChars = 256 * 1024;
// Trimming removes this share of the limit beyond the excess, once every few thousand lines.
constexpr qint64 TrimSlackDivisor = 128;
// After a removal it counts, Qt's text document compacts its whole text buffer, about 140 ms
// at a million hex lines. A removal made while undo is on is not counted, and its text is
// reclaimed by the next compaction all the same; so removals go uncounted until this many
// characters have been removed that way, which keeps compactions rare and bounds what waits.
constexpr qint64 UncountedTrimChars = 16 * 1024 * 1024;
} // namespace

OutputMemo::OutputMemo(QWidget *parent) : PlainTextBox(parent)
{
    setUndoRedoEnabled(false);
    m_flushTimer.setSingleShot(true);
    m_flushTimer.setInterval(FlushIntervalMs);
    connect(&m_flushTimer, &QTimer::timeout, this, &OutputMemo::flush);
}

void OutputMemo::setLimits(qint64 maxLines, qint64 maxChars)
{
    m_maxLines = maxLines;
    m_maxChars = maxChars;
}

void OutputMemo::appendLine(const QString &entry)
{
    if (m_hasPending)
        m_pending += QLatin1Char('\n');
    m_pending += entry;
    m_hasPending = true;
    if (m_pending.size() >= PendingFlushChars)
        flush();
    else if (!m_flushTimer.isActive())
        m_flushTimer.start();
}

void OutputMemo::flush()
{
    m_flushTimer.stop();
    if (!m_hasPending)
        return;
    QString chunk;
    chunk.swap(m_pending);
    m_hasPending = false;

    // appendPlainText() puts the first entry into the empty first line of an empty document,
    // so an area whose only entries so far were empty needs its line break spelled out.
    if (m_hasEntries && document()->isEmpty())
        chunk.prepend(QLatin1Char('\n'));
    m_hasEntries = true;
    appendPlainText(chunk);
    trim();
}

void OutputMemo::trim()
{
    QTextDocument *doc = document();
    const qint64 lines = doc->blockCount();
    const qint64 chars = doc->characterCount();
    const bool tooManyLines = m_maxLines > 0 && lines > m_maxLines;
    const bool tooManyChars = m_maxChars > 0 && chars > m_maxChars;
    if (!tooManyLines && !tooManyChars)
        return;

    // One removal of whole lines, a little more than the excess.
    int firstKept = 0;
    if (tooManyLines) {
        const qint64 excess = lines - m_maxLines + m_maxLines / TrimSlackDivisor;
        firstKept = int(qMin<qint64>(excess, lines - 1));
    }
    if (tooManyChars) {
        const qint64 excess = chars - m_maxChars + m_maxChars / TrimSlackDivisor;
        const QTextBlock cut = doc->findBlock(int(qMin<qint64>(excess, chars - 1)));
        firstKept =
            qMax(firstKept, cut.next().isValid() ? cut.blockNumber() + 1 : cut.blockNumber());
    }
    const QTextBlock keep = doc->findBlockByNumber(firstKept);
    if (!keep.isValid() || keep.position() == 0)
        return;

    QScrollBar *bar = verticalScrollBar();
    const bool atBottom = bar->value() == bar->maximum();
    QTextCursor cursor(doc);
    cursor.setPosition(0);
    cursor.setPosition(keep.position(), QTextCursor::KeepAnchor);
    const qint64 removed = keep.position();
    const bool counted = m_uncountedChars + removed > UncountedTrimChars;
    m_uncountedChars = counted ? 0 : m_uncountedChars + removed;
    if (!counted)
        doc->setUndoRedoEnabled(true);
    cursor.removeSelectedText();
    if (!counted)
        doc->setUndoRedoEnabled(false);
    if (atBottom)
        bar->setValue(bar->maximum());
}

QString OutputMemo::text()
{
    flush();
    return toPlainText();
}

qint64 OutputMemo::lineCount()
{
    flush();
    return m_hasEntries ? document()->blockCount() : 0;
}

void OutputMemo::clearLines()
{
    m_flushTimer.stop();
    m_pending.clear();
    m_hasPending = false;
    m_hasEntries = false;
    m_uncountedChars = 0;
    clear();
}
