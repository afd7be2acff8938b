#pragma once

// Keeps the send preview label up to date with the input box and the window's state: the mode,
// and the route that the session would take now.
//
// Changes are coalesced through a zero timer, so a burst of them costs one look; a large input
// is read in pieces between events, a few milliseconds at a time, so typing stays quick however
// much the box holds.
//
// GUI thread only. The input box and the label are the window's and outlive the previewer.

#include "sendpreviewbuilder.h"

#include <QObject>
#include <QString>
#include <QTextBlock>
#include <QTimer>

#include <functional>
#include <optional>

class QLabel;
class QPlainTextEdit;

class SendPreviewer : public QObject
{
public:
    struct Mode
    {
        bool hex = false, cr = false, lf = false;
    };

    SendPreviewer(QPlainTextEdit *input, QLabel *label, std::function<Mode()> mode,
                  std::function<drelmon::SendRoute()> route, QObject *parent);

    // Something the preview depends on has changed.
    void schedule();
    // Works only while the label is shown.
    void setEnabled(bool enabled);
    bool isEnabled() const { return m_enabled; }

    // Whether the result below is that of the current input and state.
    bool isReady() const { return m_ready; }
    const drelmon::SendPreviewResult &result() const { return m_result; }

private:
    void step();
    // Converts and counts the next length characters of the text taken so far.
    void feedPiece(qsizetype length);
    void show(const QString &text);

    QPlainTextEdit *m_input;
    QLabel *m_label;
    std::function<Mode()> m_mode;
    std::function<drelmon::SendRoute()> m_route;
    QTimer m_timer;
    bool m_enabled = false;
    bool m_ready = false;
    bool m_scanning = false;
    bool m_unencodableSeen = false;
    // The scan: the next block to take, and the text taken but not yet counted from m_position.
    QTextBlock m_block;
    bool m_firstBlock = true;
    QString m_pending;
    qsizetype m_position = 0;
    std::optional<drelmon::SendPreviewBuilder> m_builder;
    drelmon::SendPreviewResult m_result;
};
