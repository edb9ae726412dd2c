/*
 * Checks the tag list page, the tag dialog it opens and the table dialog that reads the listed
 * tags from a folder or from chosen files. Page bundles settings and widget, and dumpAndWait takes
 * a test from the chooser answer through the click to the filled table. From there the tests look
 * at order, sorting, copying and saving as CSV. The table is filled while the event loop runs, so
 * its contents count once the model has been reset. Modal tag dialogs are handled by a callback
 * that is set up before the click which opens them.
 */
#include "DumpTestFiles.h"
#include "FakePrompts.h"
#include "MemoryDumpSettings.h"
#include "ModalWait.h"
#include "TagTree.h"
#include "TempSettings.h"

#include "config/Settings.h"
#include "tasks/Csv.h"
#include "ui/common/DicomTagDialog.h"
#include "ui/common/DicomTagWidget.h"
#include "ui/common/LogViewer.h"
#include "ui/dump/DumpTagsDialog.h"
#include "ui/dump/DumpTagsPage.h"
#include "ui/dump/TagModel.h"

#include <QClipboard>
#include <QHeaderView>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QListView>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QTableView>
#include <QtTest>

using namespace Quillon;

namespace {

// The same file read by Python's csv module, when Python is there; null when it is not.
std::optional<QList<QStringList>> parseCsvWithPython(const QString& path)
{
    // Three outcomes are told apart: null when there is no Python, an empty list when the run
    // fails, and the records otherwise. The caller skips its comparison for null alone.
    const QString python = QStandardPaths::findExecutable("python3");
    if (python.isEmpty()) {
        return std::nullopt;
    }
    QProcess process;
    // The encoding utf-8-sig drops the byte order mark, newline='' keeps line breaks inside quoted
    // fields as they are, and strict=True makes malformed input an error. The records come back as
    // JSON, so their commas and quotes need no second CSV parser.
    process.start(python, {"-c",
                           "import csv, json, sys\n"
                           "with open(sys.argv[1], encoding='utf-8-sig', newline='') as f:\n"
                           "    print(json.dumps(list(csv.reader(f, strict=True))))\n",
                           path});
    // waitForFinished() is false after a timeout and also when the process did not start. The
    // empty list returned then differs from the expected records, so a failed run fails the test
    // instead of passing for a machine without Python.
    if (!process.waitForFinished(20000) || process.exitCode() != 0) {
        qWarning("python3 failed: %s", process.readAllStandardError().constData());
        return QList<QStringList>();
    }
    QList<QStringList> records;
    for (const QJsonValue& row : QJsonDocument::fromJson(process.readAllStandardOutput()).array()) {
        QStringList record;
        for (const QJsonValue& field : row.toArray()) {
            record << field.toString();
        }
        records << record;
    }
    return records;
}

// Gives each row as its vertical header followed by its cells, for example "c.dcm | ID2". The rows
// come in the model's present order, so sorting shows in the result.
QStringList rowTexts(const QAbstractItemModel& model)
{
    QStringList rows;
    for (int row = 0; row < model.rowCount(); ++row) {
        QStringList cells{model.headerData(row, Qt::Vertical).toString()};
        for (int column = 0; column < model.columnCount(); ++column) {
            cells << model.index(row, column).data().toString();
        }
        rows << cells.join(" | ");
    }
    return rows;
}

// A tag page with its own settings in memory, so that tests share no list and no remembered path.
struct Page
{
    explicit Page(const QStringList& tags = {})
    {
        // The tags must be in the settings before the page is built, because the page fills its
        // list from them at that point.
        settings.tags = tags;
        page = std::make_unique<DumpTagsPage>(&settings);
        list = page->findChild<QListView*>("listView");
    }

    QPushButton* button(const char* name) const { return page->findChild<QPushButton*>(name); }

    void select(const QList<int>& rows) const
    {
        // Cleared first, so that the given rows become the whole selection. An empty list of rows
        // just clears it.
        list->selectionModel()->clearSelection();
        for (int row : rows) {
            list->selectionModel()->select(list->model()->index(row, 0), QItemSelectionModel::Select);
        }
    }

    QStringList listed() const
    {
        QStringList texts;
        for (int row = 0; row < list->model()->rowCount(); ++row) {
            texts << list->model()->index(row, 0).data().toString();
        }
        return texts;
    }

    // Declared before the page, which works on this object through a pointer. Members are
    // destroyed in reverse order, so the page goes first and its pointer stays good for as long as
    // it lives.
    MemoryDumpSettings settings;
    std::unique_ptr<DumpTagsPage> page;
    QListView* list = nullptr;
};

// Picks the folder (or files) in the page and waits for the table of the dialog that opens.
DumpTagsDialog* dumpAndWait(Page& page, FakePrompts& prompts, const QStringList& paths, bool folder = true)
{
    // Earlier dialogs may still be open under the page, so a new one is recognised by the count
    // going up by exactly one.
    const int before = page.page->findChildren<DumpTagsDialog*>().size();
    if (folder) {
        prompts.answer(paths.first());
        page.button("pushButtonSelectFolder")->click();
    } else {
        prompts.answerFiles(paths);
        page.button("pushButtonSelectFiles")->click();
    }
    // The dialog is already there when the click returns. Its table is not filled yet.
    const QList<DumpTagsDialog*> dialogs = page.page->findChildren<DumpTagsDialog*>();
    if (dialogs.size() != before + 1) {
        return nullptr;
    }
    // Children are found in the order they were added, so the last one is the dialog just opened.
    DumpTagsDialog* dialog = dialogs.last();
    // The model is reset when the table arrives. The spy is connected before the event loop runs
    // again, and a table that takes longer than 10 seconds gives null, as does a click that opened
    // no dialog.
    QSignalSpy shown(dialog->findChild<QTableView*>("tableView")->model(), &QAbstractItemModel::modelReset);
    return shown.wait(10000) ? dialog : nullptr;
}

QTableView* tableOf(DumpTagsDialog* dialog)
{
    return dialog->findChild<QTableView*>("tableView");
}

// A folder with three files whose Patient IDs sort differently as texts and as numbers.
void makeNumbered(TagTree::Folder& folder)
{
    // As text the order is ID10, ID2, ID9, and by number it is ID2, ID9, ID10. The names a, b, c
    // follow neither, so each order can be told from the others.
    const std::vector<std::pair<const char*, const char*>> files{
        {"a.dcm", "ID10"}, {"b.dcm", "ID9"}, {"c.dcm", "ID2"}};
    for (const auto& [name, id] : files) {
        DcmDataset dataset = DumpTestFiles::baseDataset();
        dataset.putAndInsertString(DCM_PatientID, id);
        folder.save(name, dataset);
    }
}

} // namespace

// Has no fixtures of its own. A test makes its files in a TagTree::Folder, so the tests do not
// depend on each other.
class DumpTagsPagesTest : public QObject
{
    Q_OBJECT

private slots:
    void tagModelTexts();
    void buttonsFollowListAndSelection();
    void deleteRemovesSelectedRows();
    void addAndEditThroughTheTagDialog();
    void tagListIsRemembered();
    void folderOpensDialogWithTable();
    void filesAreReadInChosenOrder();
    void cancelledChoosersDoNothing();
    void headerClickSorts();
    void copyGivesTabSeparatedCells();
    void csvRoundTrip();
    void csvGetsSuffixAndSuggestedName();
    void unreadableFilesAreCounted();
    void csvSaveFailureIsReported();
    void closingDuringWalkStopsTheJob();
};

void DumpTagsPagesTest::tagModelTexts()
{
    TagModel model;
    model.addTag(DcmTag(DCM_PatientName));
    // Not in the dictionary, so it has no name of its own and is shown with the text for unknown
    // tags.
    model.addTag(DcmTag(0x0009, 0x9999));
    model.addTag(DcmTag(DCM_TransferSyntaxUID));

    QCOMPARE(model.rowCount(), 3);
    QCOMPARE(model.index(0).data().toString(), QString("PatientName (0010,0010)"));
    QCOMPARE(model.index(1).data().toString(), QString("Unknown Tag & Data (0009,9999)"));
    QCOMPARE(model.index(2).data().toString(), QString("TransferSyntaxUID (0002,0010)"));
    // Items in this list have no tool tip, unlike the headers of the result table.
    QVERIFY(!model.index(0).data(Qt::ToolTipRole).isValid());
    // Row 3 lies one past the end of three rows, and asking for it must give an invalid value.
    QVERIFY(!model.index(3).data().isValid());

    model.setTag(1, DcmTag(DCM_StudyDate));
    QCOMPARE(model.index(1).data().toString(), QString("StudyDate (0008,0020)"));
    // Two rows from row 2 would reach row 3, which does not exist. The whole request is refused,
    // and the row that does exist is kept.
    QVERIFY(!model.removeRows(2, 2));
    // Rows 0 and 1 go, so the former row 2 becomes row 0. That it is still the last tag added
    // shows that the refused call above removed nothing.
    QVERIFY(model.removeRows(0, 2));
    QCOMPARE(model.size(), 1);
    QCOMPARE(DcmTagKey(model.tag(0)), DCM_TransferSyntaxUID);
}

void DumpTagsPagesTest::buttonsFollowListAndSelection()
{
    Page page;
    // Without a tag there is nothing to read, so neither chooser can be opened.
    QVERIFY(!page.button("pushButtonSelectFolder")->isEnabled());
    QVERIFY(!page.button("pushButtonSelectFiles")->isEnabled());
    QVERIFY(!page.button("pushButtonEditTag")->isEnabled());
    QVERIFY(!page.button("pushButtonRemoveTag")->isEnabled());

    Page two({"0010,0010", "0010,0020"});
    QVERIFY(two.button("pushButtonSelectFolder")->isEnabled());
    QVERIFY(two.button("pushButtonSelectFiles")->isEnabled());
    // Editing needs exactly one selected row and removing needs at least one, so two rows, one row
    // and none are tried in turn.
    two.select({0, 1});
    QVERIFY(!two.button("pushButtonEditTag")->isEnabled());
    QVERIFY(two.button("pushButtonRemoveTag")->isEnabled());
    two.select({1});
    QVERIFY(two.button("pushButtonEditTag")->isEnabled());
    two.select({});
    QVERIFY(!two.button("pushButtonEditTag")->isEnabled());
    QVERIFY(!two.button("pushButtonRemoveTag")->isEnabled());

    two.select({0, 1});
    two.button("pushButtonRemoveTag")->click();
    QVERIFY(two.listed().isEmpty());
    // Removing the last tags through the button must switch the choosers off again, not just leave
    // them off at the start.
    QVERIFY(!two.button("pushButtonSelectFolder")->isEnabled());
    QVERIFY(!two.button("pushButtonSelectFiles")->isEnabled());
}

void DumpTagsPagesTest::deleteRemovesSelectedRows()
{
    Page page({"0008,0016", "0008,0018", "0008,0020", "0008,0030", "0008,0050"});
    // Not next to each other and given in reverse order. Removing row 1 first would move the old
    // row 3 to row 2, so the page must not go by row numbers that have shifted. Rows 0, 2 and 4
    // remain.
    page.select({3, 1});

    QTest::keyClick(page.list, Qt::Key_Delete);

    QCOMPARE(page.listed(), (QStringList{"SOPClassUID (0008,0016)", "StudyDate (0008,0020)",
                                         "AccessionNumber (0008,0050)"}));
    // Nothing is selected after the removal, so a second Delete must not take the row that moved
    // up.
    QTest::keyClick(page.list, Qt::Key_Delete);
    QCOMPARE(page.listed().size(), 3);
}

void DumpTagsPagesTest::addAndEditThroughTheTagDialog()
{
    Page page;
    // Covers the whole test, whose clicks block in modal dialogs. It is checked at the very end.
    const ModalDeadline deadline(10000);
    QString title;
    // Set up before the click, which does not return until the tag dialog has closed. The callback
    // runs while that dialog is open and has to close it.
    whenModal<DicomTagDialog>(this, [&](DicomTagDialog& dialog) {
        title = dialog.windowTitle();
        dialog.findChild<DicomTagWidget*>()->setTag(DCM_PatientID);
        dialog.findChild<QPushButton*>("pushButtonAccept")->click();
    });
    page.button("pushButtonAddTag")->click();
    QCOMPARE(title, QString("Add Dicom Tag"));
    whenModal<DicomTagDialog>(
        this, [&](DicomTagDialog& dialog) { dialog.findChild<QPushButton*>("pushButtonAccept")->click(); });
    page.button("pushButtonAddTag")->click();
    // (0000,0000) is where the add dialog starts.
    QCOMPARE(page.listed(), (QStringList{"PatientID (0010,0020)", "CommandGroupLength (0000,0000)"}));

    // Filled in the callback before setTag() replaces the tag, so it holds what the edit dialog
    // was opened with.
    DcmTagKey startedAt;
    page.select({0});
    whenModal<DicomTagDialog>(this, [&](DicomTagDialog& dialog) {
        title = dialog.windowTitle();
        startedAt = dialog.findChild<DicomTagWidget*>()->tag();
        dialog.findChild<DicomTagWidget*>()->setTag(DCM_Modality);
        dialog.findChild<QPushButton*>("pushButtonAccept")->click();
    });
    page.button("pushButtonEditTag")->click();
    QCOMPARE(title, QString("Edit Dicom Tag"));
    QCOMPARE(startedAt, DCM_PatientID);
    QCOMPARE(page.listed().first(), QString("Modality (0008,0060)"));

    // A double click edits too; cancelling changes nothing.
    whenModal<DicomTagDialog>(this, [&](DicomTagDialog& dialog) {
        // Another tag is set before Cancel, so that a page which took the tag regardless would be
        // noticed.
        dialog.findChild<DicomTagWidget*>()->setTag(DCM_StudyDate);
        dialog.findChild<QPushButton*>("pushButtonCancel")->click();
    });
    // The signal is sent directly, because what is tested is the page's answer to it and not the
    // mouse handling of the view.
    emit page.list->doubleClicked(page.list->model()->index(0, 0));
    QCOMPARE(page.listed().first(), QString("Modality (0008,0060)"));

    // A tag that is listed already is refused with a word, added or edited; editing a row to its own tag is
    // not.
    FakePrompts prompts;
    whenModal<DicomTagDialog>(this, [&](DicomTagDialog& dialog) {
        dialog.findChild<DicomTagWidget*>()->setTag(DCM_Modality);
        dialog.findChild<QPushButton*>("pushButtonAccept")->click();
    });
    page.button("pushButtonAddTag")->click();
    // Row 1 is CommandGroupLength. Changing it to Modality would repeat row 0, so it must be
    // refused just like the add before it.
    page.select({1});
    whenModal<DicomTagDialog>(this, [&](DicomTagDialog& dialog) {
        dialog.findChild<DicomTagWidget*>()->setTag(DCM_Modality);
        dialog.findChild<QPushButton*>("pushButtonAccept")->click();
    });
    page.button("pushButtonEditTag")->click();
    QCOMPARE(page.listed(), (QStringList{"Modality (0008,0060)", "CommandGroupLength (0000,0000)"}));
    // One box for the refused add and one for the refused edit, while the list is unchanged.
    QCOMPARE(prompts.messageBoxes.size(), 2);
    QCOMPARE(prompts.messageBoxes.at(0).title, QString("Tag Already Listed"));
    QCOMPARE(prompts.messageBoxes.at(0).text,
             QString("Modality (0008,0060) is in the list already; each tag is read once."));
    // Row 0 is accepted with the tag it has. The row being edited must be left out of the search
    // for duplicates, so the number of boxes stays at 2.
    page.select({0});
    whenModal<DicomTagDialog>(
        this, [&](DicomTagDialog& dialog) { dialog.findChild<QPushButton*>("pushButtonAccept")->click(); });
    page.button("pushButtonEditTag")->click();
    QCOMPARE(prompts.messageBoxes.size(), 2);
    QVERIFY(!deadline.expired());
}

// The list comes back after a restart; stored entries that do not read as tags are left out.
void DumpTagsPagesTest::tagListIsRemembered()
{
    // Made before the settings object, so that the tests work on a file of their own. It is also
    // used below to write entries that the page itself would not store.
    TempSettings file;
    Config::DumpSettings settings;
    {
        // This page lives in a block of its own, so that it is gone before the next one is built
        // and the list can come from the settings alone.
        DumpTagsPage page(&settings);
        auto* list = page.findChild<QListView*>("listView");
        QCOMPARE(list->model()->rowCount(), 0);
        auto* model = qobject_cast<TagModel*>(list->model());
        QVERIFY(model);
        model->addTag(DcmTag(DCM_PatientName));
        model->addTag(DcmTag(DCM_TransferSyntaxUID));
        model->addTag(DcmTag(0x7FE1, 0x10AB));
        page.saveSettings();
    }
    // Stored as plain tag numbers in list order, with hexadecimal letters in capitals, as in
    // 7FE1,10AB.
    QCOMPARE(settings.dumpTags(), (QStringList{"0010,0010", "0002,0010", "7FE1,10AB"}));
    {
        DumpTagsPage page(&settings);
        QCOMPARE(page.findChild<QListView*>("listView")->model()->rowCount(), 3);
    }

    // Four of the six entries do not read as tags: one is not hexadecimal, one has a group of five
    // digits, one is empty and one has no element. The two good ones move up to rows 0 and 1, and
    // small letters are accepted.
    file.put("Dump", "dumpTags", QStringList{"zzzz,0010", "0010,0010", "12345,6", "", "0020,000d", "0010"});
    DumpTagsPage page(&settings);
    auto* list = page.findChild<QListView*>("listView");
    QCOMPARE(list->model()->rowCount(), 2);
    QCOMPARE(list->model()->index(1, 0).data().toString(), QString("StudyInstanceUID (0020,000D)"));
}

// A picked folder: the chooser starts at the last path, the folder is stored with native separators, and a
// non-modal dialog shows the log and the table with its headers and tool tips.
void DumpTagsPagesTest::folderOpensDialogWithTable()
{
    FakePrompts prompts;
    TagTree::Folder folder;
    TagTree::makeMixed(folder);
    // The first tag is listed twice. The tag dialog refuses that, but a stored list with a
    // repeated tag is kept and gives two equal columns.
    Page page({"0010,0010", "0002,0010", "0010,0010"});
    // Can be set after the page was built, since the page reads the last path when a chooser is
    // opened.
    page.settings.lastPath = "/start";

    DumpTagsDialog* dialog = dumpAndWait(page, prompts, {folder.path("sub")});

    QVERIFY(dialog);
    QCOMPARE(prompts.choosers.size(), 1);
    QCOMPARE(prompts.choosers.at(0).caption, QString("Choose Folder to Dump"));
    QCOMPARE(prompts.choosers.at(0).dir, QString("/start"));
    QCOMPARE(page.settings.lastPath, QDir::toNativeSeparators(folder.path("sub")));
    QVERIFY(dialog->isVisible());
    QCOMPARE(dialog->windowModality(), Qt::NonModal);
    QCOMPARE(dialog->windowTitle(), QString("Dump Tags"));

    QAbstractItemModel* table = tableOf(dialog)->model();
    QCOMPARE(table->columnCount(), 3);
    QCOMPARE(table->headerData(0, Qt::Horizontal).toString(), QString("PatientName (0010,0010)"));
    // The tool tip holds the name without the number that the header text adds to it.
    QCOMPARE(table->headerData(0, Qt::Horizontal, Qt::ToolTipRole).toString(), QString("PatientName"));
    QCOMPARE(table->headerData(1, Qt::Horizontal).toString(), QString("TransferSyntaxUID (0002,0010)"));
    QCOMPARE(table->headerData(2, Qt::Horizontal).toString(), QString("PatientName (0010,0010)"));
    QStringList rows = rowTexts(*table);
    // Sorted because the test does not rely on the order in which the folder is walked.
    rows.sort();
    const QString explicitLittle = UID_LittleEndianExplicitTransferSyntax;
    // raw.dcm has no transfer syntax to show, so its middle cell is empty. The Latin-1 name must
    // come out as the same Unicode text as any other.
    QCOMPARE(rows, (QStringList{
                       QString::fromUtf8("latin1.dcm | Müller^José | %1 | Müller^José").arg(explicitLittle),
                       "raw.dcm | Raw^Data |  | Raw^Data",
                       QString::fromUtf8("ファイル é.dcm | Roe^Jane | %1 | Roe^Jane").arg(explicitLittle)}));
    QStringList toolTips;
    for (int row = 0; row < table->rowCount(); ++row) {
        toolTips << table->headerData(row, Qt::Vertical, Qt::ToolTipRole).toString();
    }
    toolTips.sort();
    // The header shows the bare file name, which may occur in several folders. The tool tip gives
    // the full path, including the folder below the chosen one.
    QStringList expectedToolTips{folder.path("sub/latin1.dcm"), folder.path("sub/raw.dcm"),
                                 folder.path(QString::fromUtf8("sub/deeper/ファイル é.dcm"))};
    expectedToolTips.sort();
    QCOMPARE(toolTips, expectedToolTips);

    QCOMPARE(dialog->findChild<QLabel*>("labelFilesRead")->text(), QString("Files read: 3"));
    auto* log = dialog->findChild<LogViewer*>("textViewerLog");
    // Flushed before the text is read, so that the check does not depend on when the viewer takes
    // up waiting lines.
    log->flush();
    QVERIFY2(
        log->toPlainText().contains(QString("Dumping tags for file '%1'").arg(folder.path("sub/raw.dcm"))),
        qPrintable(log->toPlainText()));

    // A second dump opens a dialog of its own.
    QVERIFY(dumpAndWait(page, prompts, {folder.path("sub")}));
    QCOMPARE(page.page->findChildren<DumpTagsDialog*>().size(), 2);
}

void DumpTagsPagesTest::filesAreReadInChosenOrder()
{
    FakePrompts prompts;
    TagTree::Folder folder;
    makeNumbered(folder);
    Page page({"0010,0020"});
    page.settings.lastPath = "/start";

    // Chosen as c then a, against the order of the names. The file that does not exist takes part
    // in the read but gets no row.
    DumpTagsDialog* dialog = dumpAndWait(
        page, prompts, {folder.path("c.dcm"), folder.path("a.dcm"), folder.path("missing.dcm")}, false);

    QVERIFY(dialog);
    QCOMPARE(prompts.choosers.at(0).caption, QString("Select Files to Dump"));
    QCOMPARE(prompts.choosers.at(0).dir, QString("/start"));
    // With several files chosen, the first one becomes the last path.
    QCOMPARE(page.settings.lastPath, QDir::toNativeSeparators(folder.path("c.dcm")));
    QCOMPARE(rowTexts(*tableOf(dialog)->model()), (QStringList{"c.dcm | ID2", "a.dcm | ID10"}));
}

void DumpTagsPagesTest::cancelledChoosersDoNothing()
{
    FakePrompts prompts;
    Page page({"0010,0020"});
    page.settings.lastPath = "/start";

    // No answer was set for either chooser, which the fake treats as cancelled. Both must still
    // have been asked, which the count below shows.
    page.button("pushButtonSelectFolder")->click();
    page.button("pushButtonSelectFiles")->click();

    QCOMPARE(prompts.choosers.size(), 2);
    QCOMPARE(page.settings.lastPath, QString("/start"));
    QVERIFY(page.page->findChildren<DumpTagsDialog*>().isEmpty());
}

// Rows start in the order they were read; a click on a header sorts by that column, numbers inside the
// texts by value, and a second click turns the order round. The file names go with their rows.
void DumpTagsPagesTest::headerClickSorts()
{
    FakePrompts prompts;
    TagTree::Folder folder;
    makeNumbered(folder);
    Page page({"0010,0010", "0010,0020"});
    DumpTagsDialog* dialog =
        dumpAndWait(page, prompts, {folder.path("b.dcm"), folder.path("a.dcm"), folder.path("c.dcm")}, false);
    QVERIFY(dialog);
    QTableView* table = tableOf(dialog);
    QCOMPARE(rowTexts(*table->model()),
             (QStringList{"b.dcm | Doe^John | ID9", "a.dcm | Doe^John | ID10", "c.dcm | Doe^John | ID2"}));

    QHeaderView* header = table->horizontalHeader();
    // Section 1 is the Patient ID, since file names are in the vertical header and not in a
    // column. The point lies 5 pixels inside the section, in viewport coordinates.
    const QPoint idHeader(header->sectionViewportPosition(1) + 5, header->height() / 2);
    QTest::mouseClick(header->viewport(), Qt::LeftButton, Qt::NoModifier, idHeader);
    // ID9 comes before ID10 because the digits are compared as a number. Comparing the texts would
    // put ID10 first.
    QCOMPARE(rowTexts(*table->model()),
             (QStringList{"c.dcm | Doe^John | ID2", "b.dcm | Doe^John | ID9", "a.dcm | Doe^John | ID10"}));

    QTest::mouseClick(header->viewport(), Qt::LeftButton, Qt::NoModifier, idHeader);
    QCOMPARE(rowTexts(*table->model()),
             (QStringList{"a.dcm | Doe^John | ID10", "b.dcm | Doe^John | ID9", "c.dcm | Doe^John | ID2"}));
}

// Selected cells go to the clipboard as tab-separated rows in the order shown; a cell holding a tab, a line
// break or a quote is quoted, and a gap in the selection stays an empty cell.
void DumpTagsPagesTest::copyGivesTabSeparatedCells()
{
    FakePrompts prompts;
    TagTree::Folder folder;
    DcmDataset first = DumpTestFiles::baseDataset();
    // Holds a line break and quotes, the two cases that need quoting besides the tab in the second
    // file.
    first.putAndInsertString(DCM_ImageComments, "two\r\nlines with \"quotes\"");
    folder.save("1.dcm", first);
    DcmDataset second = DumpTestFiles::baseDataset();
    second.putAndInsertString(DCM_PatientID, "ID2");
    second.putAndInsertString(DCM_ImageComments, "tab\there");
    folder.save("2.dcm", second);
    Page page({"0010,0020", "0020,4000", "0010,0010"});
    DumpTagsDialog* dialog = dumpAndWait(page, prompts, {folder.path("1.dcm"), folder.path("2.dcm")}, false);
    QVERIFY(dialog);
    QTableView* table = tableOf(dialog);
    auto* copy = dialog->findChild<QPushButton*>("pushButtonCopy");
    // Copying needs a selection, whereas saving takes the whole table and is possible as soon as
    // there is one.
    QVERIFY(!copy->isEnabled());
    QVERIFY(dialog->findChild<QPushButton*>("pushButtonSaveCsv")->isEnabled());

    QItemSelectionModel* selection = table->selectionModel();
    // Columns 0 and 2 of the first row and column 1 of the second are selected, so the rows have
    // their gaps in different places.
    selection->select(table->model()->index(0, 0), QItemSelectionModel::Select);
    selection->select(table->model()->index(0, 2), QItemSelectionModel::Select);
    selection->select(table->model()->index(1, 1), QItemSelectionModel::Select);
    QVERIFY(copy->isEnabled());
    // Emptied first, so that text left from before cannot pass for the copy.
    QGuiApplication::clipboard()->clear();
    copy->click();
    // The copied block spans columns 0 to 2. Row 0 gives ID1, an empty cell and the name. Row 1
    // gives an empty cell, the quoted comment and an empty cell, so both rows have two separating
    // tabs. No line break follows the last row.
    QCOMPARE(QGuiApplication::clipboard()->text(), QString("ID1\t\tDoe^John\n\t\"tab\there\"\t"));

    selection->clearSelection();
    QVERIFY(!copy->isEnabled());
    selection->select(table->model()->index(0, 1), QItemSelectionModel::Select);
    // The key sequence is handled by the widget with the focus, so the table is given it first.
    table->setFocus();
    QTest::keySequence(table, QKeySequence::Copy);
    // Quotes inside the cell are doubled and its line break is kept, so a single cell is quoted
    // just as one in a larger block.
    QCOMPARE(QGuiApplication::clipboard()->text(), QString("\"two\r\nlines with \"\"quotes\"\"\""));
}

// The chooser suggests a dated name; a name chosen without a suffix gets ".csv".
void DumpTagsPagesTest::csvGetsSuffixAndSuggestedName()
{
    FakePrompts prompts;
    TagTree::Folder folder;
    DcmDataset plain = DumpTestFiles::baseDataset();
    folder.save("plain.dcm", plain);
    Page page({"0010,0010"});
    DumpTagsDialog* dialog = dumpAndWait(page, prompts, {folder.path()});
    QVERIFY(dialog);
    prompts.answer(folder.path("table"));
    dialog->findChild<QPushButton*>("pushButtonSaveCsv")->click();
    QVERIFY(prompts.messageBoxes.isEmpty());
    // The name depends on the current date and time, so its form is checked and not its value:
    // eight digits, a dash, six digits.
    QVERIFY2(QRegularExpression("^dump-tags-\\d{8}-\\d{6}\\.csv$")
                 .match(QFileInfo(prompts.choosers.last().dir).fileName())
                 .hasMatch(),
             qPrintable(prompts.choosers.last().dir));
    QVERIFY(QFileInfo::exists(folder.path("table.csv")));
    // Rules out that the file was written under the bare name as well.
    QVERIFY(!QFileInfo::exists(folder.path("table")));
}

// A file that cannot be read has no row, and the count of files read says so.
void DumpTagsPagesTest::unreadableFilesAreCounted()
{
    FakePrompts prompts;
    TagTree::Folder folder;
    DcmDataset first = DumpTestFiles::baseDataset();
    folder.save("a.dcm", first);
    DcmDataset second = DumpTestFiles::baseDataset();
    folder.save("b.dcm", second);
    QVERIFY(DumpTestFiles::writeNotDicom(folder.path("notes.txt")));
    Page page({"0010,0010"});
    DumpTagsDialog* dialog = dumpAndWait(page, prompts, {folder.path()});
    QVERIFY(dialog);
    QCOMPARE(tableOf(dialog)->model()->rowCount(), 2);
    // The first number counts the files tried, including the one that failed: 3 tried, 1 of them
    // unreadable, which leaves 2 rows.
    QCOMPARE(dialog->findChild<QLabel*>("labelFilesRead")->text(),
             QString("Files read: 3; 1 could not be read (see the log), 2 in the table"));
}

// The table saved as CSV reads back cell for cell, in a strict RFC 4180 reader and in Python's: a value
// holding a comma, a quote and a line break, a non-ASCII file name and name, an empty cell.
void DumpTagsPagesTest::csvRoundTrip()
{
    FakePrompts prompts;
    TagTree::Folder folder;
    DcmDataset tricky = DumpTestFiles::baseDataset();
    // ISO_IR 100 is Latin-1, in which the bytes fc and e9 of the name below are ü and é. They have
    // to be converted to UTF-8 for the saved file.
    tricky.putAndInsertString(DCM_SpecificCharacterSet, "ISO_IR 100");
    tricky.putAndInsertString(DCM_PatientName, "M\xfcller^Jos\xe9");
    tricky.putAndInsertString(DCM_ImageComments, "first, \"quoted\"\r\nsecond line");
    // The comma and the quotes in the file name put the path column to the test too, not just the
    // values.
    folder.save(QString::fromUtf8("ä, \"b\".dcm"), tricky);
    DcmDataset plain = DumpTestFiles::baseDataset();
    folder.save("plain.dcm", plain);
    Page page({"0010,0010", "0020,4000"});
    DumpTagsDialog* dialog = dumpAndWait(page, prompts, {folder.path()});
    QVERIFY(dialog);
    const QString csvPath = folder.path("table.csv");

    prompts.answer(csvPath);
    dialog->findChild<QPushButton*>("pushButtonSaveCsv")->click();

    QVERIFY(prompts.messageBoxes.isEmpty());
    QCOMPARE(prompts.choosers.last().caption, QString("Save Table as CSV"));
    const QByteArray bytes = DumpTestFiles::readBytes(csvPath);
    // The file starts with the UTF-8 byte order mark. Both readers must drop it, or the first
    // header would not read back as plain "Path".
    QVERIFY(bytes.startsWith("\xEF\xBB\xBF"));
    QList<QStringList> expected{{"Path", "PatientName (0010,0010)", "ImageComments (0020,4000)"}};
    // The expected records follow the table's row order, because the order of the folder walk is
    // not fixed. The table shows file names, while the CSV is expected to hold full paths.
    for (int row = 0; row < tableOf(dialog)->model()->rowCount(); ++row) {
        const QString name = tableOf(dialog)->model()->headerData(row, Qt::Vertical).toString();
        if (name == "plain.dcm") {
            expected << QStringList{folder.path("plain.dcm"), "Doe^John", ""};
        } else {
            expected << QStringList{folder.path(QString::fromUtf8("ä, \"b\".dcm")),
                                    QString::fromUtf8("Müller^José"), "first, \"quoted\"\r\nsecond line"};
        }
    }
    // A header and two rows. This catches a table that has lost a row, which the loop above would
    // otherwise just follow.
    QCOMPARE(expected.size(), 3);
    std::string error;
    const auto records = readCsv(bytes.toStdString(), &error);
    QVERIFY2(records, error.c_str());
    QList<QStringList> read;
    for (const std::vector<std::string>& record : *records) {
        QStringList fields;
        for (const std::string& field : record) {
            fields << QString::fromStdString(field);
        }
        read << fields;
    }
    QCOMPARE(read, expected);
    // A second, independent reader guards against the writer and the strict reader sharing one
    // mistake. Without Python the test still passes and leaves a note in the log.
    if (const std::optional<QList<QStringList>> python = parseCsvWithPython(csvPath)) {
        QCOMPARE(*python, expected);
    } else {
        qInfo("python3 not found: the file was read by the strict reader only");
    }
}

void DumpTagsPagesTest::csvSaveFailureIsReported()
{
    FakePrompts prompts;
    TagTree::Folder folder;
    folder.save("1.dcm", DumpTestFiles::baseDataset());
    Page page({"0010,0010"});
    DumpTagsDialog* dialog = dumpAndWait(page, prompts, {folder.path()});
    QVERIFY(dialog);
    // The folder in this path does not exist, so the file cannot be created there.
    const QString target = folder.path("no such folder/table.csv");

    prompts.answer(target);
    dialog->findChild<QPushButton*>("pushButtonSaveCsv")->click();
    // Cancelling the second time must not count as a failure, so there is still one message box at
    // the end.
    prompts.answer(QString());
    dialog->findChild<QPushButton*>("pushButtonSaveCsv")->click();

    QCOMPARE(prompts.messageBoxes.size(), 1);
    QCOMPARE(prompts.messageBoxes.at(0).title, QString("Saving Failed"));
    // Just the start is compared, since the reason after it is worded elsewhere.
    QVERIFY2(
        prompts.messageBoxes.at(0).text.startsWith(QString("Saving the table to '%1' failed: ").arg(target)),
        qPrintable(prompts.messageBoxes.at(0).text));
    QVERIFY(!QFileInfo::exists(target));
}

// Closing the dialog while the walk goes on stops the job: no table is shown, and the dialog with its job
// is deleted once the job has ended.
void DumpTagsPagesTest::closingDuringWalkStopsTheJob()
{
    FakePrompts prompts;
    TagTree::Folder folder;
    // Enough files that the walk should still be going on when the dialog is closed right after
    // the click.
    const int files = 2000;
    for (int i = 0; i < files; ++i) {
        // Spread over ten folders by the last digit, so file 1997 becomes f7/1997.dcm.
        folder.save(QString("f%1/%2.dcm").arg(i % 10).arg(i), DumpTestFiles::baseDataset());
    }
    Page page({"0010,0010"});

    prompts.answer(folder.path());
    page.button("pushButtonSelectFolder")->click();
    // The dialog deletes itself during the test. QPointer turns null when that happens, while a
    // plain pointer would be left dangling.
    QPointer<DumpTagsDialog> dialog = page.page->findChild<DumpTagsDialog*>();
    QVERIFY(dialog);
    int resets = 0;
    // Connected before the event loop runs again, so a reset caused by the job cannot go
    // uncounted.
    connect(tableOf(dialog)->model(), &QAbstractItemModel::modelReset, this, [&] { ++resets; });
    auto* log = dialog->findChild<LogViewer*>("textViewerLog");
    int lines = 0;
    connect(log, &LogViewer::lineCountChanged, this, [&](int count) { lines = count; });
    dialog->close();

    // The wait runs the event loop, which the job needs to report its end and the dialog to be
    // deleted.
    QTRY_VERIFY_WITH_TIMEOUT(dialog.isNull(), 20000);
    // Read from the last count that the log reported. A file that is read gets a line of its own
    // there, so fewer lines than files show that the walk was cut short.
    QVERIFY(lines < files);
    QCOMPARE(resets, 0);
}

// Supplies main() with a QApplication, which the widgets and the clipboard need.
QTEST_MAIN(DumpTagsPagesTest)
#include "tst_DumpTagsPages.moc"
