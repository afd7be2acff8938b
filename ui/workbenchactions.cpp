#include "workbenchpanel.h"

#include "dialogs.h"
#include "filedialog.h"
#include "workbenchdialogs.h"

#include <QCheckBox>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QTableWidget>
#include <QTimer>

#include <algorithm>

// What the work bench panel's lists and buttons do.

using drelmon::ReplyRule;
using drelmon::SavedMessage;

namespace {

QString replyShown(const ReplyRule &rule)
{
    switch (rule.reply) {
    case ReplyRule::Reply::Hex:
        return drelmon::hexText(rule.replyBytes);
    case ReplyRule::Reply::Message:
        return QStringLiteral("message \"%1\"").arg(rule.replyText);
    case ReplyRule::Reply::Text:
        break;
    }
    return rule.replyText + (rule.cr ? QStringLiteral("#13") : QString()) +
           (rule.lf ? QStringLiteral("#10") : QString());
}

// The rule with the reply that a Reply cell shows: hex pairs, a saved message's name (with or
// without the quotes and "message" the cell shows), or text with "#13" and "#10" at its end for
// the line ends.
ReplyRule withReplyText(ReplyRule rule, QString text)
{
    switch (rule.reply) {
    case ReplyRule::Reply::Hex:
        rule.replyBytes = drelmon::hexInputBytes(text);
        break;
    case ReplyRule::Reply::Message:
        if (text.startsWith(QLatin1String("message \"")) && text.endsWith(QLatin1Char('"')))
            text = text.mid(9, text.size() - 10);
        rule.replyText = text;
        break;
    case ReplyRule::Reply::Text:
        rule.lf = text.endsWith(QLatin1String("#10"));
        if (rule.lf)
            text.chop(3);
        rule.cr = text.endsWith(QLatin1String("#13"));
        if (rule.cr)
            text.chop(3);
        rule.replyText = text;
        break;
    }
    return rule;
}

// The first line of text, short enough for a name.
QString messageNameFrom(const QString &text)
{
    QString first = text.section(QLatin1Char('\n'), 0, 0).trimmed();
    if (first.size() > 32)
        first = first.left(32) + QStringLiteral("…");
    return first;
}

// Runs a dialog until what the user gave is taken, or the user cancels: a refusal is shown and
// the dialog comes back with what was given.
template <class T, class Ask, class Take> void untilTaken(T value, Ask ask, Take take)
{
    for (;;) {
        const std::optional<T> given = ask(value);
        if (!given)
            return;
        const QString problem = take(*given);
        if (problem.isEmpty())
            return;
        drelmon::showMessage(problem);
        value = *given;
    }
}

} // namespace

void WorkbenchPanel::showMessages()
{
    const int current = m_list->currentRow();
    m_list->clear();
    const auto &messages = m_workbench->messages();
    for (int i = 0; i < messages.size(); ++i) {
        const SavedMessage &m = messages[i];
        auto *item = new QListWidgetItem(
            i < 9 ? QStringLiteral("%1  %2").arg(i + 1).arg(m.name) : m.name, m_list);
        item->setToolTip((m.mode == SavedMessage::Mode::Hex ? QStringLiteral("hex: ")
                                                            : QStringLiteral("text: ")) +
                         m.echoText().left(200));
    }
    if (current >= 0 && current < m_list->count())
        m_list->setCurrentRow(current);
}

void WorkbenchPanel::showRules()
{
    const QSignalBlocker quiet(m_rules);
    const auto &rules = m_workbench->rules();
    m_rules->setRowCount(int(rules.size()));
    const auto fixed = [](const QString &text) {
        auto *item = new QTableWidgetItem(text);
        item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
        return item;
    };
    for (int i = 0; i < rules.size(); ++i) {
        const ReplyRule &r = rules[i];
        auto *on = new QTableWidgetItem;
        on->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
        on->setCheckState(r.enabled ? Qt::Checked : Qt::Unchecked);
        m_rules->setItem(i, OnColumn, on);
        m_rules->setItem(i, MatchColumn, fixed(drelmon::matchName(r.match)));
        const auto whole = [](const QString &text) {
            auto *item = new QTableWidgetItem(text);
            item->setToolTip(text);
            return item;
        };
        m_rules->setItem(i, PatternColumn, whole(r.pattern));
        m_rules->setItem(i, ReplyColumn, whole(replyShown(r)));
        m_rules->setItem(i, DelayColumn, new QTableWidgetItem(QString::number(r.delayMs)));
        m_rules->setItem(i, CountColumn, fixed(QString()));
    }
    showMatchCounts();
}

void WorkbenchPanel::fitRuleColumns()
{
    int left = m_rules->viewport()->width();
    for (int column : {OnColumn, MatchColumn, DelayColumn, CountColumn}) {
        m_rules->resizeColumnToContents(column);
        left -= m_rules->columnWidth(column);
    }
    left = std::max(left, 0);
    const auto wanted = [this](int column) {
        m_rules->resizeColumnToContents(column);
        return m_rules->columnWidth(column);
    };
    const int pattern = wanted(PatternColumn);
    const int reply = wanted(ReplyColumn);
    int patternWidth = left / 2;
    if (pattern + reply <= left || pattern <= left / 2)
        patternWidth = pattern; // the reply takes the rest
    else if (reply <= left - left / 2)
        patternWidth = left - reply;
    m_rules->setColumnWidth(PatternColumn, patternWidth);
    m_rules->setColumnWidth(ReplyColumn, left - patternWidth);
}

void WorkbenchPanel::showMatchCounts()
{
    for (int i = 0; i < m_rules->rowCount(); ++i)
        if (QTableWidgetItem *item = m_rules->item(i, CountColumn))
            item->setText(QString::number(m_workbench->matchCount(i)));
    fitRuleColumns();
}

int WorkbenchPanel::selectedMessage() const
{
    const QList<QListWidgetItem *> items = m_list->selectedItems();
    return items.isEmpty() ? -1 : m_list->row(items.first());
}

int WorkbenchPanel::messageToSend()
{
    const int selected = selectedMessage();
    if (selected >= 0)
        return selected;
    QListWidgetItem *current = m_list->currentItem();
    if (!current)
        return -1;
    current->setSelected(true);
    return m_list->row(current);
}

int WorkbenchPanel::selectedRule() const
{
    const QList<QTableWidgetItem *> items = m_rules->selectedItems();
    return items.isEmpty() ? -1 : items.first()->row();
}

void WorkbenchPanel::saveInputMessage()
{
    const QString text = m_host->inputText();
    SavedMessage message;
    if (m_host->inputIsHex()) {
        message.mode = SavedMessage::Mode::Hex;
        message.bytes = drelmon::hexInputBytes(text);
        if (message.bytes.isEmpty()) {
            drelmon::showMessage(
                QStringLiteral("The input box holds no complete hex pair: nothing to save"));
            return;
        }
    } else {
        if (text.isEmpty()) {
            drelmon::showMessage(QStringLiteral("The input box is empty: nothing to save"));
            return;
        }
        const QString why = drelmon::unencodableReason(text);
        if (!why.isEmpty()) {
            drelmon::showMessage(why);
            return;
        }
        message.text = text;
        message.cr = m_host->endsWithCr();
        message.lf = m_host->endsWithLf();
    }
    untilTaken(
        messageNameFrom(message.mode == SavedMessage::Mode::Hex ? message.echoText() : text),
        [this](const QString &name) {
            return drelmon::askMessageName(&m_host->window(), QStringLiteral("Save message"), name);
        },
        [this, &message](const QString &name) {
            message.name = name;
            return m_workbench->addMessage(message);
        });
}

void WorkbenchPanel::sendMessage(int i)
{
    // A failure is shown as Send shows one.
    m_workbench->sendMessage(i, [](const QString &error) {
        if (!error.isEmpty())
            drelmon::showError(error);
    });
}

void WorkbenchPanel::renameMessage()
{
    const int i = selectedMessage();
    if (i < 0)
        return;
    untilTaken(
        m_workbench->messages()[i].name,
        [this](const QString &name) {
            return drelmon::askMessageName(&m_host->window(), QStringLiteral("Rename message"),
                                           name);
        },
        [this, i](const QString &name) {
            SavedMessage renamed = m_workbench->messages()[i];
            renamed.name = name;
            return m_workbench->replaceMessage(i, renamed);
        });
}

void WorkbenchPanel::editSelectedMessage()
{
    const int i = selectedMessage();
    if (i < 0)
        return;
    untilTaken(
        m_workbench->messages()[i],
        [this](const SavedMessage &m) { return drelmon::editMessage(&m_host->window(), m); },
        [this, i](const SavedMessage &m) { return m_workbench->replaceMessage(i, m); });
}

void WorkbenchPanel::moveMessage(int by)
{
    const int i = selectedMessage();
    const int to = i + by;
    if (i < 0 || to < 0 || to >= m_list->count())
        return;
    m_workbench->moveMessage(i, to);
    m_list->setCurrentRow(to);
}

void WorkbenchPanel::deleteMessage()
{
    const int i = selectedMessage();
    if (i >= 0)
        m_workbench->removeMessage(i);
}

void WorkbenchPanel::importMessages()
{
    const QString file = drelmon::chooseFileToOpen(QStringLiteral("Import messages"));
    if (file.isEmpty())
        return;
    QString error;
    const QString summary = m_workbench->importFrom(file, &error);
    if (!error.isEmpty())
        drelmon::showMessage(error);
    else
        m_target.log(summary);
}

void WorkbenchPanel::exportMessages()
{
    const QString file = drelmon::askSaveFileName(
        &m_host->window(), QStringLiteral("Export messages"), QStringLiteral("messages.json"));
    if (file.isEmpty())
        return;
    const QString error = m_workbench->exportTo(file);
    if (!error.isEmpty())
        drelmon::showMessage(error);
    else
        m_target.log(QStringLiteral("Exported %1 messages and %2 reply rules to %3")
                         .arg(m_workbench->messages().size())
                         .arg(m_workbench->rules().size())
                         .arg(file));
}

QStringList WorkbenchPanel::messageNames() const
{
    QStringList names;
    for (const SavedMessage &m : m_workbench->messages())
        names << m.name;
    return names;
}

void WorkbenchPanel::addRule()
{
    // A rule not filled in yet matches nothing; its Pattern cell is ready for typing.
    m_workbench->addRule(ReplyRule());
    m_rules->setCurrentCell(m_rules->rowCount() - 1, PatternColumn);
    m_rules->setFocus();
}

void WorkbenchPanel::ruleCellEdited(QTableWidgetItem *item)
{
    const int i = item->row();
    if (i < 0 || i >= m_workbench->rules().size())
        return;
    if (item->column() == OnColumn) {
        m_workbench->setRuleEnabled(i, item->checkState() == Qt::Checked);
        return;
    }
    ReplyRule rule = m_workbench->rules()[i];
    const QString text = item->text();
    switch (item->column()) {
    case PatternColumn:
        rule.pattern = text;
        break;
    case ReplyColumn:
        rule = withReplyText(rule, text);
        break;
    case DelayColumn: {
        bool ok = false;
        rule.delayMs = text.trimmed().toInt(&ok);
        if (!ok)
            rule.delayMs = -1;
        break;
    }
    default:
        return;
    }
    QString problem;
    {
        const drelmon::ReentryLocker taking(m_takingEdit);
        problem = m_workbench->replaceRule(i, rule);
    }
    if (!problem.isEmpty()) {
        // The cell goes back to the rule as it is kept.
        QTimer::singleShot(0, this, &WorkbenchPanel::showRules);
        drelmon::showMessage(problem);
    }
}

void WorkbenchPanel::editSelectedRule()
{
    const int i = selectedRule();
    if (i < 0)
        return;
    untilTaken(
        m_workbench->rules()[i],
        [this](const ReplyRule &r) {
            return drelmon::editRule(&m_host->window(), r, messageNames());
        },
        [this, i](const ReplyRule &r) { return m_workbench->replaceRule(i, r); });
}

void WorkbenchPanel::deleteRule()
{
    const int i = selectedRule();
    if (i >= 0)
        m_workbench->removeRule(i);
}

void WorkbenchPanel::toggleRepeat()
{
    if (m_workbench->isRepeating()) {
        m_workbench->stopRepeat();
        return;
    }
    // Over TCP with no connection and no server, every send would go nowhere, and the repeat
    // would end saying how many it "sent".
    if (routeKey().isEmpty()) {
        drelmon::showMessage(
            QStringLiteral("Not connected: check Active before a repeat over TCP"));
        return;
    }
    const int i = selectedMessage();
    SavedMessage message;
    QString label;
    if (i >= 0) {
        message = m_workbench->messages()[i];
        label = QStringLiteral("\"%1\"").arg(message.name);
    } else {
        const QString text = m_host->inputText();
        label = QStringLiteral("the input box");
        if (m_host->inputIsHex()) {
            message.mode = SavedMessage::Mode::Hex;
            message.bytes = drelmon::hexInputBytes(text);
        } else {
            message.text = text;
            message.cr = m_host->endsWithCr();
            message.lf = m_host->endsWithLf();
        }
    }
    const QString problem =
        m_workbench->startRepeat(message, label, m_every->value(), m_count->value());
    if (!problem.isEmpty())
        drelmon::showMessage(problem);
}
