#include "contentfind.h"

#include "findbar.h"

#include <QElapsedTimer>

#include <algorithm>

using drelmon::BytePos;
using drelmon::ContentStore;

ContentFind::ContentFind(QObject *parent, const drelmon::ContentLayout &layout,
                         drelmon::ContentTarget &target, FindBar *bar)
    : QObject(parent), m_layout(layout), m_target(target), m_bar(bar)
{
    m_timer.setInterval(0);
    connect(&m_timer, &QTimer::timeout, this, &ContentFind::work);
}

std::uint64_t ContentFind::caretEntry() const
{
    const ContentStore &store = m_layout.store();
    if (store.isEmpty())
        return store.endEntry();
    return store.entryOfRow(m_layout.rowAt(m_target.caretPosition()));
}

void ContentFind::stop()
{
    m_timer.stop();
    m_job = Job::None;
}

void ContentFind::patternEdited()
{
    stop();
    m_patternRead = false;
}

void ContentFind::patternChanged()
{
    const drelmon::BytePattern pattern = m_bar->pattern();
    stop();
    m_patternRead = true;
    if (!pattern.ok() || pattern.isEmpty()) {
        // The bar shows why a pattern cannot be read; an empty one finds nothing. Neither
        // marks nor steps through the matches of the pattern before it.
        m_hasMatch = false;
        m_finder.setPattern({});
        m_markFinder.setPattern({});
        if (pattern.ok())
            m_bar->showText(QString());
        m_target.requestRepaint();
        return;
    }
    m_finder.setPattern(pattern);
    m_markFinder.setPattern(pattern);
    findFrom(false, true);
}

void ContentFind::cleared()
{
    stop();
    m_hasMatch = false;
    if (m_bar->pattern().ok())
        m_bar->showText(QString());
}

void ContentFind::findFrom(bool backwards, bool includeMatch)
{
    // From the current match while it is still kept, otherwise from the caret's entry.
    const ContentStore &store = m_layout.store();
    if (m_hasMatch && m_matchEntry >= store.firstEntry())
        start(Job::Find, backwards, m_matchEntry, m_matchOffset, includeMatch);
    else
        start(Job::Find, backwards, caretEntry(), 0, !backwards);
}

void ContentFind::step(bool backwards)
{
    if (!m_patternRead || m_finder.pattern().isEmpty()) {
        patternChanged();
        return;
    }
    findFrom(backwards, false);
}

void ContentFind::next()
{
    step(false);
}

void ContentFind::previous()
{
    step(true);
}

void ContentFind::closed()
{
    stop();
    m_hasMatch = false;
    m_target.requestRepaint();
}

void ContentFind::start(Job job, bool backward, std::uint64_t entry, std::size_t offset,
                        bool includeFrom)
{
    const ContentStore &store = m_layout.store();
    m_source = std::make_unique<drelmon::StoreSegments>(store);
    m_job = job;
    m_backward = backward;
    m_includeFrom = includeFrom;
    m_fromEntry = entry;
    m_fromOffset = offset;
    m_edits = store.editCount();
    entry = std::clamp(entry, store.firstEntry(), store.endEntry());
    const BytePos from{std::size_t(entry - m_source->base()), entry == m_fromEntry ? offset : 0};
    if (job == Job::Count)
        m_finder.countAll(from);
    else if (backward)
        m_finder.findPrevious(from);
    else
        m_finder.findNext(from, includeFrom);
    work();
}

void ContentFind::restart()
{
    start(m_job, m_backward, m_fromEntry, m_fromOffset, m_includeFrom);
}

void ContentFind::work()
{
    if (m_job == Job::None)
        return;
    // An edit renumbers the entries after it: the job starts again over what is kept now.
    if (m_layout.store().editCount() != m_edits) {
        m_timer.stop();
        restart();
        return;
    }
    QElapsedTimer clock;
    clock.start();
    bool done = false;
    while (!done && clock.elapsed() < StepBudgetMs)
        done = m_finder.step(*m_source, drelmon::ByteFinder::SliceBytes);
    if (!done) {
        if (!m_timer.isActive())
            m_timer.start();
        return;
    }
    m_timer.stop();
    finished();
}

void ContentFind::finished()
{
    const ContentStore &store = m_layout.store();
    const Job job = m_job;
    m_job = Job::None;
    if (job == Job::Count) {
        const FindBar::Wrap wrap = !m_wrapped   ? FindBar::Wrap::None
                                   : m_backward ? FindBar::Wrap::ToBottom
                                                : FindBar::Wrap::ToTop;
        if (m_finder.count() == 0)
            m_bar->showNotFound();
        else
            m_bar->showResult(m_finder.countBefore() + 1, m_finder.count(), wrap);
        return;
    }
    if (!m_finder.found()) {
        m_hasMatch = false;
        m_bar->showNotFound();
        m_target.requestRepaint();
        return;
    }
    const std::uint64_t entry = m_source->base() + m_finder.match().segment;
    if (entry < store.firstEntry()) { // trimmed while the search ran
        m_job = job;
        restart();
        return;
    }
    m_hasMatch = true;
    m_wrapped = m_finder.wrapped();
    m_matchEntry = entry;
    m_matchOffset = m_finder.match().offset;
    select();
    start(Job::Count, m_backward, m_matchEntry, m_matchOffset, true);
}

void ContentFind::select()
{
    std::vector<Range> ranges;
    drelmon::matchRanges(m_layout, {m_matchEntry, m_matchOffset}, m_finder.pattern().bytes.size(),
                         true, ranges);
    if (ranges.empty())
        return;
    // The selection runs over the match as the rows show it: in a hex dump from its first
    // pair of digits to its last; the character column's cells are marked as the current match.
    const std::uint64_t start = ranges.front().start;
    std::uint64_t end = ranges.front().end;
    const bool hex = m_layout.store().entry(m_matchEntry).kind == ContentStore::RowKind::Hex;
    for (std::size_t i = 0; i < ranges.size(); i += hex ? 2 : 1)
        end = std::max(end, ranges[i].end);
    m_target.selectRange(start, end);
}

void ContentFind::marks(std::uint64_t firstRow, std::uint64_t endRow, std::vector<Range> &out) const
{
    if (!m_bar->isVisible())
        return;
    const drelmon::MatchPlace current{m_matchEntry, m_matchOffset};
    drelmon::matchesInRows(m_layout, m_markFinder, firstRow, endRow,
                           m_hasMatch ? &current : nullptr, MaxMarks, out);
}
