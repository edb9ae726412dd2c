/*
 * Runs FindTask against DCMTK's own servers and against a test peer whose arguments choose its
 * behaviour, then checks the signals, the log and the returned identifiers. Dataset helpers build
 * the served files and the queries. Where the job may run to its end undisturbed, FindRun executes
 * it inside its constructor, so the checks start with the outcome complete. The stop tests need
 * the job under way while they act, so they use RunningJob and wait for the peer's output before
 * they cancel. The network timeout outlasts the test that sets it, so tests that raise it must put
 * it back.
 */
#include "FindPeers.h"
#include "MessageLog.h"
#include "OpenDescriptors.h"
#include "RunningJob.h"
#include "TestPeer.h"

#include "dicom/Network.h"
#include "tasks/FindTask.h"
#include "tasks/Reporter.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <QSignalSpy>
#include <QtTest>

#include <algorithm>

using namespace Quillon;

namespace {

// The text dump2dcm reads for one scheduled step of a worklist; name is taken as bytes in charset.
QByteArray worklistEntry(const QByteArray& accession, const QByteArray& name, const QByteArray& patientId,
                         const QByteArray& modality, const QByteArray& charset = "ISO_IR 100")
{
    // The accession number is reused to tell entries apart: "A1" also gives "RPA1", "Step A1" and
    // "SPSA1". The study UID ends in the last character of patientId, "P1" giving ".1", so that
    // character must be a digit and differ between entries. The fffe tags open the item, close it
    // and close the sequence.
    return "(0008,0005) CS [" + charset +
           "]\n"
           "(0008,0050) SH [" +
           accession + "]\n(0010,0010) PN [" + name + "]\n(0010,0020) LO [" + patientId +
           "]\n(0020,000d) UI [1.2.826.0.1.5550199.99.1." + patientId.right(1) +
           "]\n(0032,1060) LO [Scan]\n(0040,1001) SH [RP" + accession +
           "]\n(0040,0100) SQ\n(fffe,e000) -\n(0008,0060) CS [" + modality +
           "]\n(0040,0001) AE [STATION]\n(0040,0002) DA [20261215]\n(0040,0003) TM [090000]\n"
           "(0040,0007) LO [Step " +
           accession + "]\n(0040,0009) SH [SPS" + accession + "]\n(fffe,e00d) -\n(fffe,e0dd) -\n";
}

// The worklist query the editor lays out by default, with (0008,0005) when charset is given.
DcmDataset worklistQuery(const char* charset, const char* patientName = "")
{
    DcmDataset query;
    if (charset) {
        query.putAndInsertString(DCM_SpecificCharacterSet, charset);
    }
    // An empty value is a universal match: it excludes no entry and asks the server to fill the
    // attribute in.
    query.putAndInsertString(DCM_AccessionNumber, "");
    query.putAndInsertString(DCM_PatientID, "");
    query.putAndInsertString(DCM_PatientName, patientName);
    // The item is created with new because insertSequenceItem hands it to the query, which deletes
    // it with the sequence. It must not be deleted here.
    auto* item = new DcmItem();
    item->putAndInsertString(DCM_ScheduledProcedureStepStartDate, "");
    item->putAndInsertString(DCM_ScheduledProcedureStepStartTime, "");
    item->putAndInsertString(DCM_ScheduledProcedureStepDescription, "");
    item->putAndInsertString(DCM_Modality, "");
    query.insertSequenceItem(DCM_ScheduledProcedureStepSequence, item);
    return query;
}

// A secondary capture instance for dcmqrscp's index.
QByteArray instance(const QByteArray& patientId, const QByteArray& name, const QByteArray& study)
{
    // All identifiers derive from study: "2" gives study UID "...99.3.2", series "...99.3.2.0",
    // instance "...99.3.2.1", accession "ACC2" and study ID "S2". Each study therefore holds one
    // instance, and two calls with the same study would produce the same instance UID.
    return "(0008,0016) UI [1.2.840.10008.5.1.4.1.1.7]\n(0008,0018) UI [1.2.826.0.1.5550199.99.3." + study +
           ".1]\n(0008,0020) DA [20261201]\n(0008,0030) TM [120000]\n(0008,0050) SH [ACC" + study +
           "]\n(0008,0060) CS [OT]\n(0010,0010) PN [" + name + "]\n(0010,0020) LO [" + patientId +
           "]\n(0020,000d) UI [1.2.826.0.1.5550199.99.3." + study +
           "]\n(0020,000e) UI [1.2.826.0.1.5550199.99.3." + study + ".0]\n(0020,0010) SH [S" + study + "]\n";
}

// Runs one find job on the test's thread and keeps what it reported and signalled.
struct FindRun
{
    FindRun(int port, const QString& remoteAet, int level, DcmDataset query)
        : task(FindTask::Parameters{"ORVANE",
                                    Dicom::RemoteNode{remoteAet.toStdString(), "127.0.0.1", port},
                                    level,
                                    std::move(query),
                                    {}},
               &reporter),
          log(reporter), succeeded(&task, &FindTask::findSucceeded), failed(&task, &FindTask::findFailed)
    {
        // This must stay in the body: the log and both spies are attached by then, so they catch
        // everything the job emits while run() blocks.
        task.run();
    }

    // Both signals carry the received identifiers as their first argument, so a failed job can
    // still be asked what had arrived. With neither signal the text is empty and responses() gives
    // 0.
    QString result() const
    {
        const QSignalSpy& spy = succeeded.isEmpty() ? failed : succeeded;
        return spy.isEmpty() ? QString() : spy.first().first().toString();
    }
    // DCMTK prints this header once for each data set it dumps, so counting it counts the
    // identifiers.
    int responses() const { return result().count("# Dicom-Data-Set"); }
    // Needs at least one logged message; last() on an empty list is undefined.
    MessageLog::Message last() const { return log.messages.last(); }

    // The declaration order is the construction order. The task and the log take the reporter, and
    // the spies take the task, so each must follow what it refers to; destruction then runs the
    // other way round.
    Reporter reporter;
    FindTask task;
    MessageLog log;
    QSignalSpy succeeded;
    QSignalSpy failed;
};

const QString worklistFailure = "Find failed: ";

} // namespace

// Each private slot is one test, and a slot of the same name ending in _data supplies its rows.
// QFETCH finds a column by its name and type, so a renamed or retyped column has to change in both
// slots.
class FindTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // Silent peers end the waits after a few seconds instead of a minute.
        Dicom::setNetworkTimeout(std::chrono::seconds(5));
    }

    // wlmscpfs answers from worklist files in various character sets: the identifiers show in UTF-8 and
    // keep declaring their set, a byte that is not valid in it shows as U+FFFD with a Warning naming the set
    // and the element, and a query value goes out in the declared set (sent as UTF-8 it would not match).
    void worklist_data()
    {
        QTest::addColumn<QByteArrayList>("entries");
        QTest::addColumn<QByteArray>("charset"); // of the query and of the entries
        QTest::addColumn<QByteArray>("nameKey"); // the query's PatientName, in UTF-8
        // The exact number of identifiers expected, so an entry that should not match makes the
        // row fail too.
        QTest::addColumn<int>("responses");
        QTest::addColumn<QStringList>("shown"); // lines of the result
        QTest::addColumn<QStringList>("warnings");

        // The bytes are ISO 8859-1, where \xfc is ü and \xd8 is Ø. The literal is split after
        // "\xd8" because the following "de" are hex digits and would be read as part of the
        // escape.
        QTest::newRow("accented names, every step")
            << QByteArrayList{worklistEntry("A1", "M\xfcller^J\xfcrgen", "P1", "CT"),
                              worklistEntry("A2",
                                            "\xd8"
                                            "deg\xe5rd^\xc5se",
                                            "P2", "MR")}
            << QByteArray("ISO_IR 100") << QByteArray() << 2
            << QStringList{QString::fromUtf8("(0010,0010) PN [Müller^Jürgen]"),
                           QString::fromUtf8("(0010,0010) PN [Ødegård^Åse]"), "(0040,0007) LO [Step A2]"}
            << QStringList();
        // The name of the standard's Japanese example, in the bytes it gives for "\ISO 2022 IR 87".
        const QByteArray japanese = "Yamada^Tarou=\x1b$B;3ED\x1b(B^\x1b$BB@O:\x1b(B="
                                    "\x1b$B$d$^$@\x1b(B^\x1b$B$?$m$&\x1b(B";
        // The leading backslash leaves the first value of the character set empty, which means the
        // default repertoire; the second value allows the escapes. ESC $ B switches to two-byte
        // characters and ESC ( B returns to ASCII before each ^ or =.
        QTest::newRow("Japanese name")
            << QByteArrayList{worklistEntry("A1", japanese, "P1", "CT", "\\ISO 2022 IR 87")}
            << QByteArray("\\ISO 2022 IR 87") << QByteArray() << 1
            << QStringList{QString::fromUtf8("(0010,0010) PN [Yamada^Tarou=山田^太郎=やまだ^たろう]")}
            << QStringList();
        // The byte 0xff occurs nowhere in valid UTF-8. It alone becomes U+FFFD, whose UTF-8 form
        // is ef bf bd, while the text on both sides of it survives.
        QTest::newRow("undecodable value")
            << QByteArrayList{worklistEntry("A1", "Bad\xff^Name", "P1", "CT", "ISO_IR 192")}
            << QByteArray("ISO_IR 192") << QByteArray() << 1
            << QStringList{QString::fromUtf8("(0010,0010) PN [Bad\xef\xbf\xbd^Name]")}
            << QStringList{"The value of (0010,0010) PatientName could not be decoded from the character set "
                           "'ISO_IR 192': the bytes that are not valid in it show as U+FFFD"};
        // The key is given as UTF-8, c3 bc for ü, and has to reach the server as the single byte
        // fc. "Muller^Hans" is there to show that the key filters: only one of the two entries may
        // come back.
        QTest::newRow("query value in the declared set")
            << QByteArrayList{worklistEntry("A1", "M\xfcller^J\xfcrgen", "P1", "CT"),
                              worklistEntry("A2", "Muller^Hans", "P2", "MR")}
            << QByteArray("ISO_IR 100") << QByteArray("M\xc3\xbcller*") << 1
            << QStringList{QString::fromUtf8("(0010,0010) PN [Müller^Jürgen]")} << QStringList();
    }

    void worklist()
    {
        QFETCH(QByteArrayList, entries);
        QFETCH(QByteArray, charset);
        QFETCH(QByteArray, nameKey);
        QFETCH(int, responses);
        QFETCH(QStringList, shown);
        QFETCH(QStringList, warnings);
        WorklistScp scp(entries);
        // Port 0 means that no server was set up, for example because dump2dcm rejected an entry;
        // failure() then gives the reason.
        QVERIFY2(scp.port(), qPrintable(scp.failure()));
        // An empty nameKey still yields a pointer to an empty string, not null, so PatientName
        // goes out as an empty key. Level 0 selects the worklist query.
        FindRun run(scp.port(), "WLM", 0, worklistQuery(charset.constData(), nameKey.constData()));

        QCOMPARE(run.succeeded.size(), 1);
        QCOMPARE(run.responses(), responses);
        const QString result = run.result();
        for (const QString& line : shown) {
            QVERIFY2(result.contains(line), qPrintable(line + " in\n" + result));
        }
        // The identifiers keep showing the character set they declare.
        QCOMPARE(result.count("(0008,0005) CS [" + QString::fromLatin1(charset) + "]"), responses);
        // The whole list is compared, so rows that expect no warning fail on any that appears.
        QCOMPARE(run.log.texts(MessageCategory::Warning), warnings);
        QVERIFY(run.log.errors().isEmpty());
        QCOMPARE(run.last().category, MessageCategory::Info);
        QCOMPARE(run.last().text,
                 QString("Find finished: %1 responses, final status 0x0 (Success)").arg(responses));
    }

    // A Japanese query goes out in the escape sequences of its declared set and comes back decoded.
    void japaneseQueryGoesOutInItsEscapes()
    {
        TestPeer peer({"--find-pending", "1"});
        QVERIFY(peer.port());
        const QString name = QString::fromUtf8("ヤマダ^タロウ=山田^太郎");
        FindRun run(peer.port(), "TESTPEER", 0, worklistQuery("\\ISO 2022 IR 87", name.toUtf8().constData()));
        QCOMPARE(run.succeeded.size(), 1);
        // The peer prints the escape byte as the four characters \x1b, hence the doubled
        // backslashes. ヤマダ becomes "%d%^%@" between its escapes; the ^ in it is the second byte of
        // マ, not the separator between name parts.
        QVERIFY2(peer.waitForOutput("query PatientName \\x1b$B%d%^%@\\x1b(B^\\x1b$B%?%m%&\\x1b(B="
                                    "\\x1b$B;3ED\\x1b(B^\\x1b$BB@O:\\x1b(B\n"),
                 qPrintable(peer.output()));
        // The peer sends the received identifier back, so finding the original name here covers
        // decoding as well as encoding.
        QVERIFY2(run.result().contains("(0010,0010) PN [" + name + "]"), qPrintable(run.result()));
        QVERIFY(run.log.texts(MessageCategory::Warning).isEmpty());
    }

    void aValueTheDeclaredSetCannotHoldFailsTheJob()
    {
        // Nothing listens there; the job fails before it would connect.
        ClosedLoopbackPort nothing;
        // The bytes e7 8e 8b are the UTF-8 form of U+738B, a Chinese character that ISO 8859-1
        // does not contain.
        FindRun run(nothing.port(), "WLM", 0, worklistQuery("ISO_IR 100", "\xe7\x8e\x8b*"));
        QCOMPARE(run.failed.size(), 1);
        QCOMPARE(run.log.errors().size(), 1);
        // The text matters as much as the failure: a connection error here would mean that the job
        // tried the network before it encoded the query.
        QVERIFY2(run.log.errors().first().startsWith(
                     "Find failed: The value of (0010,0010) PatientName cannot be encoded in the declared "
                     "character set 'ISO_IR 100'"),
                 qPrintable(run.log.errors().first()));
    }

    // The test peer returns the identifier it received, so what went out can be read back.
    void identifierCharacterSet_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<QString>("declared");
        QTest::addColumn<bool>("warned");
        // An empty declared means that (0008,0005) must be absent from what was sent, not present
        // with an empty value.
        QTest::newRow("ascii stays as built") << QByteArray("Doe^J*") << QString() << false;
        // A name outside ASCII with no declared set makes the job add ISO_IR 192 itself and say so
        // in one Warning.
        QTest::newRow("utf-8 declared when none is") << QByteArray("M\xc3\xbcller*") << "ISO_IR 192" << true;
    }

    void identifierCharacterSet()
    {
        QFETCH(QByteArray, name);
        QFETCH(QString, declared);
        QFETCH(bool, warned);
        TestPeer peer({"--find-pending", "1"});
        QVERIFY(peer.port());
        // The null charset leaves (0008,0005) out of the query, so if the element comes back, the
        // job added it.
        FindRun run(peer.port(), "TESTPEER", 0, worklistQuery(nullptr, name.constData()));
        QCOMPARE(run.succeeded.size(), 1);
        const QString result = run.result();
        // Checks both directions at once: the element has to be present when a set is expected and
        // absent when none is.
        QCOMPARE(result.contains("(0008,0005)"), !declared.isEmpty());
        if (!declared.isEmpty()) {
            QVERIFY(result.contains(QString("(0008,0005) CS [%1]").arg(declared)));
        }
        QVERIFY(result.contains(QString::fromUtf8(name)));
        const QStringList warnings = run.log.texts(MessageCategory::Warning);
        QCOMPARE(warnings.size(), warned ? 1 : 0);
        if (warned) {
            QVERIFY(warnings.first().contains("ISO_IR 192"));
        }
    }

    void patientAndStudyAgainstQueryRetrieve_data()
    {
        QTest::addColumn<int>("level");
        QTest::addColumn<QString>("retrieveLevel");
        QTest::addColumn<QStringList>("expected");
        // Three instances are served but P1 owns two of them, so the patient level gives two
        // responses and the study level three.
        QTest::newRow("patient") << 1 << "PATIENT"
                                 << QStringList{"(0010,0020) LO [P1]", "(0010,0020) LO [P2]"};
        QTest::newRow("study") << 2 << "STUDY"
                               << QStringList{"(0008,0050) SH [ACC1]", "(0008,0050) SH [ACC2]",
                                              "(0008,0050) SH [ACC3]"};
    }

    void patientAndStudyAgainstQueryRetrieve()
    {
        QFETCH(int, level);
        QFETCH(QString, retrieveLevel);
        QFETCH(QStringList, expected);
        QueryRetrieveScp scp({instance("P1", "Doe^Jane", "1"), instance("P1", "Doe^Jane", "2"),
                              instance("P2", "Roe^Richard", "3")});
        QVERIFY2(scp.port(), qPrintable(scp.failure()));
        DcmDataset query;
        query.putAndInsertString(DCM_QueryRetrieveLevel, retrieveLevel.toLatin1().constData());
        query.putAndInsertString(DCM_PatientID, "");
        query.putAndInsertString(DCM_PatientName, "");
        // These two keys describe a study, so they are asked for only at that level. The expected
        // accession lines of the study row depend on the first.
        if (level == 2) {
            query.putAndInsertString(DCM_AccessionNumber, "");
            query.putAndInsertString(DCM_StudyInstanceUID, "");
        }
        FindRun run(scp.port(), "QRSCP", level, std::move(query));
        // Comes before the count so that a failed query shows its own error text instead of just a
        // wrong number.
        QVERIFY2(run.log.errors().isEmpty(), qPrintable(run.log.errors().join('\n')));
        QCOMPARE(run.responses(), expected.size());
        for (const QString& line : expected) {
            QVERIFY2(run.result().contains(line), qPrintable(line));
        }
        QCOMPARE(run.last().text,
                 QString("Find finished: %1 responses, final status 0x0 (Success)").arg(expected.size()));
    }

    // How each answer of a peer ends the job: its responses, its last log line and its signal.
    void answers_data()
    {
        QTest::addColumn<QStringList>("peerArguments");
        QTest::addColumn<int>("responses");
        QTest::addColumn<bool>("succeeds");
        QTest::addColumn<int>("lastCategory");
        QTest::addColumn<QString>("lastLine");
        // The categories are stored as int, which QTest can hold in a column and print without
        // further registration.
        const int info = int(MessageCategory::Info);
        const int warning = int(MessageCategory::Warning);
        const int error = int(MessageCategory::Error);
        QTest::newRow("two pending then success") << QStringList{"--find-pending", "2"} << 2 << true << info
                                                  << "Find finished: 2 responses, final status 0x0 (Success)";
        // 0xff01 is the second pending status of C-FIND. The job must keep reading after it, just
        // as after 0xff00.
        QTest::newRow("pending 0xff01")
            << QStringList{"--find-pending", "1", "--find-pending-status", "0xFF01"} << 1 << true << info
            << "Find finished: 1 responses, final status 0x0 (Success)";
        QTest::newRow("immediate 0xa900") << QStringList{"--status", "0xA900"} << 0 << false << error
                                          << "Find failed: C-FIND-RSP failed with code 0xa900";
        // The one response that came before the failure still has to be counted, through the text
        // that findFailed carries.
        QTest::newRow("failure keeps what came")
            << QStringList{"--find-pending", "1", "--status", "0xC000"} << 1 << false << error
            << "Find failed: C-FIND-RSP failed with code 0xc000";
        // A cancel status that the job did not ask for counts as success with the responses so
        // far, but the last line is a Warning.
        QTest::newRow("final cancel")
            << QStringList{"--find-pending", "1", "--status", "0xFE00"} << 1 << true << warning
            << "Find canceled by the peer: 1 responses, final status 0xfe00 (Cancel: "
               "MatchingTerminatedDueToCancelRequest)";
        // Pending promises an identifier, so a pending response without one ends the job, and it
        // does not count as a response.
        QTest::newRow("pending without data set")
            << QStringList{"--find-pending", "1", "--find-pending-without-dataset"} << 0 << false << error
            << "Find failed: Received C-FIND-RSP with PENDING status but no dataset announced, aborting";
        // 0x8001 is the command value of C-STORE-RSP, which cannot answer a C-FIND-RQ.
        QTest::newRow("wrong command") << QStringList{"--reply-command", "0x8001"} << 0 << false << error
                                       << "Find failed: Expected to receive C-FIND-RSP but received 0x8001";
        // The peer turns down the only information model a worklist query can use, so the job
        // fails before any request goes out.
        QTest::newRow("context refused")
            << QStringList{"--refuse", UID_FINDModalityWorklistInformationModel} << 0 << false << error
            << "Find failed: No acceptable presentation contexts";
    }

    void answers()
    {
        QFETCH(QStringList, peerArguments);
        QFETCH(int, responses);
        QFETCH(bool, succeeds);
        QFETCH(int, lastCategory);
        QFETCH(QString, lastLine);
        TestPeer peer(peerArguments);
        QVERIFY(peer.port());
        FindRun run(peer.port(), "TESTPEER", 0, worklistQuery(nullptr));
        // Exactly one of the two signals may fire, and only once.
        QCOMPARE(run.succeeded.size(), succeeds ? 1 : 0);
        QCOMPARE(run.failed.size(), succeeds ? 0 : 1);
        QCOMPARE(run.responses(), responses);
        QCOMPARE(run.last().text, lastLine);
        QCOMPARE(int(run.last().category), lastCategory);
        // A row that ends in Info or Warning must log no error at all; a failing row logs its
        // error once, not again at another level.
        QCOMPARE(run.log.errors().size(), lastCategory == int(MessageCategory::Error) ? 1 : 0);
    }

    // A stop ends the job well before the network limit, whatever the peer is doing. While responses are
    // awaited the job sends a C-CANCEL-RQ, waits at most two seconds for the answer and aborts; it reports
    // a final status only if the peer sent one.
    void stopEndsTheQueryAtOnce_data()
    {
        QTest::addColumn<QStringList>("peerArguments");
        QTest::addColumn<QString>("peerMarker"); // the peer's line once the job waits for it
        QTest::addColumn<QString>("lastLine");
        QTest::addColumn<QStringList>("peerSaw"); // what the peer prints after the marker, in order

        const QString noneArrived = "Find stopped by the user: 0 responses had arrived";
        // The peer sends one response and then stalls, so the job is waiting for more when it is
        // stopped. The cancel is answered with 0xfe00, hence the final status in the last line,
        // and the association is then aborted.
        QTest::newRow("cancel answered")
            << QStringList{"--find-pending", "1", "--find-stall"} << "stalling after 1 pending responses"
            << "Find stopped by the user: 1 responses had arrived, final status 0xfe00 (Cancel: "
               "MatchingTerminatedDueToCancelRequest)"
            << QStringList{"received C-CANCEL-RQ for id=1", "sent C-FIND-RSP", "association aborted"};
        // The peer accepts the association but leaves the request unread. The cancel can get no
        // answer, so the last line has no final status.
        QTest::newRow("quiet after the query")
            << QStringList{"--requests", "silent"} << "request arrived, left unread" << noneArrived
            << QStringList();
        QTest::newRow("association never answered")
            << QStringList{"--association", "silent"} << "connection taken, staying silent" << noneArrived
            << QStringList();
        // This marker appears as soon as the peer listens, possibly before the job has started to
        // connect. The test therefore also waits for the log entry and the socket.
        QTest::newRow("connection never taken") << QStringList{"--association", "unreachable"}
                                                << "listening on port" << noneArrived << QStringList();
    }

    void stopEndsTheQueryAtOnce()
    {
        QFETCH(QStringList, peerArguments);
        QFETCH(QString, peerMarker);
        QFETCH(QString, lastLine);
        QFETCH(QStringList, peerSaw);
        // With a limit of 60 seconds, an end within the 10 seconds allowed below can only come
        // from the stop, not from a timeout.
        Dicom::setNetworkTimeout(std::chrono::seconds(60));
        // A guard is needed because a failing QVERIFY returns from the slot at once; the later
        // tests would otherwise run with the long limit.
        auto restore = qScopeGuard([] { Dicom::setNetworkTimeout(std::chrono::seconds(5)); });
        TestPeer peer(peerArguments, 120);
        QVERIFY(peer.port());
        // FindRun does not fit here: its constructor returns only once the job has ended, which
        // leaves no moment to cancel.
        Reporter reporter;
        MessageLog log(reporter);
        FindTask task(FindTask::Parameters{"ORVANE",
                                           Dicom::RemoteNode{"TESTPEER", "127.0.0.1", peer.port()},
                                           0,
                                           worklistQuery(nullptr),
                                           {}},
                      &reporter);
        // Attached before the job starts, so that no signal is missed.
        QSignalSpy succeeded(&task, &FindTask::findSucceeded);
        QSignalSpy failed(&task, &FindTask::findFailed);
        RunningJob job(task);
        QVERIFY2(peer.waitForOutput(peerMarker, 10000), qPrintable(peer.output()));
        // The job runs alongside the test, so its first debug message may arrive late; the macro
        // keeps checking for up to 10 seconds.
        QTRY_VERIFY_WITH_TIMEOUT(!log.debugs().isEmpty(), 10000);
        QVERIFY(log.debugs().first().contains("A-ASSOCIATE-RQ"));
        // The job holds its socket: it connects, or waits for the peer.
        QTRY_VERIFY_WITH_TIMEOUT(holdsConnectionTo(peer.port()), 10000);

        task.cancel();
        // Well before the network limit.
        QVERIFY(job.waitForEnd(10000));
        // A stopped job emits neither signal; the log alone tells how it ended.
        QCOMPARE(succeeded.size() + failed.size(), 0);
        QCOMPARE(log.messages.last().text, lastLine);
        QCOMPARE(log.messages.last().category, MessageCategory::Warning);
        // Counts over all messages, not just the last, so that a final status reported earlier or
        // twice is noticed.
        const auto statusLines =
            std::count_if(log.messages.begin(), log.messages.end(),
                          [](const MessageLog::Message& m) { return m.text.contains("final status"); });
        QCOMPARE(int(statusLines), lastLine.contains("final status") ? 1 : 0);

        // The peer may still be printing when the job has ended, so the output is taken only after
        // this wait.
        QVERIFY2(peer.drain(), qPrintable(peer.output()));
        const QString output = peer.output();
        int at = output.indexOf(peerMarker);
        for (const QString& line : peerSaw) {
            // Each search starts where the previous line was found, which enforces the order: a
            // line that occurs only earlier gives -1 and fails.
            at = output.indexOf(line, at);
            QVERIFY2(at >= 0, qPrintable(line + " in\n" + output));
        }
        // A stop has to end in an abort; an orderly release would mean that the job finished
        // normally.
        QVERIFY(!output.contains("association released"));
    }

    // The query has its answer, but the peer does not answer the release: a stop gives the release up for an
    // A-ABORT well before the network limit, and the job says what had arrived.
    void stopGivesUpAnUnansweredRelease()
    {
        Dicom::setNetworkTimeout(std::chrono::seconds(60));
        auto restore = qScopeGuard([] { Dicom::setNetworkTimeout(std::chrono::seconds(5)); });
        // The peer answers the query in full and goes quiet only at the release, so the stop meets
        // a job that already holds its result.
        TestPeer peer({"--find-pending", "1", "--release-unanswered"}, 120);
        QVERIFY(peer.port());
        Reporter reporter;
        MessageLog log(reporter);
        FindTask task(FindTask::Parameters{"ORVANE",
                                           Dicom::RemoteNode{"TESTPEER", "127.0.0.1", peer.port()},
                                           0,
                                           worklistQuery(nullptr),
                                           {}},
                      &reporter);
        QSignalSpy succeeded(&task, &FindTask::findSucceeded);
        RunningJob job(task);
        // Cancelling before this line appears could hit the query itself and test the wrong phase.
        QVERIFY2(peer.waitForOutput("release not answered", 10000), qPrintable(peer.output()));

        task.cancel();
        // Well before the network limit.
        QVERIFY(job.waitForEnd(10000));
        // Even with every response received, a stop during the release suppresses the success
        // signal.
        QCOMPARE(succeeded.size(), 0);
        // The final status is 0x0 and not a cancel, because the peer's success response had
        // arrived before the stop.
        QCOMPARE(log.messages.last().text,
                 QString("Find stopped by the user: 1 responses had arrived, final status 0x0 (Success)"));
        QVERIFY2(peer.drain(), qPrintable(peer.output()));
        const QString output = peer.output();
        // An abort that never happened gives -1, which is not greater than the marker's position,
        // so this one comparison checks both presence and order.
        QVERIFY2(output.indexOf("association aborted") > output.indexOf("release not answered"),
                 qPrintable(output));
    }
};

// Runs the tests with a QCoreApplication, so no display is needed. The moc file has to be included
// below because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(FindTest)
#include "test_find.moc"
