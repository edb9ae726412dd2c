// Replays the inputs kept in fuzz/regressions: inputs that once broke the decoder, and hostile ones made
// by hand. Each must end with conditions, not a crash.
#include "j2kfuzzinput.h"

#include <QtTest>

class TestJ2kFuzzRegressions : public QObject
{
    Q_OBJECT

private slots:
    void replay_data();
    void replay();
};

void TestJ2kFuzzRegressions::replay_data()
{
    QTest::addColumn<QString>("path");
    const QDir directory(J2K_FUZZ_REGRESSIONS_DIR);
    const QStringList names = directory.entryList(QDir::Files, QDir::Name);
    QVERIFY2(!names.isEmpty(), J2K_FUZZ_REGRESSIONS_DIR);
    for (const QString& name : names)
        QTest::newRow(qPrintable(name)) << directory.filePath(name);
}

void TestJ2kFuzzRegressions::replay()
{
    QFETCH(QString, path);
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray data = file.readAll();
    const int decoded =
        J2kFuzz::decodeInput(reinterpret_cast<const uint8_t*>(data.constData()), size_t(data.size()));
    QVERIFY(decoded >= 0);
}

QTEST_APPLESS_MAIN(TestJ2kFuzzRegressions)
#include "tst_j2kfuzzregressions.moc"
