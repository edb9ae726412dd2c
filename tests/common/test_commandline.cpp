#include "config/BuildInfo.h"

#include <QProcess>
#include <QtTest>

// The program's own options, asked of the real executable with no display at all: the platform is one that
// needs a display, so any window the program tried to open would end it with an error instead of an answer.
class CommandLineTest : public QObject
{
    Q_OBJECT

private slots:
    void answersWithoutADisplay_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("exact");           // the whole output, when given
        QTest::addColumn<QStringList>("mustContain"); // otherwise, texts in it
        const QString version = QString("Orvane %1\n").arg(Quillon::BuildInfo::version);
        const QStringList help{QString("Usage: %1 [options]").arg(ORVANE_EXECUTABLE), "DICOM tools",
                               "--version", "--help"};
        QTest::newRow("--version") << QStringList{"--version"} << version << QStringList();
        QTest::newRow("-v") << QStringList{"-v"} << version << QStringList();
        QTest::newRow("Qt's options around it")
            << QStringList{"-style", "fusion", "--version", "-reverse"} << version << QStringList();
        QTest::newRow("--help") << QStringList{"--help"} << QString() << help;
        QTest::newRow("-h") << QStringList{"-h"} << QString() << help;
        QTest::newRow("help after a Qt option")
            << QStringList{"-platform", "offscreen", "--help"} << QString() << help;
        // Qt's own options are listed as well (these two only there).
        QTest::newRow("--help-all") << QStringList{"--help-all"} << QString()
                                    << help + QStringList{"--platformtheme", "--qwindowtitle"};
    }

    void answersWithoutADisplay()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, exact);
        QFETCH(QStringList, mustContain);
        QTemporaryDir runtime; // spares Qt's note about a missing XDG_RUNTIME_DIR
        QVERIFY(
            QFile::setPermissions(runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        QProcess program;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove("DISPLAY");
        environment.remove("WAYLAND_DISPLAY");
        environment.insert("QT_QPA_PLATFORM", "xcb");
        environment.insert("XDG_RUNTIME_DIR", runtime.path());
        program.setProcessEnvironment(environment);
        program.start(ORVANE_EXECUTABLE, arguments);
        QVERIFY2(program.waitForFinished(30000), "the program did not end");
        const QString out = QString::fromLocal8Bit(program.readAllStandardOutput());
        const QString err = QString::fromLocal8Bit(program.readAllStandardError());
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QVERIFY2(program.exitCode() == 0, qPrintable(err));
        QCOMPARE(err, QString());
        if (!exact.isEmpty()) {
            QCOMPARE(out, exact);
        }
        for (const QString& text : mustContain) {
            QVERIFY2(out.contains(text), qPrintable(text + " not in:\n" + out));
        }
    }
};

QTEST_GUILESS_MAIN(CommandLineTest)
#include "test_commandline.moc"
