#pragma once

// The saved messages, the reply rules and the repeat settings, kept between runs in one UTF-8
// JSON file:
//
//   {
//     "version": 1,
//     "messages": [
//       { "name": "hello", "mode": "text", "text": "hello", "cr": true, "lf": true },
//       { "name": "ping", "mode": "hex", "hex": "00 01 FF" }
//     ],
//     "replies": [
//       { "match": "starts with", "pattern": "GET", "reply": "text", "text": "OK",
//         "cr": true, "lf": true, "delayMs": 0, "enabled": true },
//       { "match": "hex bytes", "pattern": "01 03", "reply": "hex", "hex": "01 83 02",
//         "delayMs": 5, "enabled": true },
//       { "match": "equals", "pattern": "who", "reply": "message", "message": "hello",
//         "delayMs": 0, "enabled": false }
//     ],
//     "repeat": { "everyMs": 1000, "count": 0 }
//   }
//
// A file is written whole through QSaveFile, so a crash or a full disk leaves the old one. A
// file that cannot be read as this format is never written over: it is moved aside, and its
// path and the reason are reported.
//
// The functions hold no state and run on any thread: the GUI thread reads the file and writes
// exports, the writer's thread (filewriter.h) keeps the file after every change.

#include "replyrule.h"
#include "savedmessage.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

namespace drelmon {

struct WorkbenchData
{
    QList<SavedMessage> messages;
    QList<ReplyRule> rules;
    int repeatEveryMs = 1000;
    int repeatCount = 0;

    bool operator==(const WorkbenchData &other) const;
};

// The bounds of the repeat settings.
constexpr int RepeatEveryMinMs = 1;
constexpr int RepeatEveryMaxMs = 3600000;

QByteArray toJson(const WorkbenchData &data);

// The data in a file's bytes, or the reason they are not such a file.
struct ParsedWorkbench
{
    std::optional<WorkbenchData> data;
    QString error;
};
ParsedWorkbench fromJson(const QByteArray &json);

// $XDG_CONFIG_HOME/drelmon/messages.json, or ~/.config/drelmon/messages.json when that is not
// set to an absolute path.
QString defaultWorkbenchPath();

struct LoadedWorkbench
{
    WorkbenchData data;
    // Shown to the user when not empty: the file was damaged or unreadable.
    QString problem;
    // False when the file is there but could not be moved aside: this run must not write it.
    bool writable = true;
};

// Reads the file at path; a missing file gives empty data. A damaged one is renamed to
// "<path>.damaged" (or "<path>.damaged-2", ...) and the data start empty.
LoadedWorkbench loadWorkbench(const QString &path);

// Writes data to path atomically, making its folder if needed; the error text, or empty.
QString saveWorkbench(const QString &path, const WorkbenchData &data);
// The same for bytes already made.
QString writeFileWhole(const QString &path, const QByteArray &bytes);

// A name not yet in messages: name itself, or "name (2)", "name (3)", ...
QString uniqueMessageName(const QList<SavedMessage> &messages, const QString &name);

} // namespace drelmon
