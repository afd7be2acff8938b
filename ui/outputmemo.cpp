#include "outputmemo.h"

#include "focusframe.h"

#include "timecolumn.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QDateTime>
#include <QShortcut>
#include <QMenu>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include <memory>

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

// Where the next line break of s begins at or after from, as the text document splits plain
// text into lines ('\n', '\r', "\r\n" as one, U+2029); size is its length. -1: none.
qsizetype nextBreak(QStringView s, qsizetype from, qsizetype &size)
{
    for (qsizetype i = from; i < s.size(); ++i) {
        const QChar c = s[i];
        if (c == u'\n' || c == QChar::ParagraphSeparator) {
            size = 1;
            return i;
        }
        if (c == u'\r') {
            size = i + 1 < s.size() && s[i + 1] == u'\n' ? 2 : 1;
            return i;
        }
    }
    return -1;
}

int linesOf(QStringView entry)
{
    int lines = 1;
    qsizetype size = 0;
    for (qsizetype at = nextBreak(entry, 0, size); at >= 0; at = nextBreak(entry, at + size, size))
        ++lines;
    return lines;
}
} // namespace

// The time and peer of one line of an entry, kept by the document with the line.
class OutputMemo::StampData : public QTextBlockUserData
{
public:
    enum class Line {
        First,        // the entry's first line: time and peer before it, its details kept here
        Continuation, // a later line of its entry: indented, without time and peer
        Detail,       // a line of the entry's details, there only while they are shown
    };
    StampData(qint64 ms, QString peer, Line line, QString detail = QString())
        : ms(ms), peer(std::move(peer)), line(line), detail(std::move(detail))
    {}
    qint64 ms;
    QString peer;
    Line line;
    QString detail;
};

OutputMemo::OutputMemo(QWidget *parent)
    : PlainTextBox(parent), m_detailsAction(new QAction(QStringLiteral("Show details"), this))
{
    setUndoRedoEnabled(false);
    m_detailsAction->setObjectName(QStringLiteral("ShowDetailsAction"));
    m_detailsAction->setCheckable(true);
    connect(m_detailsAction, &QAction::toggled, this, &OutputMemo::setShowDetails);
    m_flushTimer.setSingleShot(true);
    m_flushTimer.setInterval(FlushIntervalMs);
    connect(&m_flushTimer, &QTimer::timeout, this, &OutputMemo::flush);
    auto *clear = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_L), this);
    clear->setContext(Qt::WidgetWithChildrenShortcut);
    connect(clear, &QShortcut::activated, this, &OutputMemo::clearLines);
}

bool OutputMemo::event(QEvent *event)
{
    const bool handled = PlainTextBox::event(event);
    if (event->type() == QEvent::Paint)
        drelmon::paintFocusFrame(this);
    else if (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)
        update();
    return handled;
}

void OutputMemo::setLimits(qint64 maxLines, qint64 maxChars)
{
    m_maxLines = maxLines;
    m_maxChars = maxChars;
}

void OutputMemo::appendLine(const QString &entry, const QString &peer, const QString &detail)
{
    if (m_hasPending)
        m_pending += QLatin1Char('\n');
    m_pending += entry;
    m_pendingStamps.push_back({QDateTime::currentMSecsSinceEpoch(), peer, entry.size(), detail});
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
    QString plain;
    plain.swap(m_pending);
    std::vector<Stamp> stamps;
    stamps.swap(m_pendingStamps);
    m_hasPending = false;
    QString chunk = m_showDetails ? decorated(plain, stamps) : plain;

    // appendPlainText() puts the first entry into the empty first line of an empty document,
    // so an area whose only entries so far were empty needs its line break spelled out.
    QTextDocument *doc = document();
    const int firstBlock = !m_hasEntries && doc->isEmpty() ? 0 : doc->blockCount();
    if (m_hasEntries && doc->isEmpty())
        chunk.prepend(QLatin1Char('\n'));
    m_hasEntries = true;
    appendPlainText(chunk);
    attachStamps(firstBlock, plain, stamps, m_showDetails);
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
    m_pendingStamps.clear();
    m_hasPending = false;
    m_hasEntries = false;
    m_uncountedChars = 0;
    clear();
}

QString OutputMemo::prefixOf(qint64 ms, const QString &peer)
{
    // The same clock as the Content area's column, which looks the local hours and minutes up
    // once a minute, not for every one of a hundred thousand lines. (The Log lives on the GUI
    // thread only.)
    static const drelmon::TimeColumn clock;
    char16_t hhmmss[drelmon::TimeColumn::ClockChars];
    clock.writeClock(ms, hhmmss);
    QString prefix = QString::fromUtf16(hhmmss, drelmon::TimeColumn::ClockChars);
    prefix += QLatin1String("  ");
    if (!peer.isEmpty()) {
        prefix += peer;
        prefix += QLatin1String("  ");
    }
    return prefix;
}

QString OutputMemo::decorated(const QString &pending, const std::vector<Stamp> &stamps)
{
    QString out;
    out.reserve(pending.size() + qsizetype(stamps.size()) * 40);
    qsizetype at = 0;
    for (const Stamp &stamp : stamps) {
        if (at > 0)
            out += QLatin1Char('\n');
        const QString prefix = prefixOf(stamp.ms, stamp.peer);
        const QString indent(prefix.size(), QLatin1Char(' '));
        const QStringView entry = QStringView(pending).mid(at, stamp.length);
        out += prefix;
        qsizetype from = 0, size = 0;
        for (qsizetype b = nextBreak(entry, 0, size); b >= 0; b = nextBreak(entry, from, size)) {
            out += entry.mid(from, b + size - from);
            out += indent;
            from = b + size;
        }
        out += entry.mid(from);
        if (!stamp.detail.isEmpty()) {
            for (const QString &line : stamp.detail.split(QLatin1Char('\n'))) {
                out += QLatin1Char('\n');
                out += indent;
                out += line;
            }
        }
        at += stamp.length + 1;
    }
    return out;
}

void OutputMemo::attachStamps(int firstBlock, const QString &pending,
                              const std::vector<Stamp> &stamps, bool withDetails)
{
    using Line = StampData::Line;
    QTextBlock block = document()->findBlockByNumber(firstBlock);
    qsizetype at = 0;
    for (const Stamp &stamp : stamps) {
        const int lines = linesOf(QStringView(pending).mid(at, stamp.length));
        at += stamp.length + 1;
        for (int k = 0; k < lines && block.isValid(); ++k, block = block.next()) {
            block.setUserData(k == 0
                                  ? new StampData(stamp.ms, stamp.peer, Line::First, stamp.detail)
                                  : new StampData(stamp.ms, stamp.peer, Line::Continuation));
        }
        const int details =
            withDetails && !stamp.detail.isEmpty() ? int(stamp.detail.count(u'\n')) + 1 : 0;
        for (int k = 0; k < details && block.isValid(); ++k, block = block.next())
            block.setUserData(new StampData(stamp.ms, stamp.peer, Line::Detail));
    }
}

void OutputMemo::setShowDetails(bool on)
{
    if (on == m_showDetails)
        return;
    flush();
    m_showDetails = on;
    m_detailsAction->setChecked(on);

    // The text is laid out again with or without the stamps and details; each line keeps its
    // stamp, and a line whose stamp was edited away is left as it is. Detail lines are made
    // again from their entry's first line, under the entry's last line.
    using Line = StampData::Line;
    std::vector<std::unique_ptr<StampData>> kept;
    QTextDocument *doc = document();
    kept.reserve(std::size_t(doc->blockCount()));
    QString text;
    const auto add = [&](const QString &line, std::unique_ptr<StampData> stamp) {
        if (!kept.empty())
            text += QLatin1Char('\n');
        text += line;
        kept.push_back(std::move(stamp));
    };
    const StampData *owner = nullptr; // the first line of the entry whose details are due
    const auto addDetails = [&] {
        if (on && owner && !owner->detail.isEmpty()) {
            const QString indent(prefixOf(owner->ms, owner->peer).size(), QLatin1Char(' '));
            for (const QString &line : owner->detail.split(QLatin1Char('\n')))
                add(indent + line,
                    std::make_unique<StampData>(owner->ms, owner->peer, Line::Detail));
        }
        owner = nullptr;
    };
    // The stamps of the old blocks live until the text is replaced.
    for (QTextBlock b = doc->begin(); b.isValid(); b = b.next()) {
        const auto *stamp = static_cast<const StampData *>(b.userData());
        if (stamp && stamp->line == Line::Detail)
            continue;
        if (!stamp || stamp->line == Line::First)
            addDetails();
        QString line = b.text();
        if (!stamp) {
            add(line, nullptr);
            continue;
        }
        const QString prefix = prefixOf(stamp->ms, stamp->peer);
        const QString shown =
            stamp->line == Line::First ? prefix : QString(prefix.size(), QLatin1Char(' '));
        if (on)
            line.prepend(shown);
        else if (line.startsWith(shown))
            line.remove(0, shown.size());
        add(line, std::make_unique<StampData>(stamp->ms, stamp->peer, stamp->line, stamp->detail));
        if (stamp->line == Line::First)
            owner = kept.back().get();
    }
    addDetails();

    QScrollBar *bar = verticalScrollBar();
    const bool atBottom = bar->value() == bar->maximum();
    const int top = bar->value();
    setPlainText(text);
    m_uncountedChars = 0;
    std::size_t i = 0;
    for (QTextBlock b = doc->begin(); b.isValid() && i < kept.size(); b = b.next(), ++i) {
        if (kept[i])
            b.setUserData(kept[i].release());
    }
    bar->setValue(atBottom ? bar->maximum() : top);
}

void OutputMemo::addContextAction(QAction *action)
{
    m_contextActions.append(action);
}

QMenu *OutputMemo::createContextMenu(const QPoint &pos)
{
    QMenu *menu = createStandardContextMenu(pos);
    menu->addSeparator();
    menu->addAction(m_detailsAction);
    for (QAction *action : std::as_const(m_contextActions))
        menu->addAction(action);
    return menu;
}

void OutputMemo::contextMenuEvent(QContextMenuEvent *event)
{
    QMenu *menu = createContextMenu(event->pos());
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(event->globalPos());
}
