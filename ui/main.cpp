#include "drelmonappid.h"
#include "mainwindow.h"

#include <QApplication>
#include <QIcon>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Drelmon"));
    QApplication::setApplicationDisplayName(QStringLiteral("Drelmon"));
    // The desktop matches the window to its menu entry and icon by this name.
    QGuiApplication::setDesktopFileName(QString::fromLatin1(kDrelmonAppId));
    QIcon icon;
    for (int size : {16, 32, 64, 256})
        icon.addFile(QStringLiteral(":/icons/drelmon-%1.png").arg(size), QSize(size, size));
    QApplication::setWindowIcon(icon);

    TForm1 form;
    form.show();
    return app.exec();
}
