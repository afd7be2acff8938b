#include "workbenchpanel.h"

#include "dialogs.h"
#include "namedwidget.h"
#include "screenfit.h"
#include "socketcomponents.h"
#include "socketerror.h"

#include <QApplication>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QSpinBox>
#include <QTableWidget>
#include <QVBoxLayout>

using drelmon::named;

namespace {

QPushButton *button(QWidget *parent, const QString &caption, const char *name,
                    const char *accessible)
{
    auto *b = named(new QPushButton(caption, parent), name, accessible);
    b->setAutoDefault(false);
    return b;
}

QHBoxLayout *row(std::initializer_list<QWidget *> widgets)
{
    auto *layout = new QHBoxLayout;
    layout->setContentsMargins(0, 0, 0, 0);
    for (QWidget *w : widgets)
        layout->addWidget(w);
    return layout;
}

} // namespace

WorkbenchPanel::WorkbenchPanel(std::unique_ptr<WorkbenchHost> host, QWidget *parent)
    : QWidget(parent), m_host(std::move(host)), m_target(*m_host),
      m_workbench(std::make_unique<drelmon::Workbench>(m_target))
{
    setObjectName(QStringLiteral("WorkbenchPanel"));
    setAccessibleName(QStringLiteral("Work bench"));
    setFixedWidth(PanelWidth);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(3);
    buildMessages();
    buildRepeat();
    buildReplies();
    hide();

    connect(m_workbench.get(), &drelmon::Workbench::messagesChanged, this,
            &WorkbenchPanel::showMessages);
    connect(m_workbench.get(), &drelmon::Workbench::rulesChanged, this, [this] {
        if (m_takingEdit.isLocked())
            QTimer::singleShot(0, this, &WorkbenchPanel::showRules);
        else
            showRules();
    });
    connect(m_workbench.get(), &drelmon::Workbench::repeatingChanged, this, [this](bool running) {
        m_repeatButton->setText(running ? QStringLiteral("Stop repeat") : QStringLiteral("Repeat"));
        m_repeatButton->setAccessibleName(m_repeatButton->text());
        if (running)
            m_repeatRoute = routeKey();
    });
    // A count that a flood raises a thousand times a second is shown a few times a second.
    m_countRefresh.setSingleShot(true);
    m_countRefresh.setInterval(200);
    connect(&m_countRefresh, &QTimer::timeout, this, &WorkbenchPanel::showMatchCounts);
    connect(m_workbench.get(), &drelmon::Workbench::matchCountChanged, this, [this] {
        if (!m_countRefresh.isActive())
            m_countRefresh.start();
    });

    const QString problem = m_workbench->load();
    if (!problem.isEmpty())
        m_target.log(problem);
    m_every->setValue(m_workbench->data().repeatEveryMs);
    m_count->setValue(m_workbench->data().repeatCount);
    watchTheWindow();
}

void WorkbenchPanel::buildMessages()
{
    auto *caption = new QLabel(QStringLiteral("Saved messages:"), this);
    m_list = named(new QListWidget(this), "SavedMessages", "Saved messages");
    caption->setBuddy(m_list);
    m_list->installEventFilter(this);
    m_list->setToolTip(QStringLiteral("Enter or a double click sends the message as it was saved; "
                                      "Alt+1 to Alt+9 send the first nine"));
    connect(m_list, &QListWidget::itemDoubleClicked, this, [this](QListWidgetItem *item) {
        drelmon::guarded([&] { sendMessage(m_list->row(item)); });
    });
    auto *send = button(this, QStringLiteral("Send"), "SendSavedButton", "Send saved message");
    auto *rename =
        button(this, QStringLiteral("Rename…"), "RenameMessageButton", "Rename saved message");
    auto *edit = button(this, QStringLiteral("Edit…"), "EditMessageButton", "Edit saved message");
    auto *up = button(this, QStringLiteral("Up"), "MessageUpButton", "Move saved message up");
    auto *down =
        button(this, QStringLiteral("Down"), "MessageDownButton", "Move saved message down");
    auto *remove =
        button(this, QStringLiteral("Delete"), "DeleteMessageButton", "Delete saved message");
    auto *import =
        button(this, QStringLiteral("Import…"), "ImportMessagesButton", "Import saved messages");
    auto *exportButton =
        button(this, QStringLiteral("Export…"), "ExportMessagesButton", "Export saved messages");
    connect(send, &QPushButton::clicked, this,
            [this] { drelmon::guarded([this] { sendMessage(messageToSend()); }); });
    connect(rename, &QPushButton::clicked, this, &WorkbenchPanel::renameMessage);
    connect(edit, &QPushButton::clicked, this, &WorkbenchPanel::editSelectedMessage);
    connect(up, &QPushButton::clicked, this, [this] { moveMessage(-1); });
    connect(down, &QPushButton::clicked, this, [this] { moveMessage(1); });
    connect(remove, &QPushButton::clicked, this, &WorkbenchPanel::deleteMessage);
    connect(import, &QPushButton::clicked, this, &WorkbenchPanel::importMessages);
    connect(exportButton, &QPushButton::clicked, this, &WorkbenchPanel::exportMessages);
    auto *layout = static_cast<QVBoxLayout *>(this->layout());
    layout->addWidget(caption);
    layout->addWidget(m_list, 1);
    layout->addLayout(row({send, rename, edit}));
    layout->addLayout(row({up, down, remove}));
    layout->addLayout(row({import, exportButton}));
}

void WorkbenchPanel::buildRepeat()
{
    auto *everyLabel = new QLabel(QStringLiteral("Repeat every (ms)"), this);
    m_every = named(new QSpinBox(this), "RepeatEvery", "Repeat every (ms)");
    m_every->setRange(drelmon::RepeatEveryMinMs, drelmon::RepeatEveryMaxMs);
    everyLabel->setBuddy(m_every);
    auto *countLabel = new QLabel(QStringLiteral("Repeat count"), this);
    m_count = named(new QSpinBox(this), "RepeatCount", "Repeat count");
    m_count->setRange(0, std::numeric_limits<int>::max());
    m_count->setSpecialValueText(QStringLiteral("until stopped"));
    m_count->setToolTip(QStringLiteral("Repeat count: 0 repeats until stopped"));
    countLabel->setBuddy(m_count);
    m_repeatButton = button(this, QStringLiteral("Repeat"), "RepeatButton", "Repeat");
    m_repeatButton->setToolTip(QStringLiteral(
        "Sends the selected saved message, or the input box when none is selected, at the "
        "interval; press again to stop. Ctrl+click or Ctrl+Space unselects a message"));
    connect(m_repeatButton, &QPushButton::clicked, this, &WorkbenchPanel::toggleRepeat);
    connect(m_repeatButton, &QPushButton::clicked, this,
            [this] { m_repeatButton->setAccessibleName(m_repeatButton->text()); });
    auto *layout = static_cast<QVBoxLayout *>(this->layout());
    layout->addLayout(row({everyLabel, m_every}));
    layout->addLayout(row({countLabel, m_count, m_repeatButton}));
}

void WorkbenchPanel::buildReplies()
{
    m_replyAuto = named(new QCheckBox(QStringLiteral("Reply automatically"), this), "ReplyAutoCb",
                        "Reply automatically");
    connect(m_replyAuto, &QCheckBox::toggled, this,
            [this](bool on) { m_workbench->setReplying(on); });
    m_rules = named(new QTableWidget(0, 6, this), "AutoReplies", "Auto replies");
    m_rules->setHorizontalHeaderLabels({QStringLiteral("On"), QStringLiteral("Match"),
                                        QStringLiteral("Pattern"), QStringLiteral("Reply"),
                                        QStringLiteral("Delay"), QStringLiteral("Matches")});
    const QList<QPair<int, const char *>> headerTips = {
        {OnColumn, "On: the rule answers while it is checked"},
        {MatchColumn, "Match: how the pattern is compared with what arrives"},
        {DelayColumn, "Delay: milliseconds between the match and the reply"},
        {CountColumn, "Matches: how often the rule has matched"},
    };
    for (const auto &[column, tip] : headerTips)
        m_rules->horizontalHeaderItem(column)->setToolTip(QString::fromUtf8(tip));
    m_rules->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_rules->setSelectionMode(QAbstractItemView::SingleSelection);
    // Pattern, Reply and Delay are edited in place (F2, a double click or typing); the match kind
    // and the rest in "Edit…".
    m_rules->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed |
                             QAbstractItemView::AnyKeyPressed);
    m_rules->verticalHeader()->hide();
    m_rules->verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 6);
    // The columns fill the table's width and no more (fitRuleColumns).
    m_rules->horizontalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    m_rules->horizontalHeader()->setStretchLastSection(false);
    m_rules->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_rules->viewport()->installEventFilter(this);
    m_rules->setTabKeyNavigation(false);
    connect(m_rules, &QTableWidget::itemChanged, this, &WorkbenchPanel::ruleCellEdited);
    connect(m_rules, &QTableWidget::cellDoubleClicked, this, [this](int, int column) {
        if (column == MatchColumn || column == CountColumn)
            editSelectedRule();
    });
    auto *add =
        button(this, QStringLiteral("Add reply rule"), "AddReplyRuleButton", "Add reply rule");
    auto *edit = button(this, QStringLiteral("Edit…"), "EditReplyRuleButton", "Edit reply rule");
    auto *remove =
        button(this, QStringLiteral("Delete"), "DeleteReplyRuleButton", "Delete reply rule");
    connect(add, &QPushButton::clicked, this, &WorkbenchPanel::addRule);
    connect(edit, &QPushButton::clicked, this, &WorkbenchPanel::editSelectedRule);
    connect(remove, &QPushButton::clicked, this, &WorkbenchPanel::deleteRule);
    auto *layout = static_cast<QVBoxLayout *>(this->layout());
    layout->addWidget(m_replyAuto);
    layout->addWidget(m_rules, 1);
    layout->addLayout(row({add, edit, remove}));
}

void WorkbenchPanel::watchTheWindow()
{
    m_host->watchRoute(this, [this] { routeMayHaveChanged(); });

    // Around the window's own handlers: a connection that ends gives up its id and what waited
    // from it; a failing connection ends a repeat with the system's reason.
    const auto after = [this](TSocketNotifyEvent &event) {
        event = [this, inner = event](QObject *sender, TCustomWinSocket *socket) {
            if (inner)
                inner(sender, socket);
            connectionEnded(socket);
        };
    };
    after(m_host->client().OnDisconnect);
    after(m_host->server().OnClientDisconnect);
    const auto before = [this](TSocketErrorEvent &event) {
        event = [this, inner = event](QObject *sender, TCustomWinSocket *socket, TErrorEvent kind,
                                      int &code) {
            connectionFailed(code);
            if (inner)
                inner(sender, socket, kind, code);
        };
    };
    before(m_host->client().OnError);
    before(m_host->server().OnClientError);
}

bool WorkbenchPanel::eventFilter(QObject *watched, QEvent *event)
{
    if (m_rules && watched == m_rules->viewport() && event->type() == QEvent::Resize)
        fitRuleColumns();
    if (watched == m_list && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent *>(event)->key();
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            drelmon::guarded([this] { sendMessage(messageToSend()); });
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void WorkbenchPanel::setShown(bool shown)
{
    if (shown == !isHidden())
        return;
    QWidget *window = &m_host->window();
    // Showing the panel already makes the window as wide as the layout needs at least; the
    // window's own column keeps the width it had.
    const int before = window->width();
    QWidget *focus = QApplication::focusWidget();
    const bool focusInside = focus && isAncestorOf(focus);
    if (shown && !focusInside)
        m_focusBefore = focus;
    setVisible(shown);
    if (shown) {
        m_list->setFocus(Qt::ShortcutFocusReason);
    } else if (focusInside) {
        // Back where the user was before Ctrl+M, rather than wherever the focus chain ends.
        QWidget *back = m_focusBefore;
        if (!back || !back->isVisible() || !back->isEnabled())
            back = &m_host->inputBox();
        back->setFocus(Qt::ShortcutFocusReason);
    }
    if (window->isMaximized() || window->isFullScreen())
        return;
    QLayout *layout = window->layout();
    const int extra = PanelWidth + (layout ? std::max(layout->spacing(), 0) : 0);
    // The window's least size follows the panel now, not at the next turn of the event loop.
    if (layout)
        layout->activate();
    window->resize(before + (shown ? extra : -extra), window->height());
    if (shown && window->screen())
        window->move(
            drelmon::fitOnScreen(window->frameGeometry(), window->screen()->availableGeometry()));
}

void WorkbenchPanel::streamReceived(TCustomWinSocket *socket, QByteArrayView bytes)
{
    if (!m_workbench->isReplying() || bytes.isEmpty())
        return;
    m_workbench->streamBytes(m_target.streamOf(socket), bytes);
}

void WorkbenchPanel::datagramReceived(const std::string &peer, QByteArrayView bytes)
{
    if (!m_workbench->isReplying())
        return;
    m_workbench->datagram(QString::fromStdString(peer), bytes);
}

void WorkbenchPanel::connectionEnded(TCustomWinSocket *socket)
{
    if (const quint64 id = m_target.forget(socket))
        m_workbench->streamEnded(id);
    routeMayHaveChanged();
}

void WorkbenchPanel::connectionFailed(int code)
{
    if (m_workbench->isRepeating() && m_host->tcpChosen())
        m_workbench->sendFailed(
            QStringLiteral("%1 (%2)")
                .arg(QString::fromLocal8Bit(drelmon::socketErrorText(code).c_str()))
                .arg(code));
}

QString WorkbenchPanel::routeKey() const
{
    if (m_host->tcpChosen()) {
        if (m_host->client().Active())
            return QStringLiteral("client %1").arg(m_host->client().Socket()->generation());
        return m_host->server().Active() ? QStringLiteral("server") : QString();
    }
    return QStringLiteral("udp %1:%2").arg(m_host->address()).arg(m_host->port());
}

void WorkbenchPanel::routeMayHaveChanged()
{
    if (!m_workbench->isRepeating())
        return;
    const QString now = routeKey();
    if (now == m_repeatRoute)
        return;
    if (now.isEmpty())
        m_workbench->connectionEnded();
    else
        m_workbench->routeChanged();
}
