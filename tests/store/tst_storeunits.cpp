/*
 * Checks the pure parts of storing: status texts, the split of files over associations and their
 * presentation contexts, the CSV report and the compact record container. No network or file is
 * touched; keys and records are built in memory and the results compared with expected values. Qt
 * Test runs each private slot as a test, and a slot whose name ends in _data first fills the table
 * from which its partner is run once per row. The tests share only constants and key builders, so
 * their order does not matter.
 */
#include "dicom/Find.h"
#include "dicom/Store.h"
#include "tasks/StoreReport.h"

#include <dcmtk/dcmdata/dcuid.h>
#include <dcmtk/dcmnet/diutil.h>

#include <QtTest>

#include <sstream>

using namespace Quillon;

namespace {

using Keys = std::vector<Dicom::StoreKey>;

const std::string ele = UID_LittleEndianExplicitTransferSyntax;
const std::string j2k = UID_JPEG2000LosslessOnlyTransferSyntax;

std::string sopClass(int i)
{
    // Made-up UIDs that differ only in the last component, so two numbers give two SOP classes and
    // the same number gives equal keys.
    return "1.2.826.0.1.5550199.99." + std::to_string(i);
}

// count keys in distinct SOP classes (distinct = true) or all of one class, in the syntax given.
Keys keys(int count, bool distinct, const std::string& syntax)
{
    Keys result;
    for (int i = 0; i < count; ++i) {
        result.push_back({sopClass(distinct ? i : 0), syntax});
    }
    return result;
}

} // namespace

// Lets QTest::addColumn and QFETCH carry a Keys value through QVariant; it has to stand at global
// scope and before the first use.
Q_DECLARE_METATYPE(Keys)

class StoreUnitsTest : public QObject
{
    Q_OBJECT

private slots:
    // The meanings are the toolkit's words for every status code, read here on one thread where its text for
    // unknown codes is safe; the job words those itself, since parallel workers would share the toolkit's
    // buffer.
    void statusMeaningsAreTheToolkitsWords()
    {
        // The counter is wider than 16 bits on purpose: an unsigned short would wrap from 0xFFFF
        // to 0 and the loop would not end.
        for (unsigned code = 0; code <= 0xFFFF; ++code) {
            const auto status = static_cast<unsigned short>(code);
            // Copied into a string at once, so that a later call which reuses the toolkit's buffer
            // cannot change the expected text.
            const std::string store = DU_cstoreStatusString(status);
            QCOMPARE(Dicom::storeStatusMeaning(status), store);
            const std::string find = DU_cfindStatusString(status);
            QCOMPARE(Dicom::findStatusMeaning(status), find);
        }
    }

    void planning_data()
    {
        QTest::addColumn<Keys>("input");
        QTest::addColumn<bool>("alternative");
        QTest::addColumn<int>("groups");
        QTest::addColumn<int>("firstGroupContexts");

        QTest::newRow("10000 files of one class: one context") << keys(10000, false, ele) << true << 1 << 1;
        // The compressed syntax takes one context and the uncompressed alternative a second,
        // however many files share the key.
        QTest::newRow("compressed files of one class: own and uncompressed context")
            << keys(500, false, j2k) << true << 1 << 2;
        QTest::newRow("compressed, no alternative wanted") << keys(500, false, j2k) << false << 1 << 1;
        QTest::newRow("128 classes fit") << keys(128, true, ele) << true << 1 << 128;
        // With one context per class the first association is filled to 128, and the one class
        // left over opens the second.
        QTest::newRow("129 classes need a second association") << keys(129, true, ele) << true << 2 << 128;
        QTest::newRow("64 compressed classes with alternatives fit")
            << keys(64, true, j2k) << true << 1 << 128;
        // Each class needs two contexts, 130 in all. The first association takes 64 classes, which
        // is 128 contexts, and the 65th class goes to the second.
        QTest::newRow("65 compressed classes do not") << keys(65, true, j2k) << true << 2 << 128;
        Keys interleaved;
        for (int i = 0; i < 300; ++i) {
            // The pattern repeats every six keys: three classes, each in both syntaxes. A class
            // then needs three contexts, for the compressed syntax, its alternative and the
            // explicit one, so 3 * 3 = 9.
            interleaved.push_back({sopClass(i % 3), i % 2 ? ele : j2k});
        }
        QTest::newRow("interleaved pairs share contexts") << interleaved << true << 1 << 9;
    }

    void planning()
    {
        QFETCH(Keys, input);
        QFETCH(bool, alternative);
        QFETCH(int, groups);
        QFETCH(int, firstGroupContexts);

        std::size_t groupCount = 0;
        const std::vector<std::size_t> plan = Dicom::planAssociations(input, alternative, groupCount);
        QCOMPARE(static_cast<int>(groupCount), groups);
        // A failed QCOMPARE leaves the function, so this also guards the indexing of plan by input
        // positions below.
        QCOMPARE(plan.size(), input.size());
        Keys first;
        for (std::size_t i = 0; i < input.size(); ++i) {
            QVERIFY(plan[i] < groupCount);
            if (plan[i] == 0) {
                first.push_back(input[i]);
            }
            // Equal keys always travel together.
            for (std::size_t j = 0; j < i; ++j) {
                // Comparing with the nearest match from the front is enough: that key was itself
                // checked against its own equals, so equality carries over. It also keeps the row
                // of 10000 equal keys cheap, as the search ends at j = 0.
                if (input[j] == input[i]) {
                    QCOMPARE(plan[j], plan[i]);
                    break;
                }
            }
        }
        // The keys go in with their duplicates; storeContexts has to fold them, as 10000 equal
        // keys must give one context.
        const std::vector<Dicom::PresentationContext> contexts = Dicom::storeContexts(first, alternative);
        QCOMPARE(static_cast<int>(contexts.size()), firstGroupContexts);
        // The row states the context count of the first group only, so the limit is checked here
        // for each group. DICOM numbers contexts with the odd values 1 to 255, hence 128 per
        // association.
        for (std::size_t group = 0; group < groupCount; ++group) {
            Keys members;
            for (std::size_t i = 0; i < input.size(); ++i) {
                if (plan[i] == group) {
                    members.push_back(input[i]);
                }
            }
            QVERIFY(Dicom::storeContexts(members, alternative).size() <= Dicom::maxPresentationContexts);
        }
    }

    void alternativeContextOffersBothUncompressedSyntaxes()
    {
        // An acceptor picks one transfer syntax per context. The context offering two may
        // therefore end up implicit, and the explicit file keeps a context of its own: three in
        // all, in the order checked below.
        const auto contexts = Dicom::storeContexts({{sopClass(1), j2k}, {sopClass(1), ele}}, true);
        QCOMPARE(contexts.size(), std::size_t(3));
        QCOMPARE(contexts[0].transferSyntaxes, std::vector<std::string>{j2k});
        // The extra parentheses keep the preprocessor from splitting the macro argument at the
        // comma inside the braces.
        QCOMPARE(contexts[1].transferSyntaxes,
                 (std::vector<std::string>{UID_LittleEndianExplicitTransferSyntax,
                                           UID_LittleEndianImplicitTransferSyntax}));
        QCOMPARE(contexts[2].transferSyntaxes, std::vector<std::string>{ele});
    }

    void csvQuoting_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("line");

        QTest::newRow("plain") << "/data/a.dcm"
                               << ""
                               << "/data/a.dcm,sent,1.2.3,1.2.840.10008.1.2.1,0x0000,Success,";
        QTest::newRow("comma") << "/data/a,b.dcm"
                               << "x, y"
                               << "\"/data/a,b.dcm\",sent,1.2.3,1.2.840.10008.1.2.1,0x0000,Success,\"x, y\"";
        QTest::newRow("quote") << "/data/\"q\".dcm"
                               << ""
                               << "\"/data/\"\"q\"\".dcm\",sent,1.2.3,1.2.840.10008.1.2.1,0x0000,Success,";
        // The break inside the quoted field stays a bare \n, while the record itself ends in \r\n.
        QTest::newRow("line break")
            << "/data/a.dcm"
            << "one\ntwo"
            << "/data/a.dcm,sent,1.2.3,1.2.840.10008.1.2.1,0x0000,Success,\"one\ntwo\"";
        QTest::newRow("UTF-8") << "/data/Müller/ß.dcm"
                               << ""
                               << "/data/Müller/ß.dcm,sent,1.2.3,1.2.840.10008.1.2.1,0x0000,Success,";
    }

    void csvQuoting()
    {
        QFETCH(QString, path);
        QFETCH(QString, error);
        QFETCH(QString, line);

        StoreRecord record;
        record.path = path.toStdString();
        record.outcome = StoreOutcome::Sent;
        record.sopInstanceUid = "1.2.3";
        record.transferSyntaxUid = UID_LittleEndianExplicitTransferSyntax;
        // Zero is a status like others and is written as 0x0000; a record without a status leaves
        // the field empty.
        record.status = 0;
        record.statusMeaning = "Success";
        record.error = error.toStdString();
        std::ostringstream out;
        writeStoreReportCsv({record}, out);
        // The whole output is compared, so a byte order mark or anything after the last line end
        // would fail the test.
        const QString expected =
            "Path,Result,SOP Instance UID,Transfer Syntax UID,Status,Status Meaning,Error\r\n" + line +
            "\r\n";
        QCOMPARE(QString::fromStdString(out.str()), expected);
    }

    // The compact records give back every field as it was put in, also after records with texts of their own
    // were moved over from a second set and all were put in the order of the walk.
    void recordsKeepEveryField()
    {
        auto record = [](std::size_t order, StoreOutcome outcome, std::string syntax,
                         std::optional<std::uint16_t> status, std::string meaning, std::string error) {
            StoreRecord made;
            made.path = "/data/Müller/" + std::to_string(order) + ".dcm";
            made.outcome = outcome;
            made.sopInstanceUid = outcome == StoreOutcome::Skipped ? "" : "1.2.3." + std::to_string(order);
            made.transferSyntaxUid = std::move(syntax);
            made.status = status;
            made.statusMeaning = std::move(meaning);
            made.error = std::move(error);
            made.order = order;
            return made;
        };
        // Record 0 has status 0 and record 1 none, so a container that mixed up zero and absent
        // would be caught.
        const std::vector<StoreRecord> expected{
            record(0, StoreOutcome::Sent, ele, 0, "Success", ""),
            record(1, StoreOutcome::Skipped, "", std::nullopt, "", "not a DICOM file"),
            record(2, StoreOutcome::SentWithWarning, j2k, 0xB000, "Warning: coercion of data elements", ""),
            record(3, StoreOutcome::Failed, ele, 0xA700, "Refused: out of resources", "Store failed: 0xa700"),
            record(4, StoreOutcome::NotSent, "", std::nullopt, "", "stopped")};
        // Appending gives the order 3, 0, 4, 1, 2, so the sort has to move records of both sets.
        StoreRecords records{expected[3], expected[0]};
        StoreRecords others{expected[4], expected[1], expected[2]};
        records.append(std::move(others));
        // append must empty its source; a moved-from object would not promise that by itself.
        QVERIFY(others.empty());
        records.sortByOrder();
        QCOMPARE(records.size(), expected.size());
        std::size_t i = 0;
        for (const StoreRecord& got : records) {
            const StoreRecord& want = expected[i];
            QCOMPARE(got.path, want.path);
            QCOMPARE(got.outcome, want.outcome);
            // The accessors by index must follow the sort too, and agree with the record at the
            // same position.
            QCOMPARE(records.outcome(i), want.outcome);
            QCOMPARE(got.sopInstanceUid, want.sopInstanceUid);
            QCOMPARE(got.transferSyntaxUid, want.transferSyntaxUid);
            QCOMPARE(records.transferSyntaxUid(i), want.transferSyntaxUid);
            QCOMPARE(got.status, want.status);
            QCOMPARE(got.statusMeaning, want.statusMeaning);
            QCOMPARE(got.error, want.error);
            QCOMPARE(got.order, want.order);
            ++i;
        }
    }

    void csvOfAFailureWithoutResponse()
    {
        StoreRecord record;
        record.path = "/data/b.dcm";
        record.outcome = StoreOutcome::Failed;
        record.error = "Association request failed: connection refused";
        std::ostringstream out;
        writeStoreReportCsv({record}, out);
        // Only path, outcome and error are set, so the four fields between "failed" and the error
        // stay empty, which makes five commas in a row. endsWith passes over the heading line.
        QVERIFY(QString::fromStdString(out.str()).endsWith(
            "/data/b.dcm,failed,,,,,Association request failed: connection refused\r\n"));
    }
};

// Runs with a QCoreApplication, so no display is needed. As the Q_OBJECT class is defined in a
// .cpp file, its moc output has to be included after it.
QTEST_GUILESS_MAIN(StoreUnitsTest)
#include "tst_storeunits.moc"
