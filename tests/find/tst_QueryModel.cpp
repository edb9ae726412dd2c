/*
 * Checks the query tree model without a view: its indexes and change signals, the numbering of
 * sequence items, the dataset built from the tree and the JSON text that stores it. Tests describe
 * a tree with small builder helpers, load it into a model and compare flat lists of strings, one
 * form for nodes and another for dataset elements. Failures come in two kinds that must stay
 * apart: a misplaced node in the model throws std::logic_error, whereas bad layout text just
 * yields no result. Query values that can't be sent are dropped with a warning and the rest of the
 * dataset is still built.
 */
#include "QueryTrees.h"
#include "dicom/QueryModel.h"

#include <dcmtk/dcmdata/dcdeftag.h>

#include <QAbstractItemModelTester>
#include <QtTest>

#include <stdexcept>

using namespace Quillon;

namespace {

// The odd group makes the tag private. It has no dictionary entry here, so its name reads "Unknown
// Tag & Data" and its VR is UN.
const DcmTagKey privateTag(0x0009, 0x1001);

// A worklist layout with values that JSON and the settings file must carry unchanged.
Tree sampleTree()
{
    // Combines a non-ASCII letter, quotes and a backslash with two nested levels of sequences, an
    // empty item, an empty sequence and a tag of unknown name. Tests address the five top nodes by
    // row, so new nodes belong at the end, along with the row counts.
    return {tag(DCM_SpecificCharacterSet, "ISO_IR 192"), tag(DCM_PatientName, "Müller^\"Hans\"\\Mueller*"),
            seq(DCM_ScheduledProcedureStepSequence,
                {item({tag(DCM_Modality, "MR"),
                       seq(DCM_ScheduledProtocolCodeSequence, {item({tag(DCM_CodeValue)}), item()})}),
                 item()}),
            seq(DCM_ReferencedStudySequence), tag(privateTag)};
}

// The warnings arrive as std::string, and QCOMPARE needs the same type on both sides.
// toStdString() encodes as UTF-8.
std::vector<std::string> toStd(const QStringList& list)
{
    std::vector<std::string> result;
    for (const QString& s : list) {
        result.push_back(s.toStdString());
    }
    return result;
}

} // namespace

// Keeps no members: each test builds its own model, so tests can run alone or in any order. A slot
// ending in _data supplies the rows for the slot of the same name.
class QueryModelTest : public QObject
{
    Q_OBJECT

private slots:
    void modelPassesTheTesterThroughEveryChange()
    {
        QueryModel model;
        // Attached before the model is filled, so that it also checks the signals of the first
        // insertions; a broken rule is reported as a test failure.
        QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
        fill(model, sampleTree());
        // A plain index that is reused below. It stays usable because the changes at the top level
        // before clear() replace a node in place and never shift row 2.
        const QModelIndex sequence = model.index(2, 0);
        model.appendItem(std::make_unique<SequenceItemModelItem>(), sequence);
        model.appendItem(makeTagItem(DCM_AccessionNumber), model.index(0, 0, sequence));
        // The last item: the tester wants the rows after a removed one to show what they showed before,
        // while an item's number is its row (renumberingAfterARemovedItem).
        model.removeItem(model.index(2, 0, sequence));
        // Removes Modality, the first child of the first item, which covers a removal two levels
        // below the top node.
        model.removeItem(model.index(0, 0, model.index(0, 0, sequence)));
        model.replaceItem(model.index(1, 0), makeTagItem(DCM_PatientID));
        model.removeItem(QModelIndex()); // the root stays
        QCOMPARE(model.rowCount(), 5);
        model.clear();
        QCOMPARE(model.rowCount(), 0);
    }

    void indexesAndData()
    {
        QueryModel model;
        // Row 2 of the sample is the sequence with two items, row 1 PatientName and row 4 the
        // private tag.
        fill(model, sampleTree());
        const QModelIndex sequence = model.index(2, 0);
        const QModelIndex secondItem = model.index(1, 0, sequence);
        // Display text puts the value between quotes without escaping the quotes inside it, so it
        // is meant for reading and not for parsing.
        QCOMPARE(model.data(model.index(1, 0)).toString(),
                 QString("(0010,0010) PatientName: \"Müller^\"Hans\"\\Mueller*\""));
        QCOMPARE(model.data(sequence, Qt::ToolTipRole).toString(),
                 QString("(0040,0100) ScheduledProcedureStepSequence"));
        QCOMPARE(model.data(secondItem, Qt::EditRole).toString(), QString("Item #2"));
        QCOMPARE(model.data(model.index(4, 0)).toString(), QString("(0009,1001) Unknown Tag & Data: \"\""));
        // Display, tooltip and edit roles all return the node's text; a role without content gives
        // an invalid QVariant, and so does an invalid index.
        QVERIFY(!model.data(sequence, Qt::DecorationRole).isValid());
        QVERIFY(!model.data(QModelIndex()).isValid());
        QCOMPARE(model.rowCount(model.index(0, 0)), 0);
        QCOMPARE(model.parent(secondItem), sequence);
        QVERIFY(!model.parent(sequence).isValid());
        // Rows run from 0 to 4 and there is a single column, so both calls lie just outside the
        // limits.
        QVERIFY(!model.index(5, 0).isValid());
        QVERIFY(!model.index(0, 1).isValid());
        QCOMPARE(model.itemType(secondItem), QueryModelItem::SequenceItem);
        // An invalid index stands for the root, which is why appendItem() takes one to add a
        // top-level node.
        QCOMPARE(model.itemType(QModelIndex()), QueryModelItem::Root);
        QCOMPARE(model.indexFromItem(model.itemFromIndex(secondItem)), secondItem);
    }

    void itemRowsAndTheirLimits()
    {
        // Works on bare nodes without a model, so these are the rules of the nodes themselves.
        SequenceModelItem sequence{DcmTag(DCM_ScheduledProcedureStepSequence)};
        for (int i = 0; i < 3; ++i) {
            sequence.appendChild(std::make_unique<SequenceItemModelItem>());
        }
        // The number is the row plus one, looked up through the parent. An item without a parent
        // counts as the first.
        QCOMPARE(sequence.child(2)->text(), QString("Item #3"));
        QCOMPARE(SequenceItemModelItem().text(), QString("Item #1"));
        QCOMPARE(sequence.child(1)->parent(), &sequence);

        // Written out instead of using the macro below, because the message has to be compared
        // too. QFAIL is reached only if child() returns.
        try {
            sequence.child(3);
            QFAIL("no exception");
        } catch (const std::logic_error& e) {
            QCOMPARE(QString(e.what()), QString("QueryModel: No child at row 3"));
        }
        QVERIFY_EXCEPTION_THROWN(sequence.child(-1), std::logic_error);

        // Reading a missing child throws, but removing or replacing one is ignored. The range is
        // not cut to fit either: rows 1 and 2 exist and still stay, since row 3 does not.
        sequence.removeChildren(1, 3); // reaches past the end: nothing
        sequence.removeChild(3);
        sequence.replaceChild(3, makeTagItem(DCM_PatientID));
        QCOMPARE(sequence.childCount(), 3);
        sequence.removeChildren(1, 2);
        QCOMPARE(sequence.childCount(), 1);
    }

    void renumberingAfterARemovedItem()
    {
        QueryModel model;
        fill(model,
             {seq(DCM_ReferencedStudySequence, {item(), item({tag(DCM_StudyInstanceUID)}), item(), item()})});
        const QModelIndex sequence = model.index(0, 0);
        // Created after the model is filled, so it counts only signals from the removals.
        QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
        model.removeItem(model.index(1, 0, sequence));
        // Of four items, row 1 goes and rows 2 and 3 move up to 1 and 2. Their text changes with
        // their row, so one dataChanged from row 1 to row 2 is needed or a view would go on
        // showing the old numbers.
        QCOMPARE(changed.size(), 1);
        QCOMPARE(changed.at(0).at(0).toModelIndex(), model.index(1, 0, sequence));
        QCOMPARE(changed.at(0).at(1).toModelIndex(), model.index(2, 0, sequence));
        QCOMPARE(describeTree(model.root()),
                 (QStringList{"(0008,1110) ReferencedStudySequence", "  Item #1", "  Item #2", "  Item #3"}));
        model.removeItem(model.index(2, 0, sequence)); // the last: nothing else changes
        QCOMPARE(changed.size(), 1);
    }

    void clearThenAppendIsAResetThenInsertions()
    {
        QueryModel model;
        fill(model, sampleTree());
        // Records resets and insertions in one list, so the order between the two signals is
        // checked as well.
        QStringList events;
        connect(&model, &QAbstractItemModel::modelReset, this, [&] { events << "reset"; });
        connect(&model, &QAbstractItemModel::rowsInserted, this,
                [&](const QModelIndex& parent, int first, int last) {
                    // isValid() prints as 0 or 1, so "insert 0 1-1" is a top-level insertion at
                    // row 1.
                    events << QString("insert %1 %2-%3").arg(parent.isValid()).arg(first).arg(last);
                });
        model.clear();
        model.appendItem(makeTagItem(DCM_PatientID), QModelIndex());
        model.appendItem(makeTagItem(DCM_PatientName), QModelIndex());
        QCOMPARE(events, (QStringList{"reset", "insert 0 0-0", "insert 0 1-1"}));
    }

    void replacingKeepsTheItemsOnlyOfASequenceThatStaysOne()
    {
        QueryModel model;
        fill(model, {seq(DCM_ScheduledProcedureStepSequence, {item({tag(DCM_Modality, "CT")}), item()})});
        // The replacement is created without children; the model has to hand it those of the old
        // sequence, nested tags included.
        model.replaceItem(model.index(0, 0),
                          std::make_unique<SequenceModelItem>(DcmTag(DCM_ScheduledProcedureStepSequence)));
        const QStringList kept{"(0040,0100) ScheduledProcedureStepSequence", "  Item #1",
                               "    (0008,0060) Modality: \"CT\"", "  Item #2"};
        QCOMPARE(describeTree(model.root()), kept);

        // A different tag makes no difference as long as both nodes are sequences. The first line
        // names the new tag, so the comparison skips it.
        model.replaceItem(model.index(0, 0),
                          std::make_unique<SequenceModelItem>(DcmTag(DCM_ReferencedStudySequence)));
        QCOMPARE(describeTree(model.root()).mid(1), kept.mid(1));

        model.replaceItem(model.index(0, 0), makeTagItem(DCM_ReferencedStudySequence));
        QCOMPARE(describeTree(model.root()), QStringList{"(0008,1110) ReferencedStudySequence: \"\""});

        // Turning the tag back into a sequence does not revive the items: they were dropped for
        // good by the step before.
        model.replaceItem(model.index(0, 0),
                          std::make_unique<SequenceModelItem>(DcmTag(DCM_ReferencedStudySequence)));
        QCOMPARE(model.rowCount(model.index(0, 0)), 0);
    }

    // Each row pairs a tree with the dataset lines and the warnings expected from it. "SQ 2" is a
    // sequence of two items, and "#1" in a path is the item's number counted from one.
    void identifier_data()
    {
        QTest::addColumn<Tree>("tree");
        QTest::addColumn<QStringList>("identifier");
        QTest::addColumn<QStringList>("warnings");

        QTest::newRow("character set and an empty key")
            << Tree{tag(DCM_SpecificCharacterSet, "ISO_IR 100"), tag(DCM_PatientName)}
            << QStringList{"(0008,0005) CS 'ISO_IR 100'", "(0010,0010) PN ''"} << QStringList{};
        // AccessionNumber is the last node but the first element, because a dataset orders its
        // elements by tag. The backslash passes through as the separator between two values.
        QTest::newRow("tag order, not node order; values as UTF-8")
            << Tree{tag(DCM_PatientName, "Müller*"), tag(DCM_PatientID, "1\\2"), tag(DCM_AccessionNumber)}
            << QStringList{"(0008,0050) SH ''", "(0010,0010) PN 'Müller*'", "(0010,0020) LO '1\\2'"}
            << QStringList{};
        // For plain tags the last value wins. Sequences follow the opposite rule in the next row:
        // the first one stays and the later one is left out.
        QTest::newRow("a later tag replaces the earlier")
            << Tree{tag(DCM_PatientName, "A*"), tag(DCM_PatientID), tag(DCM_PatientName, "B*")}
            << QStringList{"(0010,0010) PN 'B*'", "(0010,0020) LO ''"}
            << QStringList{
                   "Query key (0010,0010) PatientName appears twice; the later value 'B*' replaces the "
                   "earlier one"};
        QTest::newRow("a later sequence is left out")
            << Tree{seq(DCM_ScheduledProcedureStepSequence, {item({tag(DCM_Modality, "CT")})}),
                    seq(DCM_ScheduledProcedureStepSequence, {item({tag(DCM_Modality, "MR")})})}
            << QStringList{"(0040,0100) SQ 1", "(0040,0100)#1 (0008,0060) CS 'CT'"}
            << QStringList{"Sequence (0040,0100) ScheduledProcedureStepSequence appears twice; the second is "
                           "left out"};
        // The tag without a value already created an empty sequence element under this key, so the
        // real sequence counts as the second and its item is lost.
        QTest::newRow("a sequence after a tag of the same key is left out")
            << Tree{tag(DCM_ScheduledProcedureStepSequence),
                    seq(DCM_ScheduledProcedureStepSequence, {item()})}
            << QStringList{"(0040,0100) SQ 0"}
            << QStringList{"Sequence (0040,0100) ScheduledProcedureStepSequence appears twice; the second is "
                           "left out"};
        // A key without a value can be sent whatever its VR. With a value, a binary VR such as US
        // can't take the text, so the next row expects the key to be dropped and PatientID to be
        // kept.
        QTest::newRow("US key without value")
            << Tree{tag(DCM_Rows)} << QStringList{"(0028,0010) US ''"} << QStringList{};
        QTest::newRow("US key with value")
            << Tree{tag(DCM_Rows, "512"), tag(DCM_PatientID)} << QStringList{"(0010,0020) LO ''"}
            << QStringList{"Query key (0028,0010) Rows: value '512' cannot be sent as US, left out"};
        // The dictionary leaves the VR open between US and SS; the element is created as US.
        QTest::newRow("US or SS key without value")
            << Tree{tag(DCM_SmallestImagePixelValue)} << QStringList{"(0028,0106) US ''"} << QStringList{};
        QTest::newRow("SQ key without value") << Tree{tag(DCM_ScheduledProcedureStepSequence)}
                                              << QStringList{"(0040,0100) SQ 0"} << QStringList{};
        QTest::newRow("SQ key with value")
            << Tree{tag(DCM_ScheduledProcedureStepSequence, "x")} << QStringList{}
            << QStringList{
                   "Query key (0040,0100) ScheduledProcedureStepSequence: value 'x' cannot be sent as SQ, "
                   "left out"};
        QTest::newRow("private key without value")
            << Tree{tag(privateTag)} << QStringList{"(0009,1001) UN ''"} << QStringList{};
        QTest::newRow("private key with value")
            << Tree{tag(privateTag, "abc")} << QStringList{}
            << QStringList{
                   "Query key (0009,1001) Unknown Tag & Data: value 'abc' cannot be sent as UN, left out"};
        // Element 0010 of a private group reserves a block for a creator and has VR LO. It
        // therefore takes a text value, unlike the private tag in the row before.
        QTest::newRow("private creator") << Tree{tag(DcmTagKey(0x0009, 0x0010), "ACME")}
                                         << QStringList{"(0009,0010) LO 'ACME'"} << QStringList{};
        QTest::newRow("empty sequence")
            << Tree{seq(DCM_ReferencedStudySequence)} << QStringList{"(0008,1110) SQ 0"} << QStringList{};
        QTest::newRow("empty item") << Tree{seq(DCM_ReferencedStudySequence, {item()})}
                                    << QStringList{"(0008,1110) SQ 1"} << QStringList{};
        // Both orders meet here. Elements inside an item are sorted by tag, so Modality precedes
        // the station title, but items keep node order, so code '2' stays ahead of '1'. The empty
        // second item prints no line of its own; the count of 3 and the jump from #1 to #3 show
        // that it was sent. The duplicate Modality and the unsendable Rows inside the item are
        // reported like those at the top.
        QTest::newRow("nested sequences, items in node order, duplicates inside an item")
            << Tree{seq(DCM_ScheduledProcedureStepSequence,
                        {item(
                             {tag(DCM_ScheduledStationAETitle, "B"),
                              seq(DCM_ScheduledProtocolCodeSequence,
                                  {item({tag(DCM_CodeValue, "2")}), item(), item({tag(DCM_CodeValue, "1")})}),
                              tag(DCM_Modality, "CT"), tag(DCM_Modality, "MR"), tag(DCM_Rows, "1")}),
                         item({tag(DCM_ScheduledStationAETitle, "A")})}),
                    tag(DCM_PatientName)}
            << QStringList{"(0010,0010) PN ''",
                           "(0040,0100) SQ 2",
                           "(0040,0100)#1 (0008,0060) CS 'MR'",
                           "(0040,0100)#1 (0040,0001) AE 'B'",
                           "(0040,0100)#1 (0040,0008) SQ 3",
                           "(0040,0100)#1 (0040,0008)#1 (0008,0100) SH '2'",
                           "(0040,0100)#1 (0040,0008)#3 (0008,0100) SH '1'",
                           "(0040,0100)#2 (0040,0001) AE 'A'"}
            << QStringList{
                   "Query key (0008,0060) Modality appears twice; the later value 'MR' replaces the earlier "
                   "one",
                   "Query key (0028,0010) Rows: value '1' cannot be sent as US, left out"};
        // Building goes by the node's type and not by the dictionary VR, so PatientName becomes a
        // sequence. The dialog and the layout text refuse such a node earlier.
        QTest::newRow("a sequence node of a tag that is not a sequence is still sent as one")
            << Tree{seq(DCM_PatientName, {item({tag(DCM_PatientID)})})}
            << QStringList{"(0010,0010) SQ 1", "(0010,0010)#1 (0010,0020) LO ''"} << QStringList{};
    }

    void identifier()
    {
        QFETCH(Tree, tree);
        QFETCH(QStringList, identifier);
        QFETCH(QStringList, warnings);
        QueryModel model;
        fill(model, tree);
        std::vector<std::string> actualWarnings;
        // The warning list is optional. The second call below omits it and must still return the
        // same elements.
        DcmDataset dataset = buildQueryDataset(model, &actualWarnings);
        QCOMPARE(describe(dataset), identifier);
        QCOMPARE(actualWarnings, toStd(warnings));
        // Without a list for the warnings, the same identifier.
        DcmDataset quiet = buildQueryDataset(model);
        QCOMPARE(describe(quiet), identifier);
    }

    // The three places where a node does not fit: an item outside a sequence, a tag without an
    // item around it, and an item directly in another. The number in the message is the node's own
    // type, 3 for an item and 1 for a tag.
    void misplacedNodesAreProgrammingErrors_data()
    {
        QTest::addColumn<Tree>("tree");
        QTest::addColumn<QString>("message");
        QTest::newRow("item at the top")
            << Tree{item()} << "QueryModelItem of type 3 can not be used to build the query dataset";
        QTest::newRow("tag directly in a sequence")
            << Tree{seq(DCM_ReferencedStudySequence, {tag(DCM_PatientID)})}
            << "QueryModelItem of type 1 can not be used to build the query dataset";
        QTest::newRow("item in an item")
            << Tree{seq(DCM_ReferencedStudySequence, {item({item()})})}
            << "QueryModelItem of type 3 can not be used to build the query dataset";
    }

    void misplacedNodesAreProgrammingErrors()
    {
        QFETCH(Tree, tree);
        QFETCH(QString, message);
        QueryModel model;
        fill(model, tree);
        try {
            buildQueryDataset(model);
            // Reached only when nothing was thrown. Any other exception type passes the handler
            // and fails the test as well.
            QFAIL("no exception");
        } catch (const std::logic_error& e) {
            QCOMPARE(QString(e.what()), message);
        }
    }

    void layoutTextRoundTrips()
    {
        QueryModel model;
        fill(model, sampleTree());
        const QString text = queryLayoutToText(model.root());
        std::optional<std::vector<std::unique_ptr<QueryModelItem>>> nodes = queryLayoutFromText(text);
        QVERIFY(nodes);
        QueryModel copy;
        // The nodes are moved out one by one, so the model takes ownership and the list is left
        // with null pointers.
        for (auto& node : *nodes) {
            copy.appendItem(std::move(node), QModelIndex());
        }
        // Compares the trees first and the texts afterwards: the second check also shows that
        // writing a restored layout gives the identical text.
        QCOMPARE(describeTree(copy.root()), describeTree(model.root()));
        QCOMPARE(queryLayoutToText(copy.root()), text);
        // Pins the stored form: compact JSON, members in alphabetical order, and the tag as bare
        // hex digits without parentheses.
        QVERIFY(text.startsWith(R"([{"tag":"0008,0005","type":"Tag","value":"ISO_IR 192"},)"));

        // An empty list is a valid layout with no nodes and must not be confused with unreadable
        // text, which gives no value at all.
        const auto empty = queryLayoutFromText("[]");
        QVERIFY(empty && empty->empty());
    }

    // Most rows break a single rule, so a failure points at the check that is missing. Together
    // they demand exactly the expected members, no fewer and no more, with the right JSON types.
    void malformedLayoutTextGivesNothing_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("empty") << "";
        QTest::newRow("not JSON") << "[{";
        QTest::newRow("an object") << R"({"type":"Tag","tag":"0010,0010","value":""})";
        QTest::newRow("a number in the list") << "[1]";
        QTest::newRow("value missing") << R"([{"type":"Tag","tag":"0010,0010"}])";
        QTest::newRow("value not a string") << R"([{"type":"Tag","tag":"0010,0010","value":3}])";
        QTest::newRow("unknown member") << R"([{"type":"Tag","tag":"0010,0010","value":"","x":1}])";
        QTest::newRow("children on a tag")
            << R"([{"type":"Tag","tag":"0010,0010","value":"","children":[]}])";
        QTest::newRow("short tag") << R"([{"type":"Tag","tag":"10,10","value":""}])";
        QTest::newRow("tag not hex") << R"([{"type":"Tag","tag":"0010,001g","value":""}])";
        // The text contains a parenthesis followed by a quote, which would end a plain R"( literal
        // too early; hence the x delimiter.
        QTest::newRow("tag with parentheses") << R"x([{"type":"Tag","tag":"(0010,0010)","value":""}])x";
        QTest::newRow("unknown type") << R"([{"type":"Root","children":[]}])";
        QTest::newRow("type missing") << R"([{"tag":"0010,0010","value":""}])";
        // These two rows refuse misplaced nodes already while reading, so they can't come back
        // later as the exception from building the dataset.
        QTest::newRow("item at the top") << R"([{"type":"SequenceItem","children":[]}])";
        QTest::newRow("tag directly in a sequence")
            << R"([{"type":"Sequence","tag":"0040,0100","children":[{"type":"Tag","tag":"0010,0010","value":""}]}])";
        QTest::newRow("children not a list") << R"([{"type":"Sequence","tag":"0040,0100","children":{}}])";
        // A known tag of another VR is refused here, and the next row does the same for a tag
        // whose VR is unknown.
        QTest::newRow("sequence of a tag that is not SQ")
            << R"([{"type":"Sequence","tag":"0010,0010","children":[]}])";
        QTest::newRow("sequence of an unknown tag")
            << R"([{"type":"Sequence","tag":"0009,1001","children":[]}])";
        // The second Modality, inside the item, lacks its value. One bad node at that depth has to
        // discard the whole layout and not just its branch.
        QTest::newRow("garbage deep inside")
            << R"([{"type":"Sequence","tag":"0040,0100","children":[{"type":"SequenceItem","children":[)"
               R"({"type":"Tag","tag":"0008,0060","value":""},{"type":"Tag","tag":"0008,0060"}]}]}])";
    }

    void malformedLayoutTextGivesNothing()
    {
        QFETCH(QString, text);
        QVERIFY(!queryLayoutFromText(text));
    }
};

// The model needs no widgets, so a QCoreApplication is enough and the test runs without a display.
QTEST_GUILESS_MAIN(QueryModelTest)
#include "tst_QueryModel.moc"
