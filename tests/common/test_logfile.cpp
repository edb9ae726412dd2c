#include "FakePrompts.h"
#include "FilePermissions.h"
#include "MessageLog.h"
#include "config/Settings.h"
#include "tasks/LogFile.h"
#include "tasks/Reporter.h"
#include "ui/commitment/StorageCommitmentDialog.h"
#include "ui/common/LogFileLine.h"
#include "ui/echo/EchoDialog.h"
#include "ui/find/FindDialog.h"
#include "ui/store/StoreDialog.h"

#include <QLabel>
#include <QPushButton>
#include <QtTest>

#include <sys/file.h>
#include <sys/resource.h>

#include <csignal>

#include <functional>
#include <memory>
#include <thread>

using namespace Quillon;

namespace {

QStringList fileLines(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    QStringList lines = QString::fromUtf8(file.readAll()).split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty()) {
        lines.removeLast();
    }
    return lines;
}

// Makes count log files in the folder, "old-000.log" the oldest, each a minute newer than the one before.
void makeOldFiles(const QString& folder, int count)
{
    const QDateTime start = QDateTime::currentDateTime().addDays(-1);
    for (int i = 0; i < count; ++i) {
        QFile file(QDir(folder).filePath(QString("old-%1.log").arg(i, 3, 10, QLatin1Char('0'))));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("old\n");
        QVERIFY(file.setFileTime(start.addSecs(60 * i), QFileDevice::FileModificationTime));
    }
}

QStringList logFileNames(const QString& folder)
{
    return QDir(folder).entryList({"*.log"}, QDir::Files, QDir::Name);
}

using DialogMaker = std::function<QDialog*(Reporter*)>;

} // namespace

Q_DECLARE_METATYPE(DialogMaker)

class LogFileTest : public QObject
{
    Q_OBJECT

private slots:
    // The file is named by tool and start time, in a folder made when missing, and holds every message of
    // every category, each line with its category.
    void everyMessageGoesToTheFile()
    {
        QTemporaryDir state;
        const QString folder = state.filePath("deep/logs");
        Reporter reporter;
        MessageLog log(reporter);
        LogFile file(folder, "Storage Commitment", &reporter);
        QVERIFY(file.isOpen());
        QVERIFY(log.messages.isEmpty());
        const QString name = QFileInfo(file.path()).fileName();
        QVERIFY2(QRegularExpression("^storage-commitment-\\d{8}-\\d{6}\\.log$").match(name).hasMatch(),
                 qPrintable(name));
        QCOMPARE(QFileInfo(file.path()).absolutePath(), QDir(folder).absolutePath());

        reporter.info("association accepted");
        reporter.warning("peer says \xC3\xA9t\xC3\xA9");
        reporter.error("N-ACTION failed");
        reporter.debug("PDU type 0x04");
        file.flush();
        const QStringList lines = fileLines(file.path());
        QCOMPARE(lines.size(), 4);
        const QStringList expected{"Info: association accepted",
                                   QString::fromUtf8("Warning: peer says \xC3\xA9t\xC3\xA9"),
                                   "Error: N-ACTION failed", "Debug: PDU type 0x04"};
        for (int i = 0; i < 4; ++i) {
            QVERIFY2(QRegularExpression("^\\d\\d:\\d\\d:\\d\\d\\.\\d{3} ").match(lines[i]).hasMatch(),
                     qPrintable(lines[i]));
            QCOMPARE(lines[i].mid(13), expected[i]);
        }
    }

    // Two jobs of one tool started within the same second each get a file.
    void jobsStartedTogetherGetFilesOfTheirOwn()
    {
        QTemporaryDir state;
        Reporter reporter;
        LogFile first(state.path(), "Echo", &reporter);
        LogFile second(state.path(), "Echo", &reporter);
        LogFile third(state.path(), "Echo", &reporter);
        QVERIFY(first.isOpen() && second.isOpen() && third.isOpen());
        QCOMPARE(QSet<QString>({first.path(), second.path(), third.path()}).size(), 3);
    }

    // The flood a job sends from its own thread is in the file, up to its last line, as soon as the object
    // that writes it goes, although the short wait before writing out has not passed.
    void theTailIsWrittenWhenTheJobEnds()
    {
        QTemporaryDir state;
        Reporter reporter;
        QString path;
        {
            LogFile file(state.path(), "Store", &reporter);
            path = file.path();
            std::thread worker([&reporter] {
                for (int i = 0; i < 20000; ++i) {
                    reporter.debug("line " + std::to_string(i));
                }
            });
            worker.join();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
        }
        const QStringList lines = fileLines(path);
        QCOMPARE(lines.size(), 20000);
        QVERIFY(lines.last().endsWith("Debug: line 19999"));
    }

    // A file that cannot be made does not stop the job: the log says why, once, as a Warning.
    void unwritableFolderIsReportedOnce_data()
    {
        QTest::addColumn<bool>("folderIsAFile");
        QTest::newRow("the folder's place is taken by a file") << true;
        QTest::newRow("the folder is read-only") << false;
    }

    void unwritableFolderIsReportedOnce()
    {
        QFETCH(bool, folderIsAFile);
        QTemporaryDir state;
        const QString folder = state.filePath("logs");
        if (folderIsAFile) {
            QFile blocker(folder);
            QVERIFY(blocker.open(QIODevice::WriteOnly));
        } else {
            QVERIFY(QDir().mkpath(folder));
            QVERIFY(QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
        }
        FilePermissionsApply permissions;
        if (!folderIsAFile && !permissions.active()) {
            QSKIP("running as root without the means to drop the file-permission capabilities");
        }
        Reporter reporter;
        MessageLog log(reporter);
        LogFile file(folder, "Find", &reporter);
        QVERIFY(!file.isOpen());
        QVERIFY(file.path().isEmpty());
        reporter.info("C-FIND request");
        reporter.error("association rejected");
        file.flush();
        const QStringList warnings = log.texts(MessageCategory::Warning);
        QCOMPARE(warnings.size(), 1);
        QVERIFY2(warnings[0].contains(QDir::toNativeSeparators(folder)), qPrintable(warnings[0]));
        QVERIFY2(warnings[0].contains("goes on"), qPrintable(warnings[0]));
        QCOMPARE(log.messages.size(), 3);
    }

    // A file that stops taking lines (the disk is full, say) is closed; the log says why, once, and the job's
    // lines go on reaching its log. The file size limit of the process plays the full disk.
    void writeFailureIsReportedOnce()
    {
        QTemporaryDir state;
        Reporter reporter;
        MessageLog log(reporter);
        LogFile file(state.path(), "Store", &reporter);
        QVERIFY(file.isOpen());
        rlimit old{};
        QCOMPARE(getrlimit(RLIMIT_FSIZE, &old), 0);
        const auto oldSignal = std::signal(SIGXFSZ, SIG_IGN);
        rlimit small = old;
        small.rlim_cur = 4096;
        QCOMPARE(setrlimit(RLIMIT_FSIZE, &small), 0);
        for (int i = 0; i < 2000; ++i) {
            reporter.info("Sending file " + std::to_string(i));
        }
        file.flush();
        reporter.info("the last line");
        setrlimit(RLIMIT_FSIZE, &old);
        std::signal(SIGXFSZ, oldSignal);

        QVERIFY(!file.isOpen());
        const QStringList warnings = log.texts(MessageCategory::Warning);
        QCOMPARE(warnings.size(), 1);
        QVERIFY2(warnings[0].startsWith(
                     QString("The log file \"%1\" cannot be written further: ").arg(file.path())),
                 qPrintable(warnings[0]));
        QCOMPARE(log.texts(MessageCategory::Info).size(), 2001);
        QVERIFY(QFileInfo(file.path()).size() <= 4096);
    }

    // The newest files stay, 50 with the new one; a file that another job still writes stays too, however
    // old it is.
    void pruningKeepsTheNewestAndTheOpenOnes()
    {
        QTemporaryDir state;
        makeOldFiles(state.path(), 60);
        QFile busy(QDir(state.path()).filePath("old-000.log"));
        QVERIFY(busy.open(QIODevice::Append));
        QCOMPARE(flock(busy.handle(), LOCK_SH | LOCK_NB), 0);
        Reporter reporter;
        LogFile file(state.path(), "Echo", &reporter);
        QVERIFY(file.isOpen());
        const QStringList names = logFileNames(state.path());
        QCOMPARE(names.size(), LogFile::keptFiles + 1);
        QVERIFY(names.contains("old-000.log"));
        QVERIFY(names.contains(QFileInfo(file.path()).fileName()));
        for (int i = 11; i < 60; ++i) {
            QVERIFY(names.contains(QString("old-%1.log").arg(i, 3, 10, QLatin1Char('0'))));
        }
    }

    // Several programs prune one folder at the same time while new jobs open their files: none of them fails
    // on a file that another removed first, and no file that is being written goes.
    void concurrentPruningIsSafe()
    {
        QTemporaryDir state;
        Reporter reporter;
        LogFile open(state.path(), "Find", &reporter);
        makeOldFiles(state.path(), 300);
        // The open file is made the oldest of all.
        QFile(open.path())
            .setFileTime(QDateTime::currentDateTime().addYears(-1), QFileDevice::FileModificationTime);
        std::vector<std::thread> pruners;
        for (int i = 0; i < 4; ++i) {
            pruners.emplace_back([folder = state.path()] { pruneLogFiles(folder, 20); });
        }
        for (std::thread& pruner : pruners) {
            pruner.join();
        }
        const QStringList names = logFileNames(state.path());
        QCOMPARE(names.size(), 21);
        QVERIFY(names.contains(QFileInfo(open.path()).fileName()));
        for (int i = 0; i < 300; ++i) {
            const QString name = QString("old-%1.log").arg(i, 3, 10, QLatin1Char('0'));
            QCOMPARE(names.contains(name), i >= 280);
        }
    }

    void logFolderFollowsTheStateHome_data()
    {
        QTest::addColumn<QString>("stateHome");
        QTest::addColumn<QString>("expected");
        QTest::newRow("set") << "/tmp/state-home"
                             << "/tmp/state-home/Orvane/logs";
        QTest::newRow("unset") << "" << QDir::homePath() + "/.local/state/Orvane/logs";
        QTest::newRow("relative, so ignored") << "state" << QDir::homePath() + "/.local/state/Orvane/logs";
    }

    void logFolderFollowsTheStateHome()
    {
        QFETCH(QString, stateHome);
        QFETCH(QString, expected);
        const QByteArray old = qgetenv("XDG_STATE_HOME");
        qputenv("XDG_STATE_HOME", stateHome.toLocal8Bit());
        const QString folder = Config::logFolderPath();
        qputenv("XDG_STATE_HOME", old);
        QCOMPARE(folder, expected);
    }

    // Each job dialog names its file below the log and writes the job's whole log to it; the button opens
    // the file's folder.
    void jobDialogsShowAndWriteTheirFile_data()
    {
        QTest::addColumn<DialogMaker>("make");
        QTest::addColumn<QString>("stem");
        QTest::newRow("echo") << DialogMaker([](Reporter* r) { return new EchoDialog(r, nullptr); })
                              << "echo";
        QTest::newRow("find") << DialogMaker([](Reporter* r) {
            return new FindDialog(r, 2, FindTable(), nullptr);
        }) << "find";
        QTest::newRow("store") << DialogMaker([](Reporter* r) { return new StoreDialog(r, nullptr); })
                               << "store";
        QTest::newRow("storage commitment")
            << DialogMaker([](Reporter* r) { return new StorageCommitmentDialog(r, nullptr); })
            << "storage-commitment";
    }

    void jobDialogsShowAndWriteTheirFile()
    {
        QFETCH(DialogMaker, make);
        QFETCH(QString, stem);
        QTemporaryDir state;
        const QByteArray old = qgetenv("XDG_STATE_HOME");
        qputenv("XDG_STATE_HOME", state.path().toLocal8Bit());
        Reporter reporter;
        std::unique_ptr<QDialog> dialog(make(&reporter));
        qputenv("XDG_STATE_HOME", old);
        dialog->show();

        auto* pathLabel = dialog->findChild<QLabel*>("labelLogFile");
        QVERIFY(pathLabel);
        const QString path = pathLabel->text();
        QCOMPARE(QFileInfo(path).absolutePath(), state.filePath("Orvane/logs"));
        QVERIFY2(QFileInfo(path).fileName().startsWith(stem + "-"), qPrintable(path));

        QList<QUrl> opened;
        LogFileLine::setFolderOpener([&opened](const QUrl& url) {
            opened << url;
            return true;
        });
        dialog->findChild<QPushButton*>("pushButtonOpenLogFolder")->click();
        LogFileLine::setFolderOpener(nullptr);
        QCOMPARE(opened, QList<QUrl>{QUrl::fromLocalFile(state.filePath("Orvane/logs"))});

        std::thread worker([&reporter] {
            for (int i = 0; i < 1000; ++i) {
                reporter.info("message " + std::to_string(i));
            }
        });
        worker.join();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
        dialog.reset();
        const QStringList lines = fileLines(path);
        QCOMPARE(lines.size(), 1000);
        QVERIFY(lines.last().endsWith("Info: message 999"));
    }

    // A folder that no program opens is said in a message box.
    void folderThatCannotBeOpenedIsSaid()
    {
        QTemporaryDir state;
        Reporter reporter;
        const QByteArray old = qgetenv("XDG_STATE_HOME");
        qputenv("XDG_STATE_HOME", state.path().toLocal8Bit());
        LogFileLine line(&reporter, "Echo", nullptr);
        qputenv("XDG_STATE_HOME", old);
        FakePrompts prompts;
        LogFileLine::setFolderOpener([](const QUrl&) { return false; });
        line.findChild<QPushButton*>("pushButtonOpenLogFolder")->click();
        LogFileLine::setFolderOpener(nullptr);
        QCOMPARE(prompts.messageBoxes.size(), 1);
        QVERIFY(prompts.messageBoxes[0].text.contains(state.filePath("Orvane/logs")));
    }
};

QTEST_MAIN(LogFileTest)
#include "test_logfile.moc"
