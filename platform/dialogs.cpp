#include "dialogs.h"

#include <QApplication>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMessageBox>

namespace drelmon {

namespace {

DialogSink &currentSink()
{
    // Created on first use, so it is ready whenever a caller first needs it.
    static DialogSink sink;
    return sink;
}

QString applicationTitle()
{
    const QString display = QGuiApplication::applicationDisplayName();
    return display.isEmpty() ? QCoreApplication::applicationName() : display;
}

void show(DialogKind kind, const QString &text)
{
    const QString title = applicationTitle();
    if (const DialogSink &sink = currentSink()) {
        sink(kind, title, text);
        return;
    }
    // Without a widget application there is nowhere to show a box; keep the text visible.
    if (!qobject_cast<QApplication *>(QCoreApplication::instance())) {
        qWarning("%s: %s", qPrintable(title), qPrintable(text));
        return;
    }
    QMessageBox box(kind == DialogKind::Error ? QMessageBox::Critical : QMessageBox::NoIcon, title,
                    text, QMessageBox::Ok);
    // Blocks until the user closes the box.
    box.exec();
}

} // namespace

// Returns the previous sink so a caller can restore it; an empty sink brings back the boxes.
DialogSink setDialogSink(DialogSink sink)
{
    DialogSink previous = std::move(currentSink());
    currentSink() = std::move(sink);
    return previous;
}

void showError(const QString &message)
{
    QString text = message;
    // Compares character codes: "Failed" gains a period, while endings at or below it, such as "."
    // and "!", stay.
    if (!text.isEmpty() && text.back().unicode() > u'.')
        text += QLatin1Char('.');
    show(DialogKind::Error, text);
}

void showErrorLater(const QString &message)
{
    QCoreApplication *app = QCoreApplication::instance();
    if (!app) {
        showError(message);
        return;
    }
    QMetaObject::invokeMethod(
        app, [message] { showError(message); }, Qt::QueuedConnection);
}

void showMessage(const QString &text)
{
    show(DialogKind::Message, text);
}

QString messageOf(const std::exception &e)
{
    return QString::fromUtf8(e.what());
}

} // namespace drelmon
