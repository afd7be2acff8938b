#pragma once

#include <QString>

#include <exception>
#include <functional>
#include <utility>

// The application's default error dialog and the plain message box, through one seam that
// tests replace so that nothing modal ever blocks them.

namespace drelmon {

enum class DialogKind { Error, Message };

// What would be shown: kind, title (the application title) and text.
using DialogSink = std::function<void(DialogKind kind, const QString &title, const QString &text)>;

// Replaces the modal boxes (an empty sink restores them). Returns the previous sink.
DialogSink setDialogSink(DialogSink sink);

// The default error dialog: the message, with "." appended when its last character sorts
// after "." (so "ends with a letter" gets one and "ends with ')'" does not).
void showError(const QString &message);

// The plain message box: the text in a modal box with an OK button and no icon.
void showMessage(const QString &text);

// Message text of an exception (std::exception::what() is UTF-8).
QString messageOf(const std::exception &e);

// Runs f; an exception escaping it goes to the default error dialog. Every entry from the
// event loop into code that may raise goes through this, so that no exception crosses Qt.
template <class F> void guarded(F &&f) noexcept
{
    try {
        std::forward<F>(f)();
    } catch (const std::exception &e) {
        showError(messageOf(e));
    } catch (...) {
        showError(QStringLiteral("Unknown error"));
    }
}

} // namespace drelmon
