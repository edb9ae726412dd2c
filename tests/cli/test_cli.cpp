/*
 * Runs the orvane executable as a child process and checks its exit codes, standard output and
 * standard error, mostly against DICOM peers started on local ports. The initial setup builds a
 * few small DICOM files in a temporary folder, and the later tests pass them to the subcommands. A
 * test that needs just the result uses a blocking helper, while one that must feed, signal or kill
 * the child uses a helper that leaves it running. The children share one environment whose home
 * lies in a second temporary folder, and the last test requires that home to be still empty. A few
 * tests also call the program's own hash, shard and CSV code, either to check it or to read what a
 * child wrote.
 */
#include "AcceptorPort.h"
#include "DataSetBytes.h"
#include "FindPeers.h"
#include "ProcessRun.h"
#include "StoreScp.h"
#include "TestPeer.h"

#include "cli/Shard.h"
#include "tasks/Csv.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#ifndef ORVANE_EXECUTABLE
#error "ORVANE_EXECUTABLE must name the orvane executable"
#endif

namespace {

using Run = ProcessRun;

// The patient name and modality of each test file; the files differ in nothing else but their UIDs.
struct TestFile
{
    QString name;
    // Encoded as UTF-8 when the file is made, which matches the ISO_IR 192 character set that the
    // dump text declares.
    QString patientName;
    QString sopInstanceUid;
};

// A secondary capture instance for dcmqrscp's index.
QByteArray instance(const QByteArray& patientId, const QByteArray& name, const QByteArray& study)
{
    // The study argument drives each UID and number: "1" gives study UID ...99.7.1, series
    // ...99.7.1.0, instance ...99.7.1.1, accession number ACC1 and study ID S1. The keys and
    // expected values of findStudies_data() are written out from this scheme, so the two must
    // change together.
    return "(0008,0005) CS [ISO_IR 192]\n(0008,0016) UI [1.2.840.10008.5.1.4.1.1.7]\n"
           "(0008,0018) UI [1.2.826.0.1.5550199.99.7." +
           study + ".1]\n(0008,0020) DA [20261201]\n(0008,0030) TM [120000]\n(0008,0050) SH [ACC" + study +
           "]\n(0008,0060) CS [OT]\n(0010,0010) PN [" + name + "]\n(0010,0020) LO [" + patientId +
           "]\n(0020,000d) UI [1.2.826.0.1.5550199.99.7." + study +
           "]\n(0020,000e) UI [1.2.826.0.1.5550199.99.7." + study + ".0]\n(0020,0010) SH [S" + study + "]\n";
}

// One plain ASCII name and one with an umlaut in UTF-8, so that the find tests cover character
// sets as well as matching. The expected response counts of 1 and 2 follow from this list.
const QList<QByteArray> studies{instance("P1", "Doe^John", "1"), instance("P2", "M\xC3\xBCller^Hans", "2")};

} // namespace

// Qt Test runs the private slots in the order of their declaration, so that order matters here:
// the first one builds the files the others read, and the last one inspects what the others left
// behind.
class CliTest : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this once before the other slots and runs none of them if it fails, so they
    // can rely on the file members being set.
    void initTestCase();

    void help();
    // A slot whose name ends in _data fills a table, and Qt Test then calls the slot without that
    // ending once for each row.
    void echoes_data();
    void echoes();
    void findStudies_data();
    void findStudies();
    void findJson();
    void findWorklist();
    void findRefusesDeepNesting();
    void commit_data();
    void commit();
    void shardHash_data();
    void shardHash();
    void store();
    void storeShardsCoverTheTree();
    void storeJournalCutOff();
    void storeJournalAsItGoes();
    void dump();
    void tagsAligned();
    void tagsCsv();
    void tagsWithUnreadableFile();
    void refusedFiles_data();
    void refusedFiles();
    void wrongUse_data();
    void wrongUse();
    void stopSignalEnds_data();
    void stopSignalEnds();
    void stopLeftUnfinishedWritesTheReport();
    // Stays last, because the home folder it looks at is shared by the runs of the tests before
    // it.
    void leavesNoSettingsOrLogs();

private:
    // A process environment without any display, with a home and state folder of the test's own.
    QProcessEnvironment headless() const;
    // Returns without waiting for the child to start. The pointer stays owned by m_processes, so a
    // caller must not delete it.
    QProcess* start(const QStringList& arguments);
    // Blocks until the child has ended or the time limit is reached, so it does not suit a test
    // that has to act on the child in between.
    Run run(const QStringList& arguments, int timeoutMs = 30000);
    void makeDicomFile(const QString& path, const TestFile& file);

    // Also the working directory of each child, which lets table rows name "left.dcm" relative to
    // it and rely on "nowhere" and "nolist" not existing there.
    QTemporaryDir m_dir;
    // Kept apart from m_dir so that leavesNoSettingsOrLogs() can require it to be empty although
    // the tests write many files of their own.
    QTemporaryDir m_home;
    QString m_left;
    QString m_same;
    // Differs from m_left in its instance UID and in its patient name, which has a character
    // outside ASCII.
    QString m_right;
    // A tree with the two files CT/1.dcm and CT/2.dcm. Tests count what a run over this folder
    // sends or lists, so a further file in it would change their expected numbers.
    QString m_folder;
    // Holding pointers keeps the addresses handed out by start() valid when the vector grows.
    // Being the last member, it is destroyed first, and since the QProcess destructor kills a
    // child that still runs, a test that returned early leaves none working in the temporary
    // folders while they are removed.
    std::vector<std::unique_ptr<QProcess>> m_processes;
};

// Setting HOME alone would not be enough: by the XDG rules, XDG_CONFIG_HOME or XDG_STATE_HOME
// inherited from the caller's environment would win over the defaults below the home, and files
// could land outside the test's folder.
QProcessEnvironment CliTest::headless() const
{
    QProcessEnvironment environment = environmentWithoutDisplay();
    environment.insert("HOME", m_home.path());
    environment.insert("XDG_CONFIG_HOME", m_home.filePath("config"));
    environment.insert("XDG_STATE_HOME", m_home.filePath("state"));
    return environment;
}

// The environment and the working directory have to be set before the start, as they do not affect
// a child that already runs. Moving the pointer into the list afterwards leaves the QProcess
// object itself where it is.
QProcess* CliTest::start(const QStringList& arguments)
{
    auto process = std::make_unique<QProcess>();
    process->setProcessEnvironment(headless());
    process->setWorkingDirectory(m_dir.path());
    process->start(ORVANE_EXECUTABLE, arguments);
    m_processes.push_back(std::move(process));
    return m_processes.back().get();
}

// Uses the same environment and working directory as start(), but the process object is local, so
// the child does not outlive the call.
Run CliTest::run(const QStringList& arguments, int timeoutMs)
{
    QProcess process;
    process.setProcessEnvironment(headless());
    process.setWorkingDirectory(m_dir.path());
    return runProcess(process, ORVANE_EXECUTABLE, arguments, timeoutMs);
}

// Writes the data set as text, lets DCMTK's dump2dcm turn it into a DICOM file at the path, and
// removes the text. The checks in here return from this helper alone: the caller goes on to its
// next line, but the test function is still marked as failed.
void CliTest::makeDicomFile(const QString& path, const TestFile& file)
{
    const QString dumpPath = path + ".txt";
    QFile dump(dumpPath);
    QVERIFY(dump.open(QIODevice::WriteOnly));
    // The two values are passed to one arg() call, which fills both places in a single pass, so a
    // "%" and digit inside the first value would not be taken for a place to fill. The study and
    // series UIDs are fixed, so the files made here belong to one series.
    dump.write(QString("(0008,0005) CS [ISO_IR 192]\n"
                       "(0008,0016) UI =CTImageStorage\n"
                       "(0008,0018) UI [%1]\n"
                       "(0008,0060) CS [CT]\n"
                       "(0010,0010) PN [%2]\n"
                       "(0010,0020) LO [ID1]\n"
                       "(0020,000d) UI [1.2.826.0.1.3680043.2.1125.1]\n"
                       "(0020,000e) UI [1.2.826.0.1.3680043.2.1125.2]\n")
                   .arg(file.sopInstanceUid, file.patientName)
                   .toUtf8());
    // Flushes the buffered text, without which dump2dcm, a separate process, could read a file
    // that is empty or cut short.
    dump.close();
    QProcess dump2dcm;
    dump2dcm.start("dump2dcm", {"--quiet", "--write-xfer-little", "-g", dumpPath, path});
    // Also fails if the tool could not be started, for example because it is not on the PATH.
    QVERIFY2(dump2dcm.waitForFinished(20000), "dump2dcm did not end");
    QCOMPARE(dump2dcm.exitCode(), 0);
    // A text file left in the tree folder would be picked up by the runs over that folder and
    // change their counts, such as the "1 skipped" that store() expects.
    QFile::remove(dumpPath);
}

// Fills the path members before any file is made, since the other tests use them as both arguments
// and expected output.
void CliTest::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QVERIFY(m_home.isValid());
    m_left = m_dir.filePath("left.dcm");
    m_same = m_dir.filePath("same.dcm");
    m_right = m_dir.filePath("right.dcm");
    makeDicomFile(m_left, {"left", "Doe^John", "1.2.826.0.1.3680043.2.1125.10"});
    // Repeats the instance UID and the patient name of the left file, so the two differ in their
    // path but not in the values given here.
    makeDicomFile(m_same, {"same", "Doe^John", "1.2.826.0.1.3680043.2.1125.10"});
    makeDicomFile(m_right,
                  {"right", QString::fromUtf8("M\xC3\xBCller^Hans"), "1.2.826.0.1.3680043.2.1125.11"});
    m_folder = m_dir.filePath("tree");
    // Opening a file for writing does not create its folder, so the folder has to exist before
    // makeDicomFile() writes its text there.
    QVERIFY(QDir().mkpath(m_folder + "/CT"));
    makeDicomFile(m_folder + "/CT/1.dcm", {"1", "One^A", "1.2.826.0.1.3680043.2.1125.21"});
    makeDicomFile(m_folder + "/CT/2.dcm", {"2", "Two^B", "1.2.826.0.1.3680043.2.1125.22"});
}

// Help and version requests count as success: they exit with 0, and the text goes to standard
// output, while the subcommand's help leaves standard error empty.
void CliTest::help()
{
    const Run all = run({"--help"});
    QCOMPARE(all.exitCode, 0);
    // The two spaces before and the one after a name match an indented entry of the command list,
    // so a mention of the word in running text does not satisfy the check.
    for (const char* name : {"echo", "dump", "tags", "diff"}) {
        QVERIFY2(all.out.contains(QByteArray("  ") + name + " "), name);
    }
    const Run echo = run({"echo", "--help"});
    QCOMPARE(echo.exitCode, 0);
    QVERIFY(echo.out.contains("Usage: orvane echo [options] AET@HOST:PORT"));
    QVERIFY(echo.out.contains("--aet <OWN>"));
    QVERIFY(echo.out.contains("--timeout <SECONDS>"));
    QVERIFY(echo.err.isEmpty());
    const Run version = run({"--version"});
    QCOMPARE(version.exitCode, 0);
    QVERIFY(version.out.startsWith("Orvane "));
}

// The errLines must each occur somewhere in standard error, and none of the absentLines may. The
// prefixes "I: ", "D: " and "E: " let a row check which kinds of message a verbosity option lets
// through.
void CliTest::echoes_data()
{
    QTest::addColumn<QString>("peer");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QStringList>("errLines");
    QTest::addColumn<QStringList>("absentLines");

    QTest::newRow("storescp, quiet: only the outcome")
        << "storescp" << QStringList{} << 0 << QStringList{"I: Echo succeeded: status 0x0"}
        << QStringList{"I: Sending C-ECHO", "D: "};
    // The title holds a space, which works without quotes because the arguments reach the child as
    // a list and not through a shell.
    QTest::newRow("storescp, -v") << "storescp" << QStringList{"-v", "--aet", "CLI TEST"} << 0
                                  << QStringList{"I: Sending C-ECHO from 'CLI TEST' to 'STORESCP'",
                                                 "I: Echo succeeded: status 0x0"}
                                  << QStringList{"D: "};
    QTest::newRow("storescp, -d") << "storescp" << QStringList{"-d"} << 0
                                  << QStringList{"I: Sending C-ECHO", "D: ", "I: Echo succeeded"}
                                  << QStringList{};
    // Ruling out "I: " shows that no success line is printed next to the failure.
    QTest::newRow("association rejected")
        << "reject" << QStringList{} << 1 << QStringList{"E: C-ECHO failed: "} << QStringList{"I: "};
}

// Starts the peer a row asks for, runs one echo against it and compares the messages as parts of
// the whole standard error text, so neither their order nor the rest of a line is checked.
void CliTest::echoes()
{
    QFETCH(QString, peer);
    QFETCH(QStringList, options);
    QFETCH(int, exitCode);
    QFETCH(QStringList, errLines);
    QFETCH(QStringList, absentLines);

    // Both pointers are declared outside the branch so that the peer that gets created lives until
    // the checks are done.
    std::unique_ptr<StoreScp> storescp;
    std::unique_ptr<TestPeer> testPeer;
    int port = 0;
    if (peer == "storescp") {
        storescp = std::make_unique<StoreScp>();
        port = storescp->port();
    } else {
        // Any peer value other than "storescp" is handed to the test peer as its association
        // behaviour, so a new row can name another behaviour without a change here.
        testPeer = std::make_unique<TestPeer>(QStringList{"--association", peer});
        port = testPeer->port();
    }
    // Port 0 means that the peer did not come up, and the echo would then fail for a reason that
    // has nothing to do with the row.
    QVERIFY(port != 0);
    const Run result =
        run(QStringList{"echo"} + options + QStringList{QString("STORESCP@127.0.0.1:%1").arg(port)});
    QVERIFY(result.finished);
    QCOMPARE(result.exitCode, exitCode);
    // The outcome of an echo is a message and goes to standard error; standard output is kept for
    // results, of which an echo has none.
    QVERIFY(result.out.isEmpty());
    const QString err = QString::fromUtf8(result.err);
    for (const QString& line : errLines) {
        QVERIFY2(err.contains(line), qPrintable(err));
    }
    for (const QString& line : absentLines) {
        QVERIFY2(!err.contains(line), qPrintable(err));
    }
}

// The expected counts follow from the two studies the peer holds: without a key that narrows the
// search both are found, and each of the other rows singles out one.
void CliTest::findStudies_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<int>("responses");
    QTest::addColumn<QString>("contains");

    QTest::newRow("default layout") << QStringList{} << 2 << "(0010,0010) PN [Doe^John]";
    QTest::newRow("key with a value")
        << QStringList{"-k", "PatientID=P2"} << 1 << QString::fromUtf8("(0010,0010) PN [M\xC3\xBCller^Hans]");
    // Combines a wildcard with a character outside ASCII, so it matches only if the key reaches
    // the peer in a character set that the peer can compare with its stored names.
    QTest::newRow("UTF-8 value") << QStringList{"-k", QString::fromUtf8("PatientName=M\xC3\xBCller*")} << 1
                                 << "(0010,0020) LO [P2]";
    // A key without a value asks for the attribute and matches anything, while the second key,
    // written by group and element, limits the answer to study 1.
    QTest::newRow("key asked for") << QStringList{"-k", "StudyDescription", "-k", "0020,0010=S1"} << 1
                                   << "(0020,0010) SH [S1]";
    // A level below the study needs the UIDs of the levels above it as keys: the study's for
    // series, and the study's and the series' for images, as in the next row.
    QTest::newRow("series level") << QStringList{"--level", "series", "-k",
                                                 "StudyInstanceUID=1.2.826.0.1.5550199.99.7.2"}
                                  << 1 << "(0020,000e) UI [1.2.826.0.1.5550199.99.7.2.0]";
    QTest::newRow("image level") << QStringList{"--level", "image",
                                                "-k",      "StudyInstanceUID=1.2.826.0.1.5550199.99.7.1",
                                                "-k",      "SeriesInstanceUID=1.2.826.0.1.5550199.99.7.1.0"}
                                 << 1 << "(0008,0018) UI [1.2.826.0.1.5550199.99.7.1.1]";
}

// Each row gets a peer of its own with both studies loaded, so no row depends on what another one
// did.
void CliTest::findStudies()
{
    QFETCH(QStringList, options);
    QFETCH(int, responses);
    QFETCH(QString, contains);

    QueryRetrieveScp peer(studies);
    QVERIFY2(peer.port() != 0, qPrintable(peer.failure()));
    const Run result = run(QStringList{"find", "-v"} + options +
                           QStringList{QString("QRSCP@127.0.0.1:%1").arg(peer.port())});
    QCOMPARE(result.exitCode, 0);
    const QString out = QString::fromUtf8(result.out);
    // The dump prints this heading once for each data set, so counting the headings counts the
    // responses.
    QCOMPARE(out.count("# Dicom-Data-Set"), responses);
    QVERIFY2(out.contains(contains), qPrintable(out));
    QVERIFY2(QString::fromUtf8(result.err).contains("I: Find finished: "), result.err.constData());
}

// The JSON array parses, holds one object per response keyed by GGGGEEEE, and names in UTF-8; the CSV holds
// the identifier's keywords and a row per response.
void CliTest::findJson()
{
    // The first half reads the find results as JSON and the second half as CSV, both through a
    // real parser, so the checks do not depend on spacing or quoting.
    QueryRetrieveScp peer(studies);
    QVERIFY2(peer.port() != 0, qPrintable(peer.failure()));
    const QString remote = QString("QRSCP@127.0.0.1:%1").arg(peer.port());
    const Run json = run({"find", "--json", remote});
    QCOMPARE(json.exitCode, 0);
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(json.out, &error);
    QVERIFY2(document.isArray(), qPrintable(error.errorString() + ": " + json.out));
    const QJsonArray array = document.array();
    QCOMPARE(array.size(), 2);
    QStringList names;
    for (const QJsonValue& response : array) {
        // In the DICOM JSON model a person name is an object inside the Value array, with its
        // parts under keys such as Alphabetic, which is why the lookup goes one step deeper than
        // for the level below. A missing key yields an empty value here and fails the comparison
        // instead of crashing.
        const QJsonObject name = response.toObject().value("00100010").toObject();
        QCOMPARE(name.value("vr").toString(), QString("PN"));
        names << name.value("Value").toArray().first().toObject().value("Alphabetic").toString();
        // The level in the response shows that a find without --level asks for studies.
        QCOMPARE(response.toObject().value("00080052").toObject().value("Value").toArray().first().toString(),
                 QString("STUDY"));
    }
    // The order in which the peer returns its matches is not part of the check.
    names.sort();
    QCOMPARE(names, (QStringList{"Doe^John", QString::fromUtf8("M\xC3\xBCller^Hans")}));
    QVERIFY2(json.err.contains("I: Find finished: 2 responses"), json.err.constData());

    // dcmqrscp in a single process serves one association.
    QueryRetrieveScp csvPeer(studies);
    QVERIFY2(csvPeer.port() != 0, qPrintable(csvPeer.failure()));
    const Run csv =
        run({"find", "--csv", "-k", "PatientID=P1", QString("QRSCP@127.0.0.1:%1").arg(csvPeer.port())});
    QVERIFY2(csv.exitCode == 0, csv.err.constData());
    std::string csvError;
    const auto records = Quillon::readCsv(csv.out.toStdString(), &csvError);
    QVERIFY2(records, csvError.c_str());
    // The header and one row, as the key limits the answer to patient P1.
    QCOMPARE(records->size(), std::size_t(2));
    const std::vector<std::string>& header = (*records)[0];
    QCOMPARE(header.front(), std::string("AccessionNumber"));
    // If the keyword is missing, find() returns the end and the index equals the header's size.
    // The check below stops the test then, before the index is used on the row.
    const auto nameColumn = std::find(header.begin(), header.end(), "PatientName") - header.begin();
    QVERIFY(nameColumn < static_cast<long>(header.size()));
    QCOMPARE((*records)[1][static_cast<std::size_t>(nameColumn)], std::string("Doe^John"));
}

void CliTest::findWorklist()
{
    // The scheduled step is a sequence with one item, written with explicit item and sequence
    // delimiters. Its modality is what the key of the first run matches.
    const QByteArray entry =
        "(0008,0005) CS [ISO_IR 192]\n(0008,0050) SH [A1]\n(0010,0010) PN [Doe^John]\n(0010,0020) LO [P1]\n"
        "(0020,000d) UI [1.2.826.0.1.5550199.99.8.1]\n(0032,1060) LO [Scan]\n(0040,1001) SH [RP1]\n"
        "(0040,0100) SQ\n(fffe,e000) -\n(0008,0060) CS [CT]\n(0040,0001) AE [STATION]\n"
        "(0040,0002) DA [20261215]\n(0040,0003) TM [090000]\n(0040,0007) LO [Step]\n(0040,0009) SH [SPS1]\n"
        "(fffe,e00d) -\n(fffe,e0dd) -\n";
    // The second entry is the first with modality MR and accession number A2. The replacing is
    // done on a copy because replace() changes the array it is called on.
    WorklistScp peer({entry, QByteArray(entry).replace("[CT]", "[MR]").replace("[A1]", "[A2]")});
    QVERIFY2(peer.port() != 0, qPrintable(peer.failure()));
    // The dot in the key leads from the sequence to an attribute of its items. Of the two entries
    // just the one with MR matches, which the accession number A2 confirms.
    const Run result = run({"find", "--level", "worklist", "-k", "ScheduledProcedureStepSequence.Modality=MR",
                            QString("WLM@127.0.0.1:%1").arg(peer.port())});
    QVERIFY2(result.exitCode == 0, result.err.constData());
    const QString out = QString::fromUtf8(result.out);
    QVERIFY2(out.count("# Dicom-Data-Set") == 1, qPrintable(out + result.err));
    QVERIFY2(out.contains("(0008,0050) SH [A2]"), qPrintable(out));
    // Nothing may come before the outcome line, so a find without a verbosity option must not
    // print progress or warnings here.
    QVERIFY2(result.err.startsWith("I: Find finished: 1 responses"), result.err.constData());

    // The table's CSV: a sequence shows the values of its items.
    WorklistScp csvPeer({entry});
    QVERIFY2(csvPeer.port() != 0, qPrintable(csvPeer.failure()));
    const Run csv =
        run({"find", "--level", "worklist", "--csv", QString("WLM@127.0.0.1:%1").arg(csvPeer.port())});
    QVERIFY2(csv.exitCode == 0, csv.err.constData());
    const auto records = Quillon::readCsv(csv.out.toStdString());
    QVERIFY2(records && records->size() == 2, csv.out.constData());
    QCOMPARE((*records)[0], (std::vector<std::string>{"AccessionNumber", "PatientName", "PatientID",
                                                      "ScheduledProcedureStepSequence"}));
    // The item's values are joined with " | " in one cell: modality, date, time and description.
    // The station and the step ID, which the entry also holds, do not appear.
    QCOMPARE((*records)[1],
             (std::vector<std::string>{"A1", "Doe^John", "P1", "CT | 20261215 | 090000 | Step"}));
}

// A peer whose C-FIND response nests sequences deeper than Orvane reads: the find fails with words (the
// toolkit's reader, which recurses for every level, is never handed the data set).
void CliTest::findRefusesDeepNesting()
{
    // The peer sends one pending response whose nesting of 1000 lies far above the limit of 64, so
    // the refusal does not hinge on how levels are counted at the border.
    TestPeer peer({"--find-pending", "1", "--find-nesting", "1000"});
    QVERIFY(peer.port() != 0);
    const Run result = run({"find", QString("PEER@127.0.0.1:%1").arg(peer.port()), "-k", "PatientName=x"});
    QVERIFY(result.finished);
    QCOMPARE(result.exitCode, 1);
    QVERIFY2(
        QString::fromUtf8(result.err).contains("nests sequences 1000 levels deep; Orvane reads at most 64"),
        result.err.constData());
}

// The exit code tells three outcomes apart: 0 if the three instances are committed, 3 if some are
// and some are not, and 1 if none is or the request itself failed.
void CliTest::commit_data()
{
    QTest::addColumn<QStringList>("peerOptions");
    QTest::addColumn<bool>("listen");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("outcome");

    QTest::newRow("same association")
        << QStringList{"--event-report", "same"} << false << 0
        << "I: Storage Commitment result: 3 of 3 committed, 0 failed, 0 not reported";
    // Here the peer reports on a connection that it opens itself, so the command has to listen;
    // the other rows need no listening port.
    QTest::newRow("new association") << QStringList{"--event-report", "new"} << true << 0
                                     << "I: Storage Commitment result: 3 of 3 committed";
    // One failure entry among three instances leaves 2 committed and 1 failed, which is the
    // partial result with exit code 3.
    QTest::newRow("one not committed")
        << QStringList{"--event-report", "same", "--event-failures", "0x110"} << false << 3
        << "I: Storage Commitment result: 2 of 3 committed, 1 failed";
    QTest::newRow("none committed") << QStringList{"--event-report", "same", "--event-type", "2"} << false
                                    << 1 << "I: Storage Commitment result: 0 of 3 committed, 3 failed";
    QTest::newRow("association rejected")
        << QStringList{"--association", "reject"} << false << 1 << "E: Storage Commitment failed: ";
}

// Sends a commitment request for three files and checks the summary line, which goes to standard
// error like the other outcome lines.
void CliTest::commit()
{
    QFETCH(QStringList, peerOptions);
    QFETCH(bool, listen);
    QFETCH(int, exitCode);
    QFETCH(QString, outcome);

    // The port has to be known before either side starts, because the peer is told to connect to
    // it and the command is told to listen on it. It is reserved in each row but passed on just
    // where the row listens.
    HeldAcceptorPort listenPort;
    QVERIFY(listenPort.port() != 0);
    QStringList options = peerOptions;
    QStringList arguments{"commit"};
    if (listen) {
        options << "--event-address" << QString("127.0.0.1:%1").arg(listenPort.port());
        arguments << "--listen" << QString::number(listenPort.port());
    }
    TestPeer peer(options);
    QVERIFY(peer.port() != 0);
    // The three files have instance UIDs ending in .10, .11 and .21. They must differ for the "of
    // 3" in the expected lines to hold, so same.dcm, which repeats .10, could not stand in for one
    // of them.
    const Run result =
        run(arguments + QStringList{"--wait", "20", QString("PEER@127.0.0.1:%1").arg(peer.port()), m_left,
                                    m_right, m_folder + "/CT/1.dcm"});
    QVERIFY(result.finished);
    QVERIFY2(result.exitCode == exitCode, result.err.constData());
    QVERIFY2(QString::fromUtf8(result.err).contains(outcome), result.err.constData());
    QVERIFY(result.out.isEmpty());
}

// The hashes are written out as constants, so a change of the algorithm shows up here; such a
// change would move files to other shards. For a check by hand: 16 leaves remainder 1 when divided
// by 3, so the digit sum decides, and the digits of 0x391fed3876aaa41f add up to 129, which 3
// divides, hence shard 0 of 3.
void CliTest::shardHash_data()
{
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<quint64>("hash");
    QTest::addColumn<quint64>("ofThree");
    QTest::addColumn<quint64>("ofSeven");

    QTest::newRow("a/b.dcm") << QByteArray("a/b.dcm") << quint64(0x391fed3876aaa41fULL) << quint64(0)
                             << quint64(2);
    // The key is hashed as its UTF-8 bytes, in which the umlaut counts as two.
    QTest::newRow("CT/Mueller/0001.dcm") << QByteArray("CT/M\xC3\xBCller/0001.dcm")
                                         << quint64(0x61a753b1f8387476ULL) << quint64(0) << quint64(5);
}

// Checks the hash itself and then that the shard text "K/N" accepts the key whose hash modulo N is
// K. For "a/b.dcm" that is "0/3" and "2/7".
void CliTest::shardHash()
{
    QFETCH(QByteArray, key);
    QFETCH(quint64, hash);
    QFETCH(quint64, ofThree);
    QFETCH(quint64, ofSeven);
    QCOMPARE(quint64(Quillon::Cli::fnv1a64(key.toStdString())), hash);
    QVERIFY(Quillon::Cli::Shard::parse(QString("%1/3").arg(ofThree)).holds(key.toStdString()));
    QVERIFY(Quillon::Cli::Shard::parse(QString("%1/7").arg(ofSeven)).holds(key.toStdString()));
}

namespace {

// The paths of the records of a store report with the given outcome.
QStringList reportPaths(const QString& reportFile, const std::string& outcome)
{
    QFile file(reportFile);
    // A failure is returned as if it were a path, so the caller's comparison fails and prints the
    // reason, where an empty list would look like a report without matching rows.
    if (!file.open(QIODevice::ReadOnly)) {
        return {"cannot read " + reportFile};
    }
    const auto records = Quillon::readCsv(file.readAll().toStdString());
    if (!records) {
        return {"not CSV: " + reportFile};
    }
    QStringList paths;
    // Starts at 1 to pass over the header. The path is the first cell and the outcome the second,
    // and a record with fewer than two cells is passed over as well.
    for (std::size_t i = 1; i < records->size(); ++i) {
        if ((*records)[i].size() > 1 && (*records)[i][1] == outcome) {
            paths << QString::fromStdString((*records)[i][0]);
        }
    }
    // Callers compare with a fixed list, so they have to give the expected paths in sorted order
    // too.
    paths.sort();
    return paths;
}

} // namespace

// Folders and a list on standard input, over one association, with a report; a file that is no DICOM is
// skipped and does not count against the outcome.
void CliTest::store()
{
    // Two files come from the folder and two from the list, which makes 4 sent; notes.txt is the 1
    // skipped.
    StoreScp storescp;
    QVERIFY(storescp.port() != 0);
    QTemporaryDir extra;
    QFile notDicom(extra.filePath("notes.txt"));
    QVERIFY(notDicom.open(QIODevice::WriteOnly));
    notDicom.write("not DICOM");
    // The content has to be on disk before the child scans the folder.
    notDicom.close();
    QProcess* process =
        start({"store", "--report", m_dir.filePath("store.csv"), "--files-from", "-",
               QString("STORESCP@127.0.0.1:%1").arg(storescp.port()), m_folder, extra.path()});
    QVERIFY(process->waitForStarted(10000));
    process->write((m_left + "\n" + m_right + "\n").toUtf8());
    // Closing the channel gives the child the end of its input. Without it the child would go on
    // waiting for more paths and the test would run into its time limit.
    process->closeWriteChannel();
    QVERIFY(process->waitForFinished(30000));
    const QByteArray err = process->readAllStandardError();
    QVERIFY2(process->exitCode() == 0, err.constData());
    QVERIFY2(err.contains("I: 4 sent, 0 sent with warning, 0 failed, 1 skipped, 0 not sent"),
             err.constData());
    QCOMPARE(reportPaths(m_dir.filePath("store.csv"), "sent"),
             (QStringList{m_left, m_right, m_folder + "/CT/1.dcm", m_folder + "/CT/2.dcm"}));
    // Counts what arrived at the peer, so the report is not the sole evidence. The four files have
    // different instance UIDs.
    QCOMPARE(QDir(storescp.folder()).entryList(QDir::Files).size(), 4);
}

// The three shards of a tree send every file once; each file goes to the shard its key's hash names.
void CliTest::storeShardsCoverTheTree()
{
    QTemporaryDir tree;
    QStringList all;
    // Spreads 12 files over the folders S0 to S2, for example number 7 as S1/7.dcm. They are
    // copies of one file with one instance UID, so the split can rest on nothing but their paths.
    for (int i = 0; i < 12; ++i) {
        const QString relative = QString("S%1/%2.dcm").arg(i % 3).arg(i);
        QVERIFY(QDir(tree.path()).mkpath(QString("S%1").arg(i % 3)));
        QVERIFY(QFile::copy(m_left, tree.filePath(relative)));
        all << tree.filePath(relative);
    }
    all.sort();
    StoreScp storescp;
    QVERIFY(storescp.port() != 0);
    QStringList union_;
    for (int k = 0; k < 3; ++k) {
        const QString report = m_dir.filePath(QString("shard%1.csv").arg(k));
        const Run result = run({"store", "--shard", QString("%1/3").arg(k), "--report", report,
                                QString("STORESCP@127.0.0.1:%1").arg(storescp.port()), tree.path()});
        QVERIFY2(result.exitCode == 0, result.err.constData());
        const QStringList sent = reportPaths(report, "sent");
        for (const QString& path : sent) {
            // The key is the path relative to the folder given on the command line, not the
            // absolute one, so it does not depend on where the temporary folder lies.
            const std::string key = QDir(tree.path()).relativeFilePath(path).toStdString();
            QCOMPARE(Quillon::Cli::fnv1a64(key) % 3, quint64(k));
        }
        union_ << sent;
    }
    union_.sort();
    // Comparing the sorted lists shows two things at once: a file that no shard sent would be
    // missing, and one that two shards sent would appear twice.
    QCOMPARE(union_, all);
}

// A journal whose last line was cut off: the whole lines are not sent again, the cut line's file is, and the
// new lines start on a line of their own.
void CliTest::storeJournalCutOff()
{
    const QString journal = m_dir.filePath("cut.journal");
    QFile file(journal);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // A journal line is the instance UID, a tab, the path and a line end. The first line is whole
    // and names CT/1.dcm; the second stops within the UID and has no line end.
    file.write("1.2.826.0.1.3680043.2.1125.21\t" + (m_folder + "/CT/1.dcm").toUtf8() + "\n1.2.826.0.1.36");
    file.close();
    StoreScp storescp;
    QVERIFY(storescp.port() != 0);
    const Run result = run({"store", "-v", "--journal", journal, "--report", m_dir.filePath("cut.csv"),
                            QString("STORESCP@127.0.0.1:%1").arg(storescp.port()), m_folder});
    QVERIFY2(result.exitCode == 0, result.err.constData());
    QVERIFY2(result.err.contains("1 already in the journal"), result.err.constData());
    // CT/1.dcm is known from the whole line, so just the second file of the folder is sent.
    QCOMPARE(reportPaths(m_dir.filePath("cut.csv"), "sent"), QStringList{m_folder + "/CT/2.dcm"});
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = file.readAll().split('\n');
    // The whole line, the cut one, the new one and the empty piece after the last line end make 4.
    // Had the new line been appended directly to the cut one, there would be 3, and the new entry
    // could not be read back.
    QCOMPARE(lines.size(), 4);
    QCOMPARE(lines[1], QByteArray("1.2.826.0.1.36"));
    QCOMPARE(lines[2], "1.2.826.0.1.3680043.2.1125.22\t" + (m_folder + "/CT/2.dcm").toUtf8());
    QVERIFY(lines[3].isEmpty());
    // The object is left closed before the next run appends to or reads the same journal.
    file.close();

    // With both files noted now, the second run has nothing to send, which also shows that the cut
    // line remaining in the middle does not stop the journal from being read.
    const Run again =
        run({"store", "--journal", journal, QString("STORESCP@127.0.0.1:%1").arg(storescp.port()), m_folder});
    QVERIFY2(again.exitCode == 0, again.err.constData());
    QVERIFY2(again.err.contains("I: Store finished: nothing left to send (2 already in the journal"),
             again.err.constData());
}

// The journal holds each confirmed instance as soon as its answer came: a store killed while the peer holds
// back the third answer leaves the first two noted.
void CliTest::storeJournalAsItGoes()
{
    const QString journal = m_dir.filePath("killed.journal");
    // The polling below counts lines, so lines from an earlier journal would end it too soon.
    QFile::remove(journal);
    TestPeer peer({"--answer-then-silent", "2"});
    QVERIFY(peer.port() != 0);
    QProcess* process = start({"store", "--journal", journal, QString("PEER@127.0.0.1:%1").arg(peer.port()),
                               m_left, m_right, m_folder + "/CT/1.dcm", m_folder + "/CT/2.dcm"});
    QVERIFY(process->waitForStarted(10000));
    QVERIFY2(peer.waitForOutput("answered 2, staying silent", 20000), qPrintable(peer.output()));
    // The second answer may still be on its way to the journal.
    QDeadlineTimer deadline(20000);
    QByteArray text;
    // Two line ends mean two whole lines, so a line that is just being written is not taken as
    // complete. The deadline ends the loop if they do not appear, and the comparison at the end
    // then fails.
    while (text.count('\n') < 2 && !deadline.hasExpired()) {
        // Serves as a pause of up to 50 ms between two looks at the file; the child is not
        // expected to end here.
        process->waitForFinished(50);
        QFile file(journal);
        text = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    // On Unix this sends SIGKILL, which the child cannot catch, so it gets no chance to write
    // anything on the way out. What the file holds was written while the job ran.
    process->kill();
    QVERIFY(process->waitForFinished(10000));
    QFile file(journal);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The exact comparison also rules out entries for the third and fourth file, which the peer
    // did not confirm.
    QCOMPARE(file.readAll(), "1.2.826.0.1.3680043.2.1125.10\t" + m_left.toUtf8() +
                                 "\n1.2.826.0.1.3680043.2.1125.11\t" + m_right.toUtf8() + "\n");
}

// Covers a readable file, where standard error stays empty, and a missing one, where standard
// output stays empty and the exit code is 1.
void CliTest::dump()
{
    const Run result = run({"dump", m_right});
    QCOMPARE(result.exitCode, 0);
    QVERIFY(QString::fromUtf8(result.out).contains(QString::fromUtf8("(0010,0010) PN [M\xC3\xBCller^Hans]")));
    QVERIFY(result.out.contains("# Dicom-Meta-Information-Header"));
    QVERIFY2(result.err.isEmpty(), result.err.constData());

    const Run missing = run({"dump", m_dir.filePath("missing.dcm")});
    QCOMPARE(missing.exitCode, 1);
    QVERIFY(missing.out.isEmpty());
    QVERIFY(missing.err.startsWith("E: Dumping '"));
}

void CliTest::tagsAligned()
{
    const Run result = run({"tags", "-t", "PatientName", "-t", "0008,0060", m_left, m_right});
    QCOMPARE(result.exitCode, 0);
    QVERIFY2(result.err.isEmpty(), result.err.constData());
    // The text is split after decoding, so the positions below count characters. The name with the
    // umlaut has 11 characters but 12 bytes; padding by bytes would shift the modality of that row
    // against its heading.
    const QStringList lines = QString::fromUtf8(result.out).split('\n');
    // The header, two rows and the empty piece after the last line end.
    QCOMPARE(lines.size(), 4);
    QVERIFY(lines[3].isEmpty());
    QVERIFY(lines[0].startsWith("Path"));
    const int nameColumn = lines[0].indexOf("PatientName (0010,0010)");
    const int modalityColumn = lines[0].indexOf("Modality (0008,0060)");
    QVERIFY(nameColumn > 0 && modalityColumn > nameColumn);
    QVERIFY(lines[1].startsWith(m_left));
    QCOMPARE(lines[1].mid(nameColumn, 8), QString("Doe^John"));
    QCOMPARE(lines[2].mid(nameColumn, 11), QString::fromUtf8("M\xC3\xBCller^Hans"));
    // Taking the rest of the line also shows that the last column is not padded with spaces.
    QCOMPARE(lines[1].mid(modalityColumn), QString("CT"));
    QCOMPARE(lines[2].mid(modalityColumn), QString("CT"));
}

void CliTest::tagsCsv()
{
    const Run result = run({"tags", "--csv", "-t", "PatientName", "-t", "SOPInstanceUID", m_right, m_folder});
    QCOMPARE(result.exitCode, 0);
    QVERIFY2(result.err.isEmpty(), result.err.constData());
    QVERIFY(result.out.startsWith(Quillon::utf8ByteOrderMark));
    std::string error;
    const auto records = Quillon::readCsv(result.out.toStdString(), &error);
    QVERIFY2(records, error.c_str());
    // The header, the single file and the two files found in the folder.
    QCOMPARE(records->size(), std::size_t(4));
    // The first cell equals a bare "Path", so readCsv() has removed the byte order mark that the
    // raw output was just seen to start with.
    QCOMPARE((*records)[0],
             (std::vector<std::string>{"Path", "PatientName (0010,0010)", "SOPInstanceUID (0008,0018)"}));
    QCOMPARE((*records)[1], (std::vector<std::string>{m_right.toStdString(), "M\xC3\xBCller^Hans",
                                                      "1.2.826.0.1.3680043.2.1125.11"}));
    // The row of the file named first on the command line is checked in its place above, but the
    // order within the folder is left open.
    std::vector<std::string> names{(*records)[2][1], (*records)[3][1]};
    std::sort(names.begin(), names.end());
    QCOMPARE(names, (std::vector<std::string>{"One^A", "Two^B"}));
}

void CliTest::tagsWithUnreadableFile()
{
    QTemporaryDir folder;
    QVERIFY(QFile::copy(m_left, folder.filePath("good.dcm")));
    QFile bad(folder.filePath("bad.dcm"));
    QVERIFY(bad.open(QIODevice::WriteOnly));
    bad.write("not DICOM at all");
    bad.close();
    const Run result = run({"tags", "-t", "PatientName", folder.path()});
    // Some files were read and one was not, which gives 3, the code for a partial result; dump,
    // whose one file is missing, ends with 1.
    QCOMPARE(result.exitCode, 3);
    QVERIFY(result.out.contains("Doe^John"));
    // An unreadable file gets no row in the table and is named in the error messages instead.
    QVERIFY(!result.out.contains("bad.dcm"));
    QVERIFY2(result.err.contains("E: ") && result.err.contains("bad.dcm"), result.err.constData());
}

void CliTest::refusedFiles_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("words");

    // Each text is matched right after the quoted file name, so it has to begin as the message
    // goes on from there.
    const QString nested = "nests sequences 10000 levels deep; Orvane reads at most 64";
    const QString inflated =
        "is deflated and inflates past 268435456 bytes (256 MiB reached); Orvane inflates "
        "at most 256 MiB";
    // FILE stands for the refused file; STORESCP for the address of a storescp of the test.
    for (const auto& [kind, words] :
         {std::pair<QString, QString>{"nested", nested}, {"deflated", inflated}}) {
        const QByteArray name = kind.toUtf8();
        // The row name joins the kind of file and the command, so a failure tells which
        // combination broke.
        QTest::newRow(name + ", dump") << QStringList{"dump", "FILE"} << kind << words;
        // A tag past the nesting and the deflated zeros: the load must read them to find it.
        QTest::newRow(name + ", tags") << QStringList{"tags", "-t", "0042,0011", "FILE"} << kind << words;
        QTest::newRow(name + ", diff") << QStringList{"diff", "FILE", "LEFT"} << kind << words;
    }
    QTest::newRow("nested, store") << QStringList{"store", "STORESCP", "FILE"} << "nested" << nested;
}

// A file nested 10,000 levels deep, which would overflow the stack of the toolkit's reader, and a deflated
// one that inflates past the limit, are refused by every command that reads files, with the words that say
// why and the exit code that the command gives any file it cannot read.
void CliTest::refusedFiles()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, kind);
    QFETCH(QString, words);
    using namespace DataSetBytes;
    // The same class and instance UIDs appear in the data set and in the meta header put before it
    // below, which keeps the file consistent apart from the feature under test.
    const std::string named = namedInstance("1.2.840.10008.5.1.4.1.1.7", "1.2.826.0.1.5550199.98.1");
    // The transfer syntax in the meta header has to fit the bytes after it: 1.2.840.10008.1.2.1 is
    // plain explicit little endian, and the one ending in .99 is its deflated form. The bomb's 300
    // << 20 is 314572800 bytes, above the limit of 268435456.
    const std::string bytes =
        kind == "nested"
            ? metaHeader("1.2.840.10008.5.1.4.1.1.7", "1.2.826.0.1.5550199.98.1", "1.2.840.10008.1.2.1") +
                  named + nested(10000)
            : metaHeader("1.2.840.10008.5.1.4.1.1.7", "1.2.826.0.1.5550199.98.1", "1.2.840.10008.1.2.1.99") +
                  deflateBomb(named, 300u << 20);
    QTemporaryDir folder;
    const QString refused = folder.filePath("refused.dcm");
    const QString garbage = folder.filePath("garbage.dcm");
    QFile file(refused);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // The size is passed along because the data contains zero bytes, at which a plain C string
    // would end.
    file.write(bytes.data(), qint64(bytes.size()));
    file.close();
    QFile notDicom(garbage);
    QVERIFY(notDicom.open(QIODevice::WriteOnly));
    notDicom.write("not DICOM at all");
    notDicom.close();
    StoreScp storescp;
    // Fills the placeholders in a copy of the row, so that the same command can be run once with
    // the refused file and once with the garbage file.
    const auto withFile = [&](const QString& path) {
        QStringList filled = arguments;
        filled.replaceInStrings("STORESCP", QString("STORESCP@127.0.0.1:%1").arg(storescp.port()));
        filled.replaceInStrings("LEFT", m_left);
        filled.replaceInStrings("FILE", path);
        return filled;
    };

    const Run result = run(withFile(refused), 60000);
    QVERIFY2(result.finished && result.exitCode >= 0, result.err.constData());
    QVERIFY2(result.errText().contains("'" + refused + "' " + words), result.err.constData());
    // The second run supplies the exit code to expect, so the test does not fix a number for each
    // command.
    const Run usual = run(withFile(garbage), 60000);
    QVERIFY2(result.exitCode == usual.exitCode, usual.err + result.err);
    // A store passes over a file that is not DICOM and may still end with 0, as store() shows; for
    // the other commands a refused file has to give a failing exit code.
    QVERIFY(result.exitCode != 0 || arguments.front() == "store");
}

// Wrong use of the command line exits with 2 in each row, distinct from the 1 of a job that failed
// and the 3 of one that ended in part. The err column is a part of the message, so a row can leave
// out what comes before and after it.
void CliTest::wrongUse_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("err");

    const QString usage = "Usage: orvane %1 [options]";
    QTest::newRow("unknown option") << QStringList{"echo", "--nonsense", "A@127.0.0.1:104"} << 2
                                    << "orvane echo: Unknown option 'nonsense'.";
    QTest::newRow("no remote") << QStringList{"echo"} << 2 << "the remote AET@HOST:PORT is missing";
    QTest::newRow("remote without AET")
        << QStringList{"echo", "127.0.0.1:104"} << 2 << "is not AET@HOST:PORT";
    QTest::newRow("remote without port") << QStringList{"echo", "A@127.0.0.1"} << 2 << "is not AET@HOST:PORT";
    QTest::newRow("empty remote AET")
        << QStringList{"echo", "@127.0.0.1:104"} << 2 << "invalid remote AE title '': it is empty";
    // The title is 17 letters long, one more than allowed.
    QTest::newRow("remote AET too long")
        << QStringList{"echo", "ABCDEFGHIJKLMNOPQ@127.0.0.1:104"} << 2 << "longer than 16 characters";
    QTest::newRow("own AET with backslash")
        << QStringList{"echo", "--aet", "A\\B", "A@127.0.0.1:104"} << 2 << "invalid own AE title";
    QTest::newRow("own AET of spaces")
        << QStringList{"echo", "--aet", "   ", "A@127.0.0.1:104"} << 2 << "consists of spaces only";
    QTest::newRow("port 0") << QStringList{"echo", "A@127.0.0.1:0"} << 2 << "invalid port '0'";
    // One above 65535, the highest port there is; the row before covers the lower end.
    QTest::newRow("port too large") << QStringList{"echo", "A@127.0.0.1:65536"} << 2
                                    << "invalid port '65536'";
    QTest::newRow("port not a number") << QStringList{"echo", "A@127.0.0.1:x1"} << 2 << "invalid port 'x1'";
    // The host and port are parted at the last colon, so the text before it, "::1", is what the
    // message names as the host.
    QTest::newRow("IPv6 host") << QStringList{"echo", "A@::1:104"} << 2 << "invalid host '::1'";
    QTest::newRow("no host") << QStringList{"echo", "A@:104"} << 2 << "names no host";
    QTest::newRow("timeout 0") << QStringList{"echo", "--timeout", "0", "A@127.0.0.1:104"} << 2
                               << "invalid timeout '0'";
    QTest::newRow("timeout not a number")
        << QStringList{"echo", "--timeout", "soon", "A@127.0.0.1:104"} << 2 << "invalid timeout 'soon'";
    QTest::newRow("two remotes") << QStringList{"echo", "A@127.0.0.1:104", "B@127.0.0.1:104"} << 2
                                 << "echo takes one remote";
    QTest::newRow("find, unknown level")
        << QStringList{"find", "--level", "frame", "A@127.0.0.1:104"} << 2 << "invalid level 'frame'";
    QTest::newRow("find, json and csv") << QStringList{"find", "--json", "--csv", "A@127.0.0.1:104"} << 2
                                        << "--json and --csv exclude each other";
    QTest::newRow("find, unknown key")
        << QStringList{"find", "-k", "Nonsense=1", "A@127.0.0.1:104"} << 2 << "unknown tag 'Nonsense'";
    QTest::newRow("find, key below no sequence")
        << QStringList{"find", "-k", "PatientName.PatientID", "A@127.0.0.1:104"} << 2
        << "PatientName is not a sequence";
    QTest::newRow("commit without path") << QStringList{"commit", "A@127.0.0.1:104"} << 2 << "no PATH given";
    QTest::newRow("commit, missing path")
        << QStringList{"commit", "A@127.0.0.1:104", "nowhere"} << 2 << "'nowhere' does not exist";
    // The path in this row and in similar ones below exists in the working directory, so the
    // option is the one thing wrong with the command line.
    QTest::newRow("commit, listen port 0")
        << QStringList{"commit", "--listen", "0", "A@127.0.0.1:104", "left.dcm"} << 2
        << "invalid listen port '0'";
    QTest::newRow("commit, wait not a number")
        << QStringList{"commit", "--wait", "long", "A@127.0.0.1:104", "left.dcm"} << 2
        << "invalid wait 'long'";
    QTest::newRow("store without path") << QStringList{"store", "A@127.0.0.1:104"} << 2 << "no PATH given";
    QTest::newRow("store, missing path")
        << QStringList{"store", "A@127.0.0.1:104", "nowhere"} << 2 << "'nowhere' does not exist";
    // K counts from 0, so the shards of 3 are 0/3, 1/3 and 2/3.
    QTest::newRow("store, shard K = N")
        << QStringList{"store", "--shard", "3/3", "A@127.0.0.1:104", "left.dcm"} << 2
        << "invalid shard '3/3'";
    QTest::newRow("store, shard of nothing")
        << QStringList{"store", "--shard", "0/0", "A@127.0.0.1:104", "left.dcm"} << 2
        << "invalid shard '0/0'";
    QTest::newRow("store, unknown syntax")
        << QStringList{"store", "--convert", "jpeg9", "A@127.0.0.1:104", "left.dcm"} << 2
        << "unknown syntax 'jpeg9': one of implicit-little";
    QTest::newRow("store, two modes")
        << QStringList{"store", "--parallel", "2", "--one-at-a-time", "A@127.0.0.1:104", "left.dcm"} << 2
        << "exclude each other";
    QTest::newRow("store, parallel 0")
        << QStringList{"store", "--parallel", "0", "A@127.0.0.1:104", "left.dcm"} << 2
        << "invalid --parallel '0'";
    QTest::newRow("store, missing list") << QStringList{"store", "--files-from", "nolist", "A@127.0.0.1:104"}
                                         << 2 << "cannot read the list 'nolist'";
    QTest::newRow("dump without file") << QStringList{"dump"} << 2 << "the FILE to dump is missing";
    QTest::newRow("dump of two files") << QStringList{"dump", "a", "b"} << 2 << "dump takes one FILE";
    QTest::newRow("tags without tag") << QStringList{"tags", "left.dcm"} << 2 << "no tag chosen";
    QTest::newRow("tags without path") << QStringList{"tags", "-t", "PatientName"} << 2 << "no PATH given";
    QTest::newRow("tags, unknown keyword")
        << QStringList{"tags", "-t", "PatientNom", "left.dcm"} << 2 << "unknown tag 'PatientNom'";
    // The element has three digits where four are needed.
    QTest::newRow("tags, bad tag") << QStringList{"tags", "-t", "0010,001", "left.dcm"} << 2
                                   << "invalid tag '0010,001'";
    QTest::newRow("tags, missing path")
        << QStringList{"tags", "-t", "PatientName", "left.dcm", "nowhere"} << 2 << "'nowhere' does not exist";
    QTest::newRow("diff of one file") << QStringList{"diff", "left.dcm"} << 2 << "diff takes two paths";
}

// A refusal has a fixed form: the subcommand's name, the reason and the usage line, on standard
// error. The name is taken from the first argument, so each row has to begin with a subcommand.
void CliTest::wrongUse()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, err);

    const Run result = run(arguments);
    QCOMPARE(result.exitCode, exitCode);
    QVERIFY2(result.out.isEmpty(), result.out.constData());
    const QString text = QString::fromUtf8(result.err);
    QVERIFY2(text.startsWith(QString("orvane %1: ").arg(arguments.first())), qPrintable(text));
    QVERIFY2(text.contains(err), qPrintable(text));
    QVERIFY2(text.contains(QString("Usage: orvane %1 [options]").arg(arguments.first())), qPrintable(text));
}

// The marker is text that the peer prints on reaching the stage at which it falls silent. The
// arguments begin with the subcommand, and what follows it is placed after the peer's address.
void CliTest::stopSignalEnds_data()
{
    QTest::addColumn<QStringList>("peerOptions");
    QTest::addColumn<QString>("marker");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("outcome");
    QTest::addColumn<QByteArray>("out");

    QTest::newRow("echo, silent association")
        << QStringList{"--association", "silent"} << "staying silent" << QStringList{"echo"}
        << "W: C-ECHO stopped by the user" << QByteArray();
    // The array is closed although no response came, so a reader of the output still gets valid
    // JSON.
    QTest::newRow("find --json, silent after the request")
        << QStringList{"--requests", "silent"} << "request arrived" << QStringList{"find", "--json"}
        << "W: Find stopped by the user: 0 responses had arrived" << QByteArray("[]\n");
    QTest::newRow("store, silent after the request")
        << QStringList{"--requests", "silent"} << "request arrived"
        << QStringList{"store", "left.dcm", "right.dcm"}
        << "E: Store failed: Stopped: the peer did not answer the C-STORE-RQ within 2 s of the stop"
        << QByteArray();
}

// SIGTERM stops the job as the window's Stop does: the outcome line is written, the results are closed, and
// the process ends well within 5 s although the peer never answers.
void CliTest::stopSignalEnds()
{
    QFETCH(QStringList, peerOptions);
    QFETCH(QString, marker);
    QFETCH(QStringList, arguments);
    QFETCH(QString, outcome);
    QFETCH(QByteArray, out);

    TestPeer peer(peerOptions);
    QVERIFY(peer.port() != 0);
    QProcess* process = start(
        QStringList{arguments.first(), "--timeout", "60", QString("SILENT@127.0.0.1:%1").arg(peer.port())} +
        arguments.mid(1));
    QVERIFY(process->waitForStarted(10000));
    // The signal must not be sent earlier: the child might not have installed its handler or
    // reached the stage that the row is about.
    QVERIFY2(peer.waitForOutput(marker, 20000), qPrintable(peer.output()));
    QElapsedTimer sinceSignal;
    sinceSignal.start();
    process->terminate();
    // Waits longer than the 5 s allowed, so that a child that ends late is reported with its
    // actual time below.
    QVERIFY2(process->waitForFinished(20000), "the job did not end after SIGTERM");
    const qint64 elapsed = sinceSignal.elapsed();
    // A child killed by an unhandled SIGTERM would be reported as a crash, so this shows that the
    // signal was handled.
    QCOMPARE(process->exitStatus(), QProcess::NormalExit);
    QCOMPARE(process->exitCode(), 3);
    QVERIFY2(elapsed < 5000, qPrintable(QString("ended %1 ms after SIGTERM").arg(elapsed)));
    const QString err = QString::fromUtf8(process->readAllStandardError());
    QVERIFY2(err.contains(outcome), qPrintable(err));
    QCOMPARE(process->readAllStandardOutput(), out);
}

// A store whose job cannot end after SIGTERM (the peer never answers the association request) is left behind
// some seconds after the signal: its report is written all the same, with a row for every file that says why
// it has no answer. Meanwhile the process shows what it has loaded.
void CliTest::stopLeftUnfinishedWritesTheReport()
{
    TestPeer peer({"--association", "silent"});
    QVERIFY(peer.port() != 0);
    const QString report = m_dir.filePath("unfinished.csv");
    // Makes sure that the report read at the end comes from this run.
    QFile::remove(report);
    QProcess* process = start({"store", "--timeout", "60", "--report", report,
                               QString("SILENT@127.0.0.1:%1").arg(peer.port()), m_left, m_right});
    QVERIFY(process->waitForStarted(10000));
    QVERIFY2(peer.waitForOutput("staying silent", 20000), qPrintable(peer.output()));
    // A subcommand's process does without the window's libraries, whose loading would cost every start.
    QFile maps(QString("/proc/%1/maps").arg(process->processId()));
    QVERIFY(maps.open(QIODevice::ReadOnly));
    const QByteArray mapped = maps.readAll();
    // Finding the core library proves that the list was really read; otherwise the check for
    // missing libraries would also pass on empty text.
    QVERIFY(mapped.contains("libQt5Core"));
    QVERIFY2(!mapped.contains("libQt5Widgets") && !mapped.contains("libQt5Gui"), mapped.constData());
    process->terminate();
    QVERIFY2(process->waitForFinished(20000), "the store did not end after SIGTERM");
    QCOMPARE(process->exitStatus(), QProcess::NormalExit);
    QCOMPARE(process->exitCode(), 3);
    const QString err = QString::fromUtf8(process->readAllStandardError());
    QVERIFY2(err.contains("E: The job did not end within 3.5 s of the stop"), qPrintable(err));
    // Both files have a row although neither was sent, so the report covers the whole job.
    QCOMPARE(reportPaths(report, "not sent"), (QStringList{m_left, m_right}));
    QFile file(report);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    // Once for each of the two files.
    QCOMPARE(text.count("left unfinished: not sent, or sent without an answer"), 2);
}

// Runs that read or write the window's settings or its job logs would leave them below the home.
void CliTest::leavesNoSettingsOrLogs()
{
    // Runs two commands that succeed, so the home is checked after real work even if this test is
    // run alone.
    StoreScp storescp;
    QVERIFY(storescp.port() != 0);
    QCOMPARE(run({"echo", QString("STORESCP@127.0.0.1:%1").arg(storescp.port())}).exitCode, 0);
    QCOMPARE(run({"dump", m_left}).exitCode, 0);
    // Hidden entries are included because settings commonly lie in dot folders such as .config,
    // which a plain listing would leave out.
    const QStringList left =
        QDir(m_home.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    QVERIFY2(left.isEmpty(), qPrintable(left.join(", ")));
    // Settings could also be written next to the executable, where a check of the home would miss
    // them.
    QVERIFY(!QFile::exists(QFileInfo(ORVANE_EXECUTABLE).dir().filePath("Orvane.ini")));
}

// Creates a QCoreApplication instead of a GUI one, so the tests themselves also run without a
// display. The .moc file is included after it because a class with Q_OBJECT declared in a source
// file needs its generated code in the same file.
QTEST_GUILESS_MAIN(CliTest)
#include "test_cli.moc"
