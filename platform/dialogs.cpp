#include "dialogs.h"

#include <QApplication>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMessageBox>

namespace dialogs {

namespace {

Sink &currentSink()
{
    static Sink sink;
    return sink;
}

QString applicationTitle()
{
    const QString display = QGuiApplication::applicationDisplayName();
    return display.isEmpty() ? QCoreApplication::applicationName() : display;
}

void show(Kind kind, const QString &text)
{
    const QString title = applicationTitle();
    if (const Sink &sink = currentSink()) {
        sink(kind, title, text);
        return;
    }
    // Without a widget application there is nowhere to show a box; keep the text visible.
    if (!qobject_cast<QApplication *>(QCoreApplication::instance())) {
        qWarning("%s: %s", qPrintable(title), qPrintable(text));
        return;
    }
    QMessageBox box(kind == Kind::Error ? QMessageBox::Critical : QMessageBox::NoIcon, title,
                    text, QMessageBox::Ok);
    box.exec();
}

} // namespace

Sink setSink(Sink sink)
{
    Sink previous = std::move(currentSink());
    currentSink() = std::move(sink);
    return previous;
}

void showError(const QString &message)
{
    QString text = message;
    if (!text.isEmpty() && text.back().unicode() > u'.')
        text += QLatin1Char('.');
    show(Kind::Error, text);
}

void showMessage(const QString &text)
{
    show(Kind::Message, text);
}

QString messageOf(const std::exception &e)
{
    return QString::fromUtf8(e.what());
}

} // namespace dialogs
