#pragma once

// The program's byte strings are code page 1251; these convert them at the screen.

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <string>
#include <string_view>

namespace drelmon {

// Every byte to its code page 1251 character (a byte the code page leaves undefined, 0x98,
// shows as U+FFFD).
QString toScreen(QByteArrayView bytes);

// Screen text to bytes; a character outside code page 1251 becomes "?".
QByteArray fromScreen(const QString &text);

// Position of the first character of text that code page 1251 has no byte for (a surrogate
// pair counts as one character, at its first half), or -1 when every character has one.
qsizetype firstUnencodable(const QString &text);

// Text typed in a multi-line box to bytes: its line breaks become CR LF.
QByteArray fromTypedText(const QString &text);

// The same conversions for the byte strings of the layers below the window.
std::string toByteString(const QString &text);
QString fromByteString(std::string_view bytes);

} // namespace drelmon
