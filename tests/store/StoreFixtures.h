#pragma once

// Folders of test files and a store job run on the test's thread, for the store tests.

#include "FilePermissions.h"
#include "MessageLog.h"
#include "StoreTestData.h"
#include "TempTree.h"
#include "TestPeer.h"

#include "tasks/Reporter.h"
#include "tasks/StoreTask.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QMultiMap>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThreadPool>
#include <QtTest>

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace StoreTest {

// How the store sends.
enum class Mode
{
    OneAtATime,
    Single,
    Parallel
};

inline QString modeName(Mode mode)
{
    switch (mode) {
    case Mode::OneAtATime:
        return "one at a time";
    case Mode::Single:
        return "single association";
    case Mode::Parallel:
        return "parallel";
    }
    return {};
}

inline const std::vector<Mode>& allModes()
{
    static const std::vector<Mode> modes{Mode::OneAtATime, Mode::Single, Mode::Parallel};
    return modes;
}

// A "mode" column and a row for each way of sending, for the tests that run the same in every mode.
inline void addModeRows()
{
    QTest::addColumn<Mode>("mode");
    for (Mode mode : allModes()) {
        QTest::newRow(qPrintable(modeName(mode))) << mode;
    }
}

// A folder of test files that goes away with the object.
class Folder : public TempTree
{
public:
    // A DICOM file without pixel data of the SOP class; returns its SOP Instance UID.
    std::string addDicom(const QString& relative,
                         const std::string& sopClass = UID_SecondaryCaptureImageStorage)
    {
        auto dataset = makeDatasetWithoutPixels(sopClass);
        return add(relative, *dataset);
    }

    // The dataset as a file; returns its SOP Instance UID.
    std::string add(const QString& relative, DcmDataset& dataset)
    {
        if (!writeDicomFile(dataset, pathForFile(relative))) {
            qFatal("cannot write %s", qPrintable(relative));
        }
        return stringOf(dataset, DCM_SOPInstanceUID);
    }
};

inline Quillon::StoreTaskConfig storeConfig(int port, Mode mode, const QStringList& paths,
                                            const std::string& remoteAet = "TESTPEER")
{
    Quillon::StoreTaskConfig config;
    config.ownAet = "ORVANE";
    config.remote = Quillon::Dicom::RemoteNode{remoteAet, "127.0.0.1", port};
    for (const QString& path : paths) {
        config.paths.emplace_back(path.toStdString());
    }
    config.parallel = mode == Mode::Parallel;
    config.useSingleAssociation = mode == Mode::Single;
    return config;
}

// One store job and what it reported and signalled.
class StoreRun
{
public:
    explicit StoreRun(Quillon::StoreTaskConfig config) : task(std::move(config), &reporter), log(reporter)
    {
        QObject::connect(&task, &Quillon::StoreTask::storeFinished, &log,
                         [this](const Quillon::StoreReportPtr& finished) {
                             report = *finished;
                             ++finishedCount;
                         });
        QObject::connect(&task, &Quillon::StoreTask::progress, &log,
                         [this](const Quillon::StoreProgress& progress) { progresses.push_back(progress); });
    }

    // Runs the job on a thread of its own, as the program does, and delivers what it emitted, in order. With
    // filePermissionsApply the job's thread is subject to file permissions even as root (permissionsApplied
    // says whether that worked).
    StoreRun& run(bool filePermissionsApply = false)
    {
        QThreadPool pool;
        pool.start([this, filePermissionsApply] {
            if (filePermissionsApply) {
                FilePermissionsApply permissions;
                permissionsApplied = permissions.active();
                if (!permissionsApplied) {
                    return;
                }
                task.run();
            } else {
                task.run();
            }
        });
        if (!pool.waitForDone(120000)) {
            qFatal("the store did not end within two minutes");
        }
        QCoreApplication::sendPostedEvents();
        return *this;
    }

    QStringList texts(Quillon::MessageCategory category) const { return log.texts(category); }
    QStringList warnings() const { return log.texts(Quillon::MessageCategory::Warning); }
    QStringList errors() const { return log.errors(); }
    QStringList infos() const { return log.texts(Quillon::MessageCategory::Info); }

    // "<sent>/<warning>/<failed>/<skipped>/<not sent>"
    QString counts() const
    {
        const Quillon::StoreSummary& s = report.summary;
        return QString("%1/%2/%3/%4/%5")
            .arg(s.sent)
            .arg(s.sentWithWarning)
            .arg(s.failed)
            .arg(s.skipped)
            .arg(s.notSent);
    }

    Quillon::Reporter reporter;
    Quillon::StoreTask task;
    MessageLog log;
    Quillon::StoreReport report;
    int finishedCount = 0;
    std::vector<Quillon::StoreProgress> progresses;
    bool permissionsApplied = false;
};

// What the test peer has stored: SOP Instance UID and the transfer syntax it came in, every store it will
// ever report. Drains the peer first (it ends once it has handled what arrived), so a store that should not
// have happened is seen too. Empty, with a failure, when the peer does not drain.
inline QMultiMap<QString, QString> storedByPeer(TestPeer& peer)
{
    static const QRegularExpression stored("^stored (\\S+) of \\S+ in (\\S+)$",
                                           QRegularExpression::MultilineOption);
    QMultiMap<QString, QString> result;
    if (!peer.drain(30000)) {
        qWarning("the test peer did not drain");
        return result;
    }
    auto it = stored.globalMatch(peer.output());
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        result.insert(match.captured(1), match.captured(2));
    }
    return result;
}

// How often the peer has printed a line that contains text.
inline int peerLines(TestPeer& peer, const QString& text)
{
    return peer.output().count(text);
}

} // namespace StoreTest

Q_DECLARE_METATYPE(StoreTest::Mode)
