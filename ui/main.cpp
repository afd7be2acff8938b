#include "drelmonappid.h"
#include "mainwindow.h"

#include <QApplication>
#include <QByteArrayList>
#include <QIcon>

#include <cstdio>

namespace {

// Qt's own failure without a display is an abort with a message about reinstalling its
// platform plugin; say what is really missing instead. Only the platforms that draw on a
// desktop (X11, Wayland, or Qt's choice between them when none is named) need one.
bool lacksDisplay(int argc, char **argv)
{
    QByteArray platforms = qgetenv("QT_QPA_PLATFORM");
    for (int i = 1; i + 1 < argc; ++i) {
        if (qstrcmp(argv[i], "-platform") == 0 || qstrcmp(argv[i], "--platform") == 0)
            platforms = argv[i + 1];
    }
    const bool x11 = !qEnvironmentVariableIsEmpty("DISPLAY");
    const bool wayland = !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
    if (platforms.trimmed().isEmpty())
        return !x11 && !wayland;
    // Qt tries a list separated by ";" in order; each may carry options after ":".
    for (const QByteArray &entry : platforms.split(';')) {
        const QByteArray name = entry.split(':').first().trimmed();
        if (name.isEmpty())
            continue;
        if (name.startsWith("xcb")) {
            if (x11)
                return false;
        } else if (name.startsWith("wayland")) {
            if (wayland)
                return false;
        } else {
            return false; // offscreen, minimal, vnc, eglfs, linuxfb: no desktop needed
        }
    }
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    if (lacksDisplay(argc, argv)) {
        std::fputs("drelmon: no graphical session: neither DISPLAY nor WAYLAND_DISPLAY is set.\n"
                   "Drelmon is a desktop program and needs a graphical session; start it from a "
                   "desktop, or over ssh with X forwarding (ssh -X). To try it without a "
                   "display, run it on a virtual one: xvfb-run scripts/run\n",
                   stderr);
        return 1;
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Drelmon"));
    QApplication::setApplicationDisplayName(QStringLiteral("Drelmon"));
    // The desktop matches the window to its menu entry and icon by this name.
    QGuiApplication::setDesktopFileName(QString::fromLatin1(DrelmonAppId));
    QIcon icon;
    for (int size : {16, 32, 64, 256})
        icon.addFile(QStringLiteral(":/icons/drelmon-%1.png").arg(size), QSize(size, size));
    QApplication::setWindowIcon(icon);

    TForm1 form;
    form.show();
    return app.exec();
}
