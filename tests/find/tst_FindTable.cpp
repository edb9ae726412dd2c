/*
 * Checks how C-FIND responses become table rows and what is then done with them: sorting,
 * filtering, copying, exporting and querying the next level. A FindTable built from the query
 * fixes the columns, and its makeRow turns each response into cells, keys and a text dump. The
 * rows go into a FindTableModel seen through a FindTableProxy, or through the sink of a FindDialog
 * that is driven without a network. Four fixed studies feed the tests, so the expected orders can
 * be worked out by hand from their values.
 */
#include "FakePrompts.h"

#include "tasks/Csv.h"
#include "tasks/FindTable.h"
#include "tasks/FindTableModel.h"
#include "tasks/Reporter.h"
#include "ui/find/FindDialog.h"
#include "ui/find/FindTableProxy.h"

#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcsequen.h>

#include <QApplication>
#include <QClipboard>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableView>
#include <QTemporaryDir>
#include <QtTest>

using namespace Quillon;

namespace {

// A study query: the keys the table shows, in the order the identifier holds them.
DcmDataset studyQuery()
{
    DcmDataset query;
    for (const DcmTagKey& key : {DCM_StudyDate, DCM_PatientName, DCM_PatientID, DCM_StudyInstanceUID,
                                 DCM_NumberOfStudyRelatedInstances}) {
        // The order of insertion does not matter: a DcmDataset keeps its elements sorted by tag,
        // so QueryRetrieveLevel (0008,0052), added later, still comes second after StudyDate
        // (0008,0020).
        query.insertEmptyElement(key);
    }
    query.putAndInsertString(DCM_QueryRetrieveLevel, "STUDY");
    auto* sequence = new DcmSequenceOfItems(DCM_ProcedureCodeSequence);
    // The dataset takes ownership of the sequence, which is why it is not deleted here.
    query.insert(sequence);
    return query;
}

// One study as plain strings. An empty string gives an element without a value, and an empty list
// of codes gives a sequence without items.
struct Study
{
    const char* date;
    const char* name;
    const char* id;
    const char* instances;
    std::vector<const char*> codes;
};

// Builds the identifier a peer would send. The number becomes the last part of the study UID, so
// the study at index 2 is 1.2.3.2.
DcmDataset response(const Study& study, int number)
{
    DcmDataset identifier;
    // ISO_IR 192 declares UTF-8, which the names below are written in. The query has no such key,
    // so the table gets no column for it.
    identifier.putAndInsertString(DCM_SpecificCharacterSet, "ISO_IR 192");
    identifier.putAndInsertString(DCM_StudyDate, study.date);
    identifier.putAndInsertString(DCM_PatientName, study.name);
    identifier.putAndInsertString(DCM_PatientID, study.id);
    identifier.putAndInsertString(DCM_StudyInstanceUID, ("1.2.3." + std::to_string(number)).c_str());
    identifier.putAndInsertString(DCM_NumberOfStudyRelatedInstances, study.instances);
    identifier.putAndInsertString(DCM_QueryRetrieveLevel, "STUDY");
    auto* sequence = new DcmSequenceOfItems(DCM_ProcedureCodeSequence);
    for (const char* code : study.codes) {
        auto* item = new DcmItem();
        item->putAndInsertString(DCM_CodeValue, code);
        // Each item holds two values, so one code shows as "A1 | LN" and two codes as "B1 | LN |
        // B2 | LN".
        item->putAndInsertString(DCM_CodingSchemeDesignator, "LN");
        sequence->append(item);
    }
    identifier.insert(sequence);
    return identifier;
}

// The values are picked for the sorting edge cases: one date with dots, one missing, a missing
// instance count, and 9, 10 and 100, which would order differently as text. Index i holds patient
// P(i+1).
const std::vector<Study> studies{
    {"20240102", "M\xC3\xBCller^J\xC3\xBCrgen", "P1", "10", {"A1"}},
    {"2023.12.31", "\xE5\xB1\xB1\xE7\x94\xB0^\xE5\xA4\xAA\xE9\x83\x8E", "P2", "9", {}},
    {"20240101", "Mueller^Hans", "P3", "", {"B1", "B2"}},
    {"", "Muster^Eva", "P4", "100", {}},
};

// In tag order, as the identifier holds them.
const std::vector<std::string> header{
    "StudyDate", "QueryRetrieveLevel", "ProcedureCodeSequence",        "PatientName",
    "PatientID", "StudyInstanceUID",   "NumberOfStudyRelatedInstances"};

} // namespace

class FindTableTest : public QObject
{
    Q_OBJECT

private:
    // Must stay above m_table, which is built from it: members are initialised in the order of
    // their declaration.
    DcmDataset m_query = studyQuery();
    FindTable m_table{m_query};

    // Makes the rows anew from the fixed studies, in their order, so a row index used in a test is
    // also the index of the study.
    std::vector<FindTableRow> rows()
    {
        std::vector<FindTableRow> made;
        for (std::size_t i = 0; i < studies.size(); ++i) {
            DcmDataset identifier = response(studies[i], int(i));
            made.push_back(m_table.makeRow(identifier));
        }
        return made;
    }

    // The patient IDs of the proxy's rows, top to bottom.
    static QStringList ids(const QAbstractItemModel& model)
    {
        QStringList shown;
        for (int row = 0; row < model.rowCount(); ++row) {
            // Column 4 is PatientID, as the header list shows.
            shown << model.index(row, 4).data().toString();
        }
        return shown;
    }

private slots:
    // A column per top-level key in the identifier's order, headed by the keyword; a sequence shows the
    // values of its items; names as UTF-8.
    void rowsOfResponses()
    {
        QCOMPARE(m_table.header(), header);
        const std::vector<FindTableRow> made = rows();
        QCOMPARE(made[0].cells, (std::vector<std::string>{"20240102", "STUDY", "A1 | LN", studies[0].name,
                                                          "P1", "1.2.3.0", "10"}));
        QCOMPARE(made[1].cells[3], std::string(studies[1].name));
        // A sequence without items gives an empty cell, not a missing one, so the later columns
        // keep their places.
        QCOMPARE(made[1].cells[2], std::string());
        QCOMPARE(made[2].cells[2], std::string("B1 | LN | B2 | LN"));
        // The keys are kept beside the cells because a double-click needs them to query the level
        // below.
        QCOMPARE(made[2].keys.studyInstanceUid, std::string("1.2.3.2"));
        QCOMPARE(made[2].keys.patientId, std::string("P3"));
        QVERIFY(made[0].text.find("# Dicom-Data-Set") != std::string::npos);
    }

    // The CSV reads back as the table, byte for byte in UTF-8.
    void csvOfTheTable()
    {
        const std::vector<FindTableRow> made = rows();
        std::string error;
        // The index list decides both which rows are written and their order: row 3 comes before
        // row 1, and rows 0 and 2 are left out.
        const auto records = readCsv(findTableCsv(m_table.header(), made, {3, 1}), &error);
        QVERIFY2(records, error.c_str());
        QCOMPARE(*records, (std::vector<std::vector<std::string>>{header, made[3].cells, made[1].cells}));
        const QJsonDocument json =
            QJsonDocument::fromJson(QByteArray::fromStdString(findTableJson(made, {1})));
        QCOMPARE(json.array().size(), 1);
        // Follows the DICOM JSON model: the tag as eight hex digits, then the Value array, with
        // the name under Alphabetic. The Japanese name has to survive unchanged.
        QCOMPARE(
            json.array()[0].toObject()["00100010"].toObject()["Value"].toArray()[0].toObject()["Alphabetic"],
            QJsonValue(QString::fromUtf8(studies[1].name)));
    }

    void sortsByKind_data()
    {
        QTest::addColumn<int>("column");
        QTest::addColumn<int>("order");
        QTest::addColumn<QStringList>("expected");
        // Dates by their digits, whatever the separators; empty cells last.
        QTest::newRow("date") << 0 << int(Qt::AscendingOrder) << QStringList{"P2", "P3", "P1", "P4"};
        // Numbers as numbers: 9 before 10 before 100.
        QTest::newRow("number") << 6 << int(Qt::AscendingOrder) << QStringList{"P2", "P1", "P4", "P3"};
        // Descending is not simply the reverse of ascending: P3, whose count is empty, stays last
        // in both.
        QTest::newRow("number descending")
            << 6 << int(Qt::DescendingOrder) << QStringList{"P4", "P1", "P2", "P3"};
        // Names as the locale orders them: the umlaut among the other M names, not after them.
        QTest::newRow("name") << 3 << int(Qt::AscendingOrder) << QStringList{"P3", "P1", "P4", "P2"};
    }

    void sortsByKind()
    {
        QFETCH(int, column);
        QFETCH(int, order);
        QFETCH(QStringList, expected);
        FindTableModel model(m_table);
        FindTableProxy proxy(&model, nullptr);
        model.appendRows(rows());
        // Until a sort is asked for, the proxy keeps the order of arrival.
        QCOMPARE(ids(proxy), (QStringList{"P1", "P2", "P3", "P4"}));
        proxy.sort(column, Qt::SortOrder(order));
        QCOMPARE(ids(proxy), expected);
        // Rows that come later take their place in the order.
        DcmDataset late = response({"20231231", "Aal^Bo", "P5", "8", {}}, 5);
        // Appended after the sort, while the proxy is already ordering the model.
        model.appendRows({m_table.makeRow(late)});
        QCOMPARE(proxy.rowCount(), 5);
    }

    void filterNarrowsTheRows_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("expected");
        // The bytes are an upper-case umlaut, which has to match the lower-case one in P1.
        // "Mueller" in P3 is spelled differently and must not match.
        QTest::newRow("umlaut, case ignored") << QString::fromUtf8("M\xC3\x9CLL") << QStringList{"P1"};
        QTest::newRow("Japanese") << QString::fromUtf8("\xE5\xA4\xAA\xE9\x83\x8E") << QStringList{"P2"};
        QTest::newRow("in a sequence") << "B2" << QStringList{"P3"};
        // Found in the QueryRetrieveLevel cell, which holds the same value in the four rows.
        QTest::newRow("every row") << "STUDY" << QStringList{"P1", "P2", "P3", "P4"};
        QTest::newRow("none") << "nobody" << QStringList{};
        // Spaces alone count as no filter, although no cell contains two in a row.
        QTest::newRow("blank") << "  " << QStringList{"P1", "P2", "P3", "P4"};
    }

    void filterNarrowsTheRows()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, expected);
        FindTableModel model(m_table);
        FindTableProxy proxy(&model, nullptr);
        model.appendRows(rows());
        proxy.setFilterText(text);
        QCOMPARE(ids(proxy), expected);
    }

    // The dialog's table: responses from the job's sink, copy of the selection as tab-separated lines under
    // the header, the shown rows exported as CSV and JSON, and a double-click that asks for the level below.
    void dialogTable()
    {
        Reporter reporter;
        // Declared after the reporter it points to, so it is destroyed before it.
        FindDialog dialog(&reporter, 2, m_table, nullptr);
        const std::function<void(DcmDataset&)> sink = dialog.responseSink();
        for (std::size_t i = 0; i < studies.size(); ++i) {
            DcmDataset identifier = response(studies[i], int(i));
            // Stands in for the query job, which would hand over each response through this same
            // function.
            sink(identifier);
        }
        dialog.showResult();
        // Brings the responses handed to the sink into the table and the text at once, so the
        // counts can be checked without running the event loop.
        dialog.flushResponses();
        QCOMPARE(dialog.responseCount(), 4);
        auto* view = dialog.findChild<QTableView*>("tableViewResults");
        auto* text = dialog.findChild<QPlainTextEdit*>("textViewerFindResults");
        QCOMPARE(text->toPlainText().count("# Dicom-Data-Set"), 4);

        // Matches the names of P1, P3 and P4; P2 has no M in its cells, so three of four rows
        // remain.
        dialog.findChild<QLineEdit*>("lineEditFilter")->setText("M");
        QCOMPARE(view->model()->rowCount(), 3);
        QCOMPARE(dialog.findChild<QLabel*>("labelCount")->text(), QString("3 of 4 responses shown"));
        // By instance count the order is 100, 10, empty: P4, P1, P3.
        view->sortByColumn(6, Qt::DescendingOrder);
        QCOMPARE(ids(*view->model()), (QStringList{"P4", "P1", "P3"}));

        view->selectRow(0);
        // Adds the third row to the first and leaves out the one between, so the copy has to cope
        // with a selection that has a gap.
        view->selectionModel()->select(view->model()->index(2, 0),
                                       QItemSelectionModel::Select | QItemSelectionModel::Rows);
        // The window has to be shown and the view focused for the copy shortcut to reach it.
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        view->setFocus();
        QTest::keySequence(view, QKeySequence::Copy);
        const QStringList lines = QApplication::clipboard()->text().split('\n');
        // The header, two rows, and an empty string after the final newline make four.
        QCOMPARE(lines.size(), 4);
        QCOMPARE(lines[0],
                 QString::fromStdString(header[0] + "\t" + header[1] + "\t" + header[2] + "\t" + header[3] +
                                        "\t" + header[4] + "\t" + header[5] + "\t" + header[6]));
        // Empty cells keep their tabs: P4 has no date, hence the leading tab, and no codes, hence
        // the two tabs after STUDY.
        QCOMPARE(lines[1], QString("\tSTUDY\t\tMuster^Eva\tP4\t1.2.3.3\t100"));
        QCOMPARE(lines[2].section('\t', 2, 4), QString("B1 | LN | B2 | LN\tMueller^Hans\tP3"));
        QCOMPARE(lines[3], QString());

        QTemporaryDir dir;
        FakePrompts prompts;
        // The file name is set before the click, since the export asks for it while the click is
        // being handled.
        prompts.answer(dir.filePath("table.csv"));
        dialog.findChild<QPushButton*>("pushButtonExportCsv")->click();
        QFile csv(dir.filePath("table.csv"));
        QVERIFY(csv.open(QIODevice::ReadOnly));
        const std::vector<FindTableRow> made = rows();
        // The export takes the rows the filter leaves, in the order shown and whatever is
        // selected: P4, P1 and P3 are the studies at 3, 0 and 2.
        QCOMPARE(csv.readAll().toStdString(), findTableCsv(m_table.header(), made, {3, 0, 2}));
        // Given without a suffix; the file is then expected under "table.json".
        prompts.answer(dir.filePath("table"));
        dialog.findChild<QPushButton*>("pushButtonExportJson")->click();
        QFile json(dir.filePath("table.json"));
        QVERIFY(json.open(QIODevice::ReadOnly));
        QCOMPARE(json.readAll().toStdString(), findTableJson(made, {3, 0, 2}));
        // A file that cannot be written says so.
        prompts.answer(dir.filePath("missing/table.csv"));
        dialog.findChild<QPushButton*>("pushButtonExportCsv")->click();
        QCOMPARE(prompts.messageBoxes.size(), 1);
        QVERIFY(prompts.messageBoxes[0].text.contains("missing/table.csv"));

        // Registered before the spy is made, so that QSignalSpy can record the keys as a QVariant.
        qRegisterMetaType<ResponseKeys>();
        QSignalSpy down(&dialog, &FindDialog::queryOneLevelDown);
        const QModelIndex second = view->model()->index(1, 4);
        // A double-click as the window system delivers it: a press and release, then the second press.
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->visualRect(second).center());
        QTest::mouseDClick(view->viewport(), Qt::LeftButton, {}, view->visualRect(second).center());
        // The click and double-click together must ask once, not twice. The dialog was made with
        // level 2, so the level asked for is 3.
        QCOMPARE(down.size(), 1);
        QCOMPARE(down[0][0].toInt(), 3);
        QCOMPARE(down[0][1].value<ResponseKeys>().studyInstanceUid, std::string("1.2.3.0"));
    }
};

// Supplies a main with the application object that widgets need. The class is declared in this
// source file, so its moc output has to be included after it.
QTEST_MAIN(FindTableTest)
#include "tst_FindTable.moc"
