// The inputs that the fuzz targets found (regressions/TARGET/*), and inputs made here that once broke the
// readers, replayed through their targets: each must end without a crash, a hang or a sanitizer's report.

#include "DataSetBytes.h"
#include "FuzzTargets.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <QDir>
#include <QFile>
#include <QtTest>

#ifndef FUZZ_REGRESSIONS_DIR
#error "FUZZ_REGRESSIONS_DIR must name the folder of the fuzz targets' findings"
#endif

class FuzzRegressionsTest : public QObject
{
    Q_OBJECT

private slots:
    void replay_data();
    void replay();
};

void FuzzRegressionsTest::replay_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<QByteArray>("input");

    const QDir regressions(FUZZ_REGRESSIONS_DIR);
    for (const FuzzTargets::Target& target : FuzzTargets::targets()) {
        const QDir folder(regressions.filePath(target.name));
        for (const QString& name : folder.entryList(QDir::Files, QDir::Name)) {
            QFile file(folder.filePath(name));
            QVERIFY(file.open(QIODevice::ReadOnly));
            QTest::newRow(qPrintable(QString("%1/%2").arg(target.name, name)))
                << QString(target.name) << file.readAll();
        }
    }

    // Made in code: nesting that overflowed the stack of the toolkit's reader, in a file and as received.
    using namespace DataSetBytes;
    const std::string named = namedInstance(UID_SecondaryCaptureImageStorage, "1.2.826.0.1.5550199.7.1");
    const std::string deep = metaHeader(UID_SecondaryCaptureImageStorage, "1.2.826.0.1.5550199.7.1",
                                        UID_LittleEndianExplicitTransferSyntax) +
                             named + nested(10000);
    const QByteArray deepFile(deep.data(), int(deep.size()));
    QTest::newRow("fileload/nested 10,000 levels") << "fileload" << deepFile;
    QTest::newRow("scan/nested 10,000 levels") << "scan" << deepFile;
    const std::string received = '\0' + named + nested(10000);
    QTest::newRow("receive/nested 10,000 levels")
        << "receive" << QByteArray(received.data(), int(received.size()));
}

void FuzzRegressionsTest::replay()
{
    QFETCH(QString, target);
    QFETCH(QByteArray, input);
    for (const FuzzTargets::Target& known : FuzzTargets::targets()) {
        if (target == known.name) {
            known.entry(reinterpret_cast<const std::uint8_t*>(input.constData()), std::size_t(input.size()));
            return;
        }
    }
    QFAIL(qPrintable("no fuzz target " + target));
}

QTEST_GUILESS_MAIN(FuzzRegressionsTest)
#include "tst_fuzzregressions.moc"
