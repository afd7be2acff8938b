#pragma once

#include "plaintextbox.h"

#include <QString>
#include <QTimer>

// A read-only-by-convention output area (the Log) that keeps up with floods.
//
// Entries are gathered in one buffer and handed to the widget in a single insertion at least
// every FlushInterval, and whenever anything reads or clears the area, so that order and
// everything a reader sees stay exactly as if each entry had been appended on its own. The
// oldest whole lines are removed in chunks once the area holds more than its limits.
class OutputMemo : public PlainTextBox
{
    Q_OBJECT
public:
    static constexpr int FlushIntervalMs = 40;

    explicit OutputMemo(QWidget *parent = nullptr);

    // At most maxLines lines and maxChars characters are kept (0: no limit).
    void setLimits(qint64 maxLines, qint64 maxChars);

    // Appends one entry; it starts on a line of its own. Line breaks inside it are kept.
    void appendLine(const QString &entry);

    // Everything appended so far, as the widget shows it.
    QString text();
    // Number of lines held (an area that never received an entry holds none).
    qint64 lineCount();
    // Removes every line, the buffered ones included.
    void clearLines();

    // Hands the buffered entries to the widget now.
    void flush();

private:
    void trim();

    QString m_pending;
    bool m_hasPending = false;
    bool m_hasEntries = false; // the widget holds at least one entry (possibly an empty one)
    qint64 m_maxLines = 0;
    qint64 m_maxChars = 0;
    qint64 m_uncountedChars = 0; // removed since the last removal that Qt counted
    QTimer m_flushTimer;
};
