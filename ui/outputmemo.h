#pragma once

// A read-only-by-convention output area (the Log) that keeps up with floods.
//
// Entries are gathered in one buffer and handed to the widget in a single insertion at least
// every FlushInterval, and whenever anything reads or clears the area, so that order and
// everything a reader sees stay exactly as if each entry had been appended on its own. The
// oldest whole lines are removed in chunks once the area holds more than its limits.
//
// Each entry keeps the time it was logged, the connection it is about ("address:port") and its
// details (why an attempt failed, what was tried) beside its text, in the lines' block data.
// "Show details" in the context menu (off at first) puts the time and peer before each entry's
// first line, indents its other lines and shows its details as indented lines under it; turned
// off, exactly the plain lines are shown again. The texts themselves never change.
//
// The area shows a focus frame while it has the focus, and Ctrl+L anywhere in it clears it.

#include "plaintextbox.h"

#include <QList>
#include <QString>
#include <QTimer>

#include <vector>

class QAction;
class QMenu;

class OutputMemo : public PlainTextBox
{
    Q_OBJECT
public:
    static constexpr int FlushIntervalMs = 40;

    explicit OutputMemo(QWidget *parent = nullptr);

    // At most maxLines lines and maxChars characters are kept (0: no limit).
    void setLimits(qint64 maxLines, qint64 maxChars);

    // Appends one entry logged now; it starts on a line of its own. Line breaks inside it are
    // kept. peer names the connection it is about ("127.0.0.1:50312"), empty for none; detail
    // (lines split at '\n') is shown under it only with the details on.
    void appendLine(const QString &entry, const QString &peer = QString(),
                    const QString &detail = QString());

    // Everything appended so far, as the widget shows it.
    QString text();
    // Number of lines held (an area that never received an entry holds none).
    qint64 lineCount();
    // Removes every line, the buffered ones included.
    void clearLines();

    // Hands the buffered entries to the widget now.
    void flush();

    // Whether each entry shows its time ("hh:mm:ss.mmm") and peer before it and its details
    // under it.
    void setShowDetails(bool on);
    bool showsDetails() const { return m_showDetails; }
    // The checkable "Show details" item of the context menu.
    QAction *detailsAction() const { return m_detailsAction; }
    // Adds an item below the area's own ones in its context menu (the owner's "Save Log…").
    void addContextAction(QAction *action);
    // The context menu as it opens at pos (in viewport coordinates); the caller owns it.
    QMenu *createContextMenu(const QPoint &pos);

protected:
    bool event(QEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;

private:
    struct Stamp
    {
        qint64 ms;        // when it was logged, since the epoch
        QString peer;     // "address:port", empty for none
        qsizetype length; // of the entry's text in m_pending
        QString detail;   // shown under the entry with the details on
    };
    class StampData;

    void trim();
    // Text of the entries of pending with their stamps before them and their details under
    // them.
    static QString decorated(const QString &pending, const std::vector<Stamp> &stamps);
    static QString prefixOf(qint64 ms, const QString &peer);
    // Gives the blocks from firstBlock on the stamps of the entries in pending, laid out with
    // their details or without.
    void attachStamps(int firstBlock, const QString &pending, const std::vector<Stamp> &stamps,
                      bool withDetails);

    QString m_pending;
    bool m_hasPending = false;
    bool m_hasEntries = false; // the widget holds at least one entry (possibly an empty one)
    qint64 m_maxLines = 0;
    qint64 m_maxChars = 0;
    qint64 m_uncountedChars = 0; // removed since the last removal that Qt counted
    QTimer m_flushTimer;
    std::vector<Stamp> m_pendingStamps;
    bool m_showDetails = false;
    QAction *m_detailsAction;
    QList<QAction *> m_contextActions;
};
