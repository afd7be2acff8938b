#include "mainwindow.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Drelmon"));
    QApplication::setApplicationDisplayName(QStringLiteral("Drelmon"));
    TForm1 form;
    form.show();
    return app.exec();
}
