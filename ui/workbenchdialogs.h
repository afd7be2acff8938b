#pragma once

// The dialogs of the work bench panel: the name of a message to save, a saved message to edit
// and a reply rule to edit. Each goes through a seam that tests replace, so that nothing modal
// ever blocks them (as the message boxes of dialogs.h).
//
// GUI thread only; each dialog is modal and returns what the user chose.

#include "replyrule.h"
#include "savedmessage.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

class QWidget;

namespace drelmon {

// Asks for a message name (the field "Message name"); nothing when the user cancelled.
using NamePrompt = std::function<std::optional<QString>(QWidget *parent, const QString &title,
                                                        const QString &initial)>;
using MessageEditor =
    std::function<std::optional<SavedMessage>(QWidget *parent, const SavedMessage &message)>;
// messageNames: the saved messages a rule can reply with.
using RuleEditor = std::function<std::optional<ReplyRule>(QWidget *parent, const ReplyRule &rule,
                                                          const QStringList &messageNames)>;

// Each replaces its dialog (an empty function restores it) and returns the previous one.
NamePrompt setNamePrompt(NamePrompt prompt);
MessageEditor setMessageEditor(MessageEditor editor);
RuleEditor setRuleEditor(RuleEditor editor);

std::optional<QString> askMessageName(QWidget *parent, const QString &title,
                                      const QString &initial);
std::optional<SavedMessage> editMessage(QWidget *parent, const SavedMessage &message);
std::optional<ReplyRule> editRule(QWidget *parent, const ReplyRule &rule,
                                  const QStringList &messageNames);

} // namespace drelmon
