#pragma once

// The work bench beside the window's own controls: the saved messages, the repeat and the
// automatic replies. Hidden at start; Ctrl+M shows and hides it, and showing it widens the
// window by its width, so the window's own controls keep theirs.
//
// It hears from the window what arrives (streamReceived, datagramReceived), watches the route
// Send takes, and ends a repeat when that route ends or changes or a send on it fails.
//
// GUI thread only. The panel is a child of the window and owns the work bench and the host
// through which it sees the window; the window owns the connections and outlives the panel.

#include "reentryguard.h"
#include "workbench.h"
#include "windowsendtarget.h"
#include "workbenchhost.h"

#include <QByteArrayView>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <memory>
#include <string>

class QCheckBox;
class QListWidget;
class QPushButton;
class QSpinBox;
class QTableWidget;
class QTableWidgetItem;
class TCustomWinSocket;

class WorkbenchPanel : public QWidget
{
    Q_OBJECT
public:
    static constexpr int PanelWidth = 400;

    // host: the window it sits in, as the bench sees it.
    WorkbenchPanel(std::unique_ptr<WorkbenchHost> host, QWidget *parent);

    drelmon::Workbench &workbench() { return *m_workbench; }

    QListWidget *messageList() const { return m_list; }
    QSpinBox *repeatEvery() const { return m_every; }
    QSpinBox *repeatCount() const { return m_count; }
    QPushButton *repeatButton() const { return m_repeatButton; }
    QCheckBox *replyAutomatically() const { return m_replyAuto; }
    QTableWidget *rulesTable() const { return m_rules; }

    // Bytes the window read from a connection, and a datagram it received from peer.
    void streamReceived(TCustomWinSocket *socket, QByteArrayView bytes);
    void datagramReceived(const std::string &peer, QByteArrayView bytes);

    // Shows or hides the panel, widening or narrowing the window by its width.
    void setShown(bool shown);
    // "Save message…": the input box's text, send mode and line ends under a name asked for.
    void saveInputMessage();
    // Sends saved message i as saved, by the current route; the input box is untouched.
    void sendMessage(int i);
    // "Repeat" / "Stop repeat".
    void toggleRepeat();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    enum RuleColumn { OnColumn, MatchColumn, PatternColumn, ReplyColumn, DelayColumn, CountColumn };

    void buildMessages();
    void buildRepeat();
    void buildReplies();
    void watchTheWindow();
    void showMessages();
    void showRules();
    void showMatchCounts();
    // The short columns (on, match kind, delay, count) are read whole; the pattern and the
    // reply share what is left, each whole where both fit, and show the rest of a long text in
    // their tool tips (and whole in "Edit…").
    void fitRuleColumns();
    int selectedMessage() const;
    // The selected message, or else the one the list's focus frame is on, which is selected
    // then: what Enter and "Send" send.
    int messageToSend();
    int selectedRule() const;
    QStringList messageNames() const;
    void renameMessage();
    void editSelectedMessage();
    void moveMessage(int by);
    void deleteMessage();
    void importMessages();
    void exportMessages();
    void addRule();
    // A Pattern, Reply or Delay cell edited in place.
    void ruleCellEdited(QTableWidgetItem *item);
    void editSelectedRule();
    void deleteRule();
    // Where Send goes now, as a word that changes when the route does.
    QString routeKey() const;
    void routeMayHaveChanged();
    void connectionEnded(TCustomWinSocket *socket);
    void connectionFailed(int code);

    std::unique_ptr<WorkbenchHost> m_host;
    WindowSendTarget m_target;
    std::unique_ptr<drelmon::Workbench> m_workbench;
    QListWidget *m_list = nullptr;
    QSpinBox *m_every = nullptr;
    QSpinBox *m_count = nullptr;
    QPushButton *m_repeatButton = nullptr;
    QCheckBox *m_replyAuto = nullptr;
    QTableWidget *m_rules = nullptr;
    QTimer m_countRefresh;
    QString m_repeatRoute;
    // Where the focus was when the panel was shown; hiding the panel gives it back there.
    QPointer<QWidget> m_focusBefore;
    // While a cell's edit is taken, the table is rebuilt only after the edit's signal.
    drelmon::ReentryGuard m_takingEdit;
};
