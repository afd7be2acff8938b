#pragma once

// Find in the Content area: the search behind the find bar. Jobs run in steps of a few
// milliseconds between events, so the window keeps receiving and painting over a quarter of a
// gigabyte; each job sees the entries kept when it started (new ones wait for the next search),
// and one that an edit or a trim pulled from under it starts again. A match is kept as its
// entry's absolute number and byte offset, so it stays where it is while old entries go.
// It reads the store through the area's layout and asks the area (a ContentTarget) to select
// a match and to paint again.

#include "bytesearch.h"
#include "contentlayout.h"
#include "contenttarget.h"
#include "matchranges.h"
#include "storesegments.h"

#include <QObject>
#include <QTimer>

#include <cstdint>
#include <memory>
#include <vector>

class FindBar;

class ContentFind : public QObject
{
    Q_OBJECT
public:
    // Time a step may take before the event loop runs again.
    static constexpr int StepBudgetMs = 4;
    // Matches marked on screen, at most.
    static constexpr std::size_t MaxMarks = 2000;

    using Range = drelmon::MatchRange;

    ContentFind(QObject *parent, const drelmon::ContentLayout &layout,
                drelmon::ContentTarget &target, FindBar *bar);

    bool busy() const { return m_job != Job::None; }
    bool hasMatch() const { return m_hasMatch; }
    // The current match: entry and byte offset.
    std::uint64_t matchEntry() const { return m_matchEntry; }
    std::size_t matchOffset() const { return m_matchOffset; }

    // The matches in the entries of the rows [firstRow, endRow) as character ranges (a hex
    // match in both columns), the current one flagged.
    void marks(std::uint64_t firstRow, std::uint64_t endRow, std::vector<Range> &out) const;

    // The typed pattern changed: the search of the old one stops at once, and its result is
    // no longer the bar's.
    void patternEdited();
    void patternChanged();
    void next();
    void previous();
    void closed();
    // The area was cleared: no match, and the bar says nothing about the old rows.
    void cleared();

private:
    enum class Job { None, Find, Count };

    void stop();

    void start(Job job, bool backward, std::uint64_t entry, std::size_t offset, bool includeFrom);
    void work();
    void finished();
    void restart();
    void select();
    // Starts a search from the current match, or from the caret's entry when there is none.
    void findFrom(bool backwards, bool includeMatch);
    // Next or previous; a pattern not yet searched or in error is searched first.
    void step(bool backwards);
    // Where a search without a current match begins: the entry of the caret.
    std::uint64_t caretEntry() const;

    const drelmon::ContentLayout &m_layout;
    drelmon::ContentTarget &m_target;
    FindBar *m_bar;
    drelmon::ByteFinder m_finder;
    mutable drelmon::ByteFinder m_markFinder;
    std::unique_ptr<drelmon::StoreSegments> m_source;
    QTimer m_timer;
    Job m_job = Job::None;
    bool m_backward = false;
    bool m_includeFrom = false;
    std::uint64_t m_fromEntry = 0;
    std::size_t m_fromOffset = 0;
    std::uint64_t m_edits = 0;
    bool m_hasMatch = false;
    bool m_patternRead = false; // the search holds the bar's pattern as it is now
    bool m_wrapped = false;
    std::uint64_t m_matchEntry = 0;
    std::size_t m_matchOffset = 0;
};
