#pragma once

// A message kept under a name, to be sent again as it was saved: as text, with a carriage return
// and a line feed if chosen, or as the bytes that hex pairs gave. Its bytes are the ones Send
// would have sent from the input box when it was saved, whatever the send controls say later.
//
// A message is a plain value; the functions below are pure: any thread.

#include <QByteArray>
#include <QString>

#include <optional>

namespace drelmon {

struct SavedMessage
{
    enum class Mode { Text, Hex };

    QString name;
    Mode mode = Mode::Text;
    QString text;     // Text: as typed; its line breaks go out as CR LF
    QByteArray bytes; // Hex: the bytes themselves
    bool cr = false;  // Text: end with a carriage return (13)
    bool lf = false;  // Text: then with a line feed (10)

    // The bytes that go out.
    QByteArray payload() const;
    // What "Write to content" shows for it: the text, or the bytes as hex pairs.
    QString echoText() const;

    bool operator==(const SavedMessage &other) const;
    bool operator!=(const SavedMessage &other) const { return !(*this == other); }
};

// Bytes as upper-case hex pairs separated by single spaces ("00 41 FF").
QString hexText(const QByteArray &bytes);

// Hex pairs, spaces allowed between and within them, to bytes; nothing when a character is
// neither a hex digit nor a space, or the digits do not pair up.
std::optional<QByteArray> parseHexText(const QString &text);

// Hex typed in a box, read as Send reads the input box in Hex mode: every two non-space
// characters are one byte, an odd last one is dropped.
QByteArray hexInputBytes(const QString &typed);

// Why text cannot be kept as a text message: a character that code page 1251 lacks, which
// would go out as "?". Empty when it can.
QString unencodableReason(const QString &text);

} // namespace drelmon
