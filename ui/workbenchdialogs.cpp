#include "workbenchdialogs.h"

#include "namedwidget.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QSpinBox>
#include <QStackedWidget>

#include <limits>

namespace drelmon {

namespace {

NamePrompt &namePrompt()
{
    static NamePrompt prompt;
    return prompt;
}

MessageEditor &messageEditor()
{
    static MessageEditor editor;
    return editor;
}

RuleEditor &ruleEditor()
{
    static RuleEditor editor;
    return editor;
}

QDialogButtonBox *okCancel(QDialog *dialog)
{
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, dialog);
    QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    return buttons;
}

// The message box's text of a message: hex pairs for hex, the text as typed otherwise.
QString shownText(SavedMessage::Mode mode, const QString &text, const QByteArray &bytes)
{
    return mode == SavedMessage::Mode::Hex ? hexText(bytes) : text;
}

std::optional<SavedMessage> messageDialog(QWidget *parent, const SavedMessage &message)
{
    QDialog dialog(parent);
    dialog.setObjectName(QStringLiteral("EditMessageDialog"));
    dialog.setWindowTitle(QStringLiteral("Edit message"));
    auto *form = new QFormLayout(&dialog);
    auto *name = named(new QLineEdit(message.name, &dialog), "MessageName", "Message name");
    auto *text = named(new QPlainTextEdit(&dialog), "MessageText", "Message");
    text->setPlainText(shownText(message.mode, message.text, message.bytes));
    text->setTabChangesFocus(true);
    auto *asText =
        named(new QRadioButton(QStringLiteral("Text"), &dialog), "MessageAsText", "Send as text");
    auto *asHex =
        named(new QRadioButton(QStringLiteral("Hex"), &dialog), "MessageAsHex", "Send as hex");
    (message.mode == SavedMessage::Mode::Hex ? asHex : asText)->setChecked(true);
    auto *cr = named(new QCheckBox(QStringLiteral("#13"), &dialog), "MessageCr",
                     "End message with carriage return (#13)");
    auto *lf = named(new QCheckBox(QStringLiteral("#10"), &dialog), "MessageLf",
                     "End message with line feed (#10)");
    cr->setChecked(message.cr);
    lf->setChecked(message.lf);
    const auto follow = [cr, lf, asText] {
        cr->setEnabled(asText->isChecked());
        lf->setEnabled(asText->isChecked());
    };
    follow();
    QObject::connect(asText, &QRadioButton::toggled, &dialog, follow);
    auto *modes = new QHBoxLayout;
    for (QWidget *w : {static_cast<QWidget *>(asText), static_cast<QWidget *>(asHex),
                       static_cast<QWidget *>(cr), static_cast<QWidget *>(lf)})
        modes->addWidget(w);
    modes->addStretch(1);
    form->addRow(QStringLiteral("Message name"), name);
    form->addRow(QStringLiteral("Message"), text);
    form->addRow(QStringLiteral("Send as"), modes);
    form->addRow(okCancel(&dialog));
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    SavedMessage edited;
    edited.name = name->text();
    if (asHex->isChecked()) {
        edited.mode = SavedMessage::Mode::Hex;
        edited.bytes = hexInputBytes(text->toPlainText());
    } else {
        edited.text = text->toPlainText();
        edited.cr = cr->isChecked();
        edited.lf = lf->isChecked();
    }
    return edited;
}

std::optional<ReplyRule> ruleDialog(QWidget *parent, const ReplyRule &rule,
                                    const QStringList &messageNames)
{
    QDialog dialog(parent);
    dialog.setObjectName(QStringLiteral("EditRuleDialog"));
    dialog.setWindowTitle(QStringLiteral("Reply rule"));
    auto *form = new QFormLayout(&dialog);
    auto *match = named(new QComboBox(&dialog), "RuleMatch", "Match");
    for (auto kind :
         {ReplyRule::Match::Contains, ReplyRule::Match::Equals, ReplyRule::Match::StartsWith,
          ReplyRule::Match::RegularExpression, ReplyRule::Match::HexBytes})
        match->addItem(matchName(kind), int(kind));
    match->setCurrentIndex(match->findData(int(rule.match)));
    auto *pattern = named(new QLineEdit(rule.pattern, &dialog), "RulePattern", "Pattern");
    auto *replyKind = named(new QComboBox(&dialog), "RuleReplyKind", "Reply as");
    replyKind->addItem(QStringLiteral("text"), int(ReplyRule::Reply::Text));
    replyKind->addItem(QStringLiteral("hex"), int(ReplyRule::Reply::Hex));
    replyKind->addItem(QStringLiteral("saved message"), int(ReplyRule::Reply::Message));
    replyKind->setCurrentIndex(replyKind->findData(int(rule.reply)));
    auto *reply = named(new QLineEdit(&dialog), "RuleReply", "Reply");
    reply->setText(rule.reply == ReplyRule::Reply::Hex    ? hexText(rule.replyBytes)
                   : rule.reply == ReplyRule::Reply::Text ? rule.replyText
                                                          : QString());
    auto *message = named(new QComboBox(&dialog), "RuleMessage", "Saved message");
    message->addItems(messageNames);
    if (rule.reply == ReplyRule::Reply::Message)
        message->setCurrentText(rule.replyText);
    auto *cr = named(new QCheckBox(QStringLiteral("#13"), &dialog), "RuleCr",
                     "End reply with carriage return (#13)");
    auto *lf = named(new QCheckBox(QStringLiteral("#10"), &dialog), "RuleLf",
                     "End reply with line feed (#10)");
    cr->setChecked(rule.cr);
    lf->setChecked(rule.lf);
    auto *delay = named(new QSpinBox(&dialog), "RuleDelay", "Delay (ms)");
    delay->setRange(0, 3600000);
    delay->setValue(rule.delayMs);
    auto *enabled =
        named(new QCheckBox(QStringLiteral("Enabled"), &dialog), "RuleEnabled", "Enabled");
    enabled->setChecked(rule.enabled);
    const auto follow = [=] {
        const auto kind = ReplyRule::Reply(replyKind->currentData().toInt());
        reply->setVisible(kind != ReplyRule::Reply::Message);
        message->setVisible(kind == ReplyRule::Reply::Message);
        cr->setEnabled(kind == ReplyRule::Reply::Text);
        lf->setEnabled(kind == ReplyRule::Reply::Text);
    };
    follow();
    QObject::connect(replyKind, &QComboBox::currentIndexChanged, &dialog, follow);
    auto *replyRow = new QHBoxLayout;
    replyRow->addWidget(reply, 1);
    replyRow->addWidget(message, 1);
    replyRow->addWidget(cr);
    replyRow->addWidget(lf);
    form->addRow(QStringLiteral("Match"), match);
    form->addRow(QStringLiteral("Pattern"), pattern);
    form->addRow(QStringLiteral("Reply as"), replyKind);
    form->addRow(QStringLiteral("Reply"), replyRow);
    form->addRow(QStringLiteral("Delay (ms)"), delay);
    form->addRow(enabled);
    form->addRow(okCancel(&dialog));
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    ReplyRule edited;
    edited.match = ReplyRule::Match(match->currentData().toInt());
    edited.pattern = pattern->text();
    edited.reply = ReplyRule::Reply(replyKind->currentData().toInt());
    if (edited.reply == ReplyRule::Reply::Hex)
        edited.replyBytes = hexInputBytes(reply->text());
    else if (edited.reply == ReplyRule::Reply::Message)
        edited.replyText = message->currentText();
    else
        edited.replyText = reply->text();
    edited.cr = cr->isChecked();
    edited.lf = lf->isChecked();
    edited.delayMs = delay->value();
    edited.enabled = enabled->isChecked();
    return edited;
}

} // namespace

NamePrompt setNamePrompt(NamePrompt prompt)
{
    return std::exchange(namePrompt(), std::move(prompt));
}

MessageEditor setMessageEditor(MessageEditor editor)
{
    return std::exchange(messageEditor(), std::move(editor));
}

RuleEditor setRuleEditor(RuleEditor editor)
{
    return std::exchange(ruleEditor(), std::move(editor));
}

std::optional<QString> askMessageName(QWidget *parent, const QString &title, const QString &initial)
{
    if (namePrompt())
        return namePrompt()(parent, title, initial);
    bool ok = false;
    const QString name = QInputDialog::getText(parent, title, QStringLiteral("Message name"),
                                               QLineEdit::Normal, initial, &ok);
    if (!ok)
        return std::nullopt;
    return name;
}

std::optional<SavedMessage> editMessage(QWidget *parent, const SavedMessage &message)
{
    if (messageEditor())
        return messageEditor()(parent, message);
    return messageDialog(parent, message);
}

std::optional<ReplyRule> editRule(QWidget *parent, const ReplyRule &rule,
                                  const QStringList &messageNames)
{
    if (ruleEditor())
        return ruleEditor()(parent, rule, messageNames);
    return ruleDialog(parent, rule, messageNames);
}

} // namespace drelmon
