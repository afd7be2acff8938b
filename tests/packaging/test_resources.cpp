#include <QFile>
#include <QImage>
#include <QString>
#include <QTest>

// The window icon comes from resources compiled into a static library; these checks fail
// if the linker drops them or a size goes missing.
class TestResources : public QObject
{
    Q_OBJECT

private slots:
    void windowIconIsCompiledIn_data();
    void windowIconIsCompiledIn();
};

void TestResources::windowIconIsCompiledIn_data()
{
    QTest::addColumn<int>("size");
    QTest::newRow("the 16 px icon serves title bars") << 16;
    QTest::newRow("the 32 px icon serves task bars") << 32;
    QTest::newRow("the 64 px icon serves switchers") << 64;
    QTest::newRow("the 256 px icon serves large views") << 256;
}

void TestResources::windowIconIsCompiledIn()
{
    QFETCH(int, size);
    const QString path = QStringLiteral(":/icons/drelmon-%1.png").arg(size);
    QVERIFY2(QFile::exists(path), qPrintable(path + " is not in the compiled-in resources"));
    const QImage image(path);
    QVERIFY2(!image.isNull(), qPrintable(path + " does not decode as an image"));
    QCOMPARE(image.size(), QSize(size, size));
    QVERIFY2(image.hasAlphaChannel(), "the icon's rounded corners need transparency");
}

QTEST_GUILESS_MAIN(TestResources)
#include "test_resources.moc"
