#include "contentfind.h"

#include "contentview.h"
#include "findbar.h"

#include <QElapsedTimer>

#include <algorithm>

using drelmon::BytePos;
using drelmon::ContentStore;

ContentFind::ContentFind(ContentView *view, FindBar *bar) : QObject(view), m_view(view), m_bar(bar)
{
    m_timer.setInterval(0);
    connect(&m_timer, &QTimer::timeout, this, &ContentFind::work);
}

std::uint64_t ContentFind::caretEntry() const
{
    const ContentStore &store = m_view->store();
    if (store.isEmpty())
        return store.endEntry();
    return store.entryOfRow(store.rowAt(m_view->m_cursor.caret()));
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
        m_view->viewport()->update();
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
    const ContentStore &store = m_view->store();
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
    m_view->viewport()->update();
}

void ContentFind::start(Job job, bool backward, std::uint64_t entry, std::size_t offset,
                        bool includeFrom)
{
    const ContentStore &store = m_view->store();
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
    if (m_view->store().editCount() != m_edits) {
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
    const ContentStore &store = m_view->store();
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
        m_view->viewport()->update();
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
    rangesOf(m_matchEntry, m_matchOffset, m_finder.pattern().bytes.size(), true, ranges);
    if (ranges.empty())
        return;
    // The selection runs over the match as the rows show it: in a hex dump from its first
    // pair of digits to its last; the character column's cells are marked as the current match.
    const std::uint64_t start = ranges.front().start;
    std::uint64_t end = ranges.front().end;
    const bool hex = m_view->store().entry(m_matchEntry).kind == ContentStore::RowKind::Hex;
    for (std::size_t i = 0; i < ranges.size(); i += hex ? 2 : 1)
        end = std::max(end, ranges[i].end);
    m_view->selectFound(start, end);
}

void ContentFind::rangesOf(std::uint64_t entry, std::size_t offset, std::size_t n, bool current,
                           std::vector<Range> &out) const
{
    const ContentStore &store = m_view->store();
    constexpr std::size_t Row = 16;
    while (n > 0 && entry >= store.firstEntry() && entry < store.endEntry()) {
        const ContentStore::EntryView e = store.entry(entry);
        const std::size_t size =
            e.kind == ContentStore::RowKind::WideLiteral ? e.bytes.size() / 2 : e.bytes.size();
        const std::size_t take = std::min(n, size > offset ? size - offset : 0);
        const std::size_t a = offset, b = offset + take;
        const std::size_t unit = e.kind == ContentStore::RowKind::WideLiteral ? 2 : 1;
        if (take > 0 && e.kind == ContentStore::RowKind::Hex) {
            for (std::size_t k = a / Row; k <= (b - 1) / Row; ++k) {
                const std::size_t ra = std::max(a, k * Row), rb = std::min(b, (k + 1) * Row);
                out.push_back(
                    {store.charOfByte(entry, ra), store.charOfByte(entry, rb - 1) + 2, current});
                out.push_back({store.charOfByte(entry, ra, true),
                               store.charOfByte(entry, rb - 1, true) + 1, current});
            }
        } else if (take > 0) {
            out.push_back({store.charOfByte(entry, a * unit),
                           store.charOfByte(entry, (b - 1) * unit) + 1, current});
        }
        n -= take;
        ++entry;
        offset = 0;
    }
}

void ContentFind::marks(std::uint64_t firstRow, std::uint64_t endRow, std::vector<Range> &out) const
{
    const ContentStore &store = m_view->store();
    const drelmon::BytePattern &pattern = m_markFinder.pattern();
    if (!m_bar->isVisible() || pattern.isEmpty() || !pattern.ok() || store.isEmpty() ||
        firstRow >= endRow)
        return;
    const std::size_t margin = pattern.bytes.size() - 1;
    const std::uint64_t e0 = store.entryOfRow(firstRow), e1 = store.entryOfRow(endRow - 1);
    // The bytes of the rows on screen, and as many before and after as a match may reach.
    struct Window
    {
        std::uint64_t entry;
        std::size_t offset;
    };
    std::vector<Window> windows;
    std::vector<std::string> narrowed(std::size_t(e1 - e0 + 1));
    drelmon::SegmentList segments;
    for (std::uint64_t entry = e0; entry <= e1; ++entry) {
        const ContentStore::EntryView e = store.entry(entry);
        std::string_view bytes = e.bytes;
        std::size_t a = 0, b = bytes.size();
        if (e.kind == ContentStore::RowKind::WideLiteral) {
            drelmon::StoreSegments::narrow(bytes, narrowed[std::size_t(entry - e0)]);
            bytes = narrowed[std::size_t(entry - e0)];
            b = bytes.size();
        } else if (e.kind != ContentStore::RowKind::Literal) {
            if (entry == e0 && firstRow > e.firstRow)
                a = store.byteOfRow(firstRow) > margin ? store.byteOfRow(firstRow) - margin : 0;
            if (entry == e1 && endRow < e.firstRow + e.rows)
                b = std::min(bytes.size(), store.byteOfRow(endRow) + margin);
        }
        windows.push_back({entry, a});
        segments.append({bytes.data() + a, b - a, drelmon::StoreSegments::streamOf(e)});
    }
    m_markFinder.findNext(BytePos{}, true);
    std::size_t marked = 0;
    while (m_markFinder.run(segments),
           m_markFinder.found() && !m_markFinder.wrapped() && marked < MaxMarks) {
        const BytePos m = m_markFinder.match();
        const Window &w = windows[m.segment];
        const bool current =
            m_hasMatch && w.entry == m_matchEntry && w.offset + m.offset == m_matchOffset;
        rangesOf(w.entry, w.offset + m.offset, pattern.bytes.size(), current, out);
        ++marked;
        m_markFinder.findNext(m, false);
    }
}
