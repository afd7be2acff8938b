#pragma once

// The application's default error dialog and the plain message box, through one seam that
// tests replace so that nothing modal ever blocks them; and the guards through which the event
// loop enters code that may raise, so that no exception crosses Qt.

#include <QString>

#include <exception>
#include <functional>
#include <utility>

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

// The default error dialog, opened from the event loop once the event being handled has
// returned: for what a socket event reports, so that no modal box runs an event loop inside
// the event and every event of it (a disconnect after an error) comes first, as it would if
// the exception had left the event.
void showErrorLater(const QString &message);

// Message text of an exception (std::exception::what() is UTF-8).
QString messageOf(const std::exception &e);

// Runs f; an exception escaping it is handed to show as its message.
template <class F> void runGuarded(F &&f, void (*show)(const QString &)) noexcept
{
    try {
        std::forward<F>(f)();
    } catch (const std::exception &e) {
        show(messageOf(e));
    } catch (...) {
        show(QStringLiteral("Unknown error"));
    }
}

// Runs f; an exception escaping it goes to the default error dialog. Every entry from the
// event loop into code that may raise goes through this, so that no exception crosses Qt.
template <class F> void guarded(F &&f) noexcept
{
    runGuarded(std::forward<F>(f), &showError);
}

// The same for a handler of a socket event: the dialog opens after the event (showErrorLater).
template <class F> void guardedEvent(F &&f) noexcept
{
    runGuarded(std::forward<F>(f), &showErrorLater);
}

} // namespace drelmon
