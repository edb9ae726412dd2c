/*
 * Drives the query layout editor through its buttons, key presses and modal dialog, then compares
 * the tree it displays, flattened to indented text lines, with expected lists. Every test starts
 * with a fresh widget holding the level 0 layout, so expectations are mostly written as slices of
 * that default list. Tests that open a dialog register a callback first and click afterwards: the
 * callback plays the user, and the checks after the click read what it stored in local variables.
 * Other tests cover the layout text, the level that goes with it and the dataset built from the
 * tree.
 */
#include "FakePrompts.h"
#include "ModalWait.h"
#include "QueryTrees.h"
#include "ui/common/DicomTagWidget.h"
#include "ui/find/QueryLayoutDialog.h"
#include "ui/find/QueryLayoutWidget.h"

#include <dcmtk/dcmdata/dcdeftag.h>

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTreeView>
#include <QtTest>

#include <functional>

using namespace Quillon;

namespace {

// Rows as shown() renders them for level 0. Tests cut this list by position: mid(0, 3) is the
// three plain tags and mid(3) starts at the sequence, so a changed default row also means checking
// those offsets.
const QStringList worklistDefaults{"(0008,0050) AccessionNumber: \"\"",
                                   "(0010,0010) PatientName: \"\"",
                                   "(0010,0020) PatientID: \"\"",
                                   "(0040,0100) ScheduledProcedureStepSequence",
                                   "  Item #1",
                                   "    (0008,0060) Modality: \"\"",
                                   "    (0040,0002) ScheduledProcedureStepStartDate: \"\"",
                                   "    (0040,0003) ScheduledProcedureStepStartTime: \"\"",
                                   "    (0040,0007) ScheduledProcedureStepDescription: \"\""};

// Patient and Study share these four rows and differ only in the value of QueryRetrieveLevel.
// Study appends its UID row at the end, since "(0020" sorts after "(0010".
QStringList patientKeysWith(const QString& level)
{
    return {"(0008,0050) AccessionNumber: \"\"", "(0008,0052) QueryRetrieveLevel: \"" + level + "\"",
            "(0010,0010) PatientName: \"\"", "(0010,0020) PatientID: \"\""};
}

// Chooses a type and fills its page; the dialog stays open.
void fill(QueryLayoutDialog& dialog, int type, const DcmTagKey& key = {}, const QString& value = {})
{
    // The lookup goes by the type number stored with each entry, not by row, because the entries
    // offered depend on the selected node. A type that isn't offered gives -1, which leaves the
    // combo box without a current entry.
    auto* combo = dialog.findChild<QComboBox*>("comboBoxType");
    combo->setCurrentIndex(combo->findData(type));
    // Tag and Sequence have separate tag widgets on their own pages, hence the two object names. A
    // SequenceItem has nothing to fill in.
    if (type == QueryModelItem::Tag) {
        dialog.findChild<DicomTagWidget*>("widgetDicomTag")->setTag(key);
        dialog.findChild<QLineEdit*>("lineEditValue")->setText(value);
    } else if (type == QueryModelItem::Sequence) {
        dialog.findChild<DicomTagWidget*>("widgetDicomTagSequence")->setTag(key);
    }
}

// The same button accepts in add and edit mode; only its caption changes, so it is found by object
// name. A click need not close the dialog: a refused sequence tag keeps it open.
void clickAccept(QDialog& dialog)
{
    dialog.findChild<QPushButton*>("pushButtonAddEdit")->click();
}

// Joins caption and stored type number, as in "Sequence=2", so that one comparison covers the
// entries, their order and the type each one stands for.
QStringList comboEntries(QDialog& dialog)
{
    auto* combo = dialog.findChild<QComboBox*>("comboBoxType");
    QStringList entries;
    for (int i = 0; i < combo->count(); ++i) {
        entries << QString("%1=%2").arg(combo->itemText(i)).arg(combo->itemData(i).toInt());
    }
    return entries;
}

} // namespace

class QueryLayoutTest : public QObject
{
    Q_OBJECT

private:
    // Owns the view that m_view points to, so both have to be renewed together, as init() does.
    std::unique_ptr<QueryLayoutWidget> m_widget;
    QTreeView* m_view = nullptr;

    // The name has to exist in the widget: findChild() returns null otherwise, and callers use the
    // result directly.
    QPushButton* button(const char* name) const { return m_widget->findChild<QPushButton*>(name); }

    // What the view shows, in its sorted order, two spaces per level.
    QStringList shown(const QModelIndex& parent = {}, const QString& indent = {}) const
    {
        // Walks the model depth first, so a row is followed at once by its descendants. Collapsed
        // rows are listed too, because the model is read and not the painted area; expansion needs
        // its own check.
        QStringList lines;
        QAbstractItemModel* model = m_view->model();
        for (int row = 0; row < model->rowCount(parent); ++row) {
            const QModelIndex index = model->index(row, 0, parent);
            lines << indent + index.data().toString();
            lines << shown(index, indent + "  ");
        }
        return lines;
    }

    // Searches all levels from the first top row and compares the whole text, so "Item #1" does
    // not hit "Item #10". Without a match the index is invalid, which tests also use to prove that
    // a row is gone.
    QModelIndex find(const QString& text) const
    {
        const QModelIndexList found = m_view->model()->match(m_view->model()->index(0, 0), Qt::DisplayRole,
                                                             text, 1, Qt::MatchExactly | Qt::MatchRecursive);
        return found.isEmpty() ? QModelIndex() : found.first();
    }

    // Sets the current index and the selection together. When the text is missing, QVERIFY2
    // records the failure but returns only from this helper, not from the calling test.
    void select(const QString& text) const
    {
        const QModelIndex index = find(text);
        QVERIFY2(index.isValid(), qPrintable(text));
        m_view->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect);
    }

    // Gives an empty string unless exactly one index is selected, so comparing it with a row's
    // text also shows that nothing else is selected.
    QString selectedText() const
    {
        const QModelIndexList selected = m_view->selectionModel()->selectedIndexes();
        return selected.size() == 1 ? selected.first().data().toString() : QString();
    }

private slots:
    void init()
    {
        m_widget = std::make_unique<QueryLayoutWidget>();
        m_view = m_widget->findChild<QTreeView*>("treeView");
        m_widget->applyDefaultLayout(0);
        m_widget->show();
    }

    // QtTest calls this after each test function and data row. It leaves m_view dangling until the
    // next init(), so nothing may touch the view in between.
    void cleanup() { m_widget.reset(); }

    void defaultTrees_data()
    {
        QTest::addColumn<int>("level");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("Worklist") << 0 << worklistDefaults;
        QTest::newRow("Patient") << 1 << patientKeysWith("PATIENT");
        QTest::newRow("Study") << 2
                               << patientKeysWith("STUDY") +
                                      QStringList{"(0020,000d) StudyInstanceUID: \"\""};
        QTest::newRow("Series") << 3
                                << QStringList{"(0008,0052) QueryRetrieveLevel: \"SERIES\"",
                                               "(0008,0060) Modality: \"\"",
                                               "(0008,103e) SeriesDescription: \"\"",
                                               "(0020,000d) StudyInstanceUID: \"\"",
                                               "(0020,000e) SeriesInstanceUID: \"\"",
                                               "(0020,0011) SeriesNumber: \"\"",
                                               "(0020,1209) NumberOfSeriesRelatedInstances: \"\""};
        QTest::newRow("Image") << 4
                               << QStringList{"(0008,0016) SOPClassUID: \"\"",
                                              "(0008,0018) SOPInstanceUID: \"\"",
                                              "(0008,0052) QueryRetrieveLevel: \"IMAGE\"",
                                              "(0020,000d) StudyInstanceUID: \"\"",
                                              "(0020,000e) SeriesInstanceUID: \"\"",
                                              "(0020,0013) InstanceNumber: \"\""};
        // A level without defaults yields an empty tree, yet level() still has to report 5.
        QTest::newRow("unknown level") << 5 << QStringList{};
    }

    void defaultTrees()
    {
        QFETCH(int, level);
        QFETCH(QStringList, expected);
        // Loading another level first exposes rows that the second call fails to clear. For level
        // 1 itself, leftovers would show up as doubled rows.
        m_widget->applyDefaultLayout(1);
        m_widget->applyDefaultLayout(level);
        QCOMPARE(shown(), expected);
        QCOMPARE(m_widget->level(), level);
        // Edits go; "Reset" brings back the level's tree.
        m_widget->applyLayoutText(level, "[]");
        // The "[]" before this emptied the tree; without that, a reset that does nothing would
        // pass as well.
        button("pushButtonReset")->click();
        QCOMPARE(shown(), expected);
        // The worklist is the only default tree with nested rows, so only there can the expanded
        // state be checked.
        if (level == 0) {
            QVERIFY(m_view->isExpanded(find("Item #1")));
        }
    }

    // Follows the Study defaults through to the dataset: keys without a value are still present,
    // as empty elements with their VR, and just the level carries text.
    void studyIdentifier()
    {
        m_widget->applyDefaultLayout(2);
        std::vector<std::string> warnings;
        DcmDataset identifier = m_widget->queryDataset(&warnings);
        QCOMPARE(describe(identifier),
                 (QStringList{"(0008,0050) SH ''", "(0008,0052) CS 'STUDY'", "(0010,0010) PN ''",
                              "(0010,0020) LO ''", "(0020,000d) UI ''"}));
        QVERIFY(warnings.empty());
    }

    void buttonsFollowTheSelection()
    {
        QVERIFY(button("pushButtonAdd")->isEnabled());
        QVERIFY(!button("pushButtonEdit")->isEnabled());
        QVERIFY(!button("pushButtonRemove")->isEnabled());
        // An item has no tag or value of its own, so it can be removed but not edited; a tag
        // allows both.
        select("Item #1");
        QVERIFY(!button("pushButtonEdit")->isEnabled());
        QVERIFY(button("pushButtonRemove")->isEnabled());
        select("(0010,0020) PatientID: \"\"");
        QVERIFY(button("pushButtonEdit")->isEnabled());
        // Reset rebuilds the tree and so drops the selection, and the two buttons have to follow.
        button("pushButtonReset")->click();
        QVERIFY(!button("pushButtonEdit")->isEnabled());
        QVERIFY(!button("pushButtonRemove")->isEnabled());

        // A double-click on an item opens nothing.
        bool opened = false;
        // If the double-click did open a dialog, its nested event loop would run this timer, which
        // notes the dialog and closes it instead of leaving the test stuck.
        QTimer::singleShot(0, this, [&] {
            opened = QApplication::activeModalWidget() != nullptr;
            closeModalWindows();
        });
        emit m_view->doubleClicked(find("Item #1"));
        // With no dialog open, the timer has not fired yet when the emit returns. It must do so
        // before the check, and before the captured local goes out of scope.
        QTest::qWait(0);
        QTRY_VERIFY_WITH_TIMEOUT(!QApplication::activeModalWidget(), 5000);
        QVERIFY(!opened);
    }

    void addWithoutSelectionGoesToTheTop()
    {
        const ModalDeadline deadline(10000);
        QStringList offered;
        QString title;
        QString acceptText;
        whenModal<QueryLayoutDialog>(this, [&](QueryLayoutDialog& dialog) {
            offered = comboEntries(dialog);
            title = dialog.windowTitle();
            acceptText = dialog.findChild<QPushButton*>("pushButtonAddEdit")->text();
            QCOMPARE(dialog.findChild<QStackedWidget*>()->currentWidget()->objectName(), QString("pageTag"));
            fill(dialog, QueryModelItem::Tag, DCM_StudyDate, "2024*");
            clickAccept(dialog);
        });
        button("pushButtonAdd")->click();
        QVERIFY(!deadline.expired());
        QCOMPARE(offered, (QStringList{"Tag=1", "Sequence=2"}));
        QCOMPARE(title, QString("Add Query Layout Item"));
        QCOMPARE(acceptText, QString("&Add"));
        // The view sorts, so the new row comes first: "(0008,0020)" is less than "(0008,0050)".
        // The layout text checked next keeps node order instead, where the appended node is last.
        QCOMPARE(shown().at(0), QString("(0008,0020) StudyDate: \"2024*\""));
        QVERIFY(m_widget->layoutText().endsWith(R"({"tag":"0008,0020","type":"Tag","value":"2024*"}])"));
    }

    // Below a sequence the dialog offers nothing but an item, so the callback accepts without
    // filling anything. The new item shows as "Item #2" from its row, after the children of "Item
    // #1".
    void addUnderASequenceAddsAnItem()
    {
        const ModalDeadline deadline(10000);
        QStringList offered;
        QString page;
        select("(0040,0100) ScheduledProcedureStepSequence");
        whenModal<QueryLayoutDialog>(this, [&](QueryLayoutDialog& dialog) {
            offered = comboEntries(dialog);
            page = dialog.findChild<QStackedWidget*>()->currentWidget()->objectName();
            clickAccept(dialog);
        });
        button("pushButtonAdd")->click();
        QVERIFY(!deadline.expired());
        QCOMPARE(offered, QStringList{"SequenceItem=3"});
        QCOMPARE(page, QString("pageSequenceItem"));
        QCOMPARE(shown().mid(3), worklistDefaults.mid(3) + QStringList{"  Item #2"});
    }

    void addWithATagInAnItemSelectedGoesToTheTop()
    {
        const ModalDeadline deadline(10000);
        // This tag lies inside "Item #1". A tag can't hold children, and the new node goes to the
        // top level rather than beside the selected tag.
        select("(0008,0060) Modality: \"\"");
        whenModal<QueryLayoutDialog>(this, [&](QueryLayoutDialog& dialog) {
            fill(dialog, QueryModelItem::Sequence, DCM_ReferencedStudySequence);
            clickAccept(dialog);
        });
        button("pushButtonAdd")->click();
        QVERIFY(!deadline.expired());
        // "(0008,1110)" sorts between "(0008,0050)" and "(0010,0010)", so the expected list is the
        // defaults with one row spliced in at position 1.
        QCOMPARE(shown(), worklistDefaults.mid(0, 1) + QStringList{"(0008,1110) ReferencedStudySequence"} +
                              worklistDefaults.mid(1));

        // Inside an item, a new node goes to the item.
        select("Item #1");
        whenModal<QueryLayoutDialog>(this, [&](QueryLayoutDialog& dialog) {
            fill(dialog, QueryModelItem::Tag, DCM_ScheduledStationAETitle, "CT1");
            clickAccept(dialog);
        });
        button("pushButtonAdd")->click();
        QVERIFY(!deadline.expired());
        // Four top-level rows and the added sequence take 0 to 4, in sorted order with
        // ScheduledProcedureStepSequence at 4; "Item #1" is 5 and Modality 6, which puts
        // (0040,0001) at 7.
        QCOMPARE(shown().at(7), QString("    (0040,0001) ScheduledStationAETitle: \"CT1\""));
    }

    void deleteKeyRemovesTheSelectedNode()
    {
        select("(0010,0020) PatientID: \"\"");
        QTest::keyClick(m_view, Qt::Key_Delete);
        QVERIFY(!find("(0010,0020) PatientID: \"\"").isValid());
        QCOMPARE(shown().size(), worklistDefaults.size() - 1);

        // Clears the current index along with the selection, so the key press has no target and
        // the row count must stay as it was.
        m_view->selectionModel()->clear();
        QTest::keyClick(m_view, Qt::Key_Delete);
        QCOMPARE(shown().size(), worklistDefaults.size() - 1);

        // Removing the item takes its four tags along, while the emptied sequence stays and
        // becomes the last row.
        select("Item #1");
        button("pushButtonRemove")->click();
        QCOMPARE(shown().last(), QString("(0040,0100) ScheduledProcedureStepSequence"));
    }

    void editingASequenceKeepsItsItems()
    {
        const ModalDeadline deadline(10000);
        QStringList offered;
        QString current;
        DcmTagKey shownTag;
        QString title;
        QString acceptText;
        select("(0040,0100) ScheduledProcedureStepSequence");
        // Accepts without changing anything, after recording what the dialog was filled with.
        whenModal<QueryLayoutDialog>(this, [&](QueryLayoutDialog& dialog) {
            offered = comboEntries(dialog);
            current = dialog.findChild<QComboBox*>("comboBoxType")->currentText();
            shownTag = dialog.findChild<DicomTagWidget*>("widgetDicomTagSequence")->tag();
            title = dialog.windowTitle();
            acceptText = dialog.findChild<QPushButton*>("pushButtonAddEdit")->text();
            clickAccept(dialog);
        });
        button("pushButtonEdit")->click();
        QVERIFY(!deadline.expired());
        QCOMPARE(offered, (QStringList{"Tag=1", "Sequence=2"}));
        QCOMPARE(current, QString("Sequence"));
        QCOMPARE(shownTag, DCM_ScheduledProcedureStepSequence);
        QCOMPARE(title, QString("Edit Query Layout Item"));
        QCOMPARE(acceptText, QString("&Edit"));
        QCOMPARE(shown(), worklistDefaults);
        // The edited node has to be selected again afterwards; the second edit below relies on it,
        // as it opens the dialog without a new select().
        QCOMPARE(selectedText(), QString("(0040,0100) ScheduledProcedureStepSequence"));
        QVERIFY(m_view->isExpanded(find("Item #1")));

        // Turned into a Tag, it loses them.
        whenModal<QueryLayoutDialog>(this, [&](QueryLayoutDialog& dialog) {
            fill(dialog, QueryModelItem::Tag, DCM_ScheduledProcedureStepSequence);
            clickAccept(dialog);
        });
        button("pushButtonEdit")->click();
        QVERIFY(!deadline.expired());
        QCOMPARE(shown(), worklistDefaults.mid(0, 3) << "(0040,0100) ScheduledProcedureStepSequence: \"\"");
    }

    void editingATagInAnItemSelectsIt()
    {
        const ModalDeadline deadline(10000);
        QString value;
        select("(0008,0060) Modality: \"\"");
        whenModal<QueryLayoutDialog>(this, [&](QueryLayoutDialog& dialog) {
            value = dialog.findChild<QLineEdit*>("lineEditValue")->text();
            fill(dialog, QueryModelItem::Tag, DCM_Modality, "MR");
            clickAccept(dialog);
        });
        // The signal is emitted directly instead of simulating the mouse. On a tag it opens the
        // same dialog as the Edit button, and the emit returns once the callback has accepted it.
        emit m_view->doubleClicked(find("(0008,0060) Modality: \"\""));
        QVERIFY(!deadline.expired());
        QCOMPARE(value, QString());
        QCOMPARE(selectedText(), QString("(0008,0060) Modality: \"MR\""));
        // The edited tag has to stay in its item and not move to the top level, where new nodes go
        // when a tag is selected.
        QCOMPARE(m_view->currentIndex().parent().data().toString(), QString("Item #1"));
    }

    void aSequenceNeedsATagOfVrSq()
    {
        FakePrompts prompts;
        const ModalDeadline deadline(10000);
        bool stayedOpen = false;
        select("(0010,0010) PatientName: \"\"");
        // Tries a known tag with VR PN, then a private tag whose VR is unknown, and last a real
        // sequence tag. The first two are refused with a message and the same dialog goes on to
        // the next try.
        whenModal<QueryLayoutDialog>(this, [&](QueryLayoutDialog& dialog) {
            fill(dialog, QueryModelItem::Sequence, DCM_PatientName);
            clickAccept(dialog);
            fill(dialog, QueryModelItem::Sequence, DcmTagKey(0x0009, 0x1001));
            clickAccept(dialog);
            // Has to be read here, after both refusals and before the third click, which closes
            // the dialog.
            stayedOpen = dialog.isVisible();
            fill(dialog, QueryModelItem::Sequence, DCM_ReferencedStudySequence);
            clickAccept(dialog);
        });
        button("pushButtonEdit")->click();
        QVERIFY(!deadline.expired());
        QVERIFY(stayedOpen);
        QCOMPARE(prompts.messageBoxes.size(), 2);
        QCOMPARE(prompts.messageBoxes.at(0).title, QString("Not a Sequence"));
        QCOMPARE(prompts.messageBoxes.at(0).text,
                 QString("(0010,0010) PatientName is not a sequence (VR PN); choose a tag of VR SQ."));
        QCOMPARE(
            prompts.messageBoxes.at(1).text,
            QString("(0009,1001) Unknown Tag & Data is not a sequence (VR unknown); choose a tag of VR SQ."));
        QCOMPARE(selectedText(), QString("(0008,1110) ReferencedStudySequence"));
        QVERIFY(!find("(0010,0010) PatientName: \"\"").isValid());
    }

    void cancelChangesNothing()
    {
        const ModalDeadline deadline(10000);
        // The layout text holds types, tags, values and node order, so one comparison at the end
        // covers both cancelled dialogs: the add through its Cancel button, the edit through
        // reject().
        const QString before = m_widget->layoutText();
        whenModal<QueryLayoutDialog>(this, [&](QueryLayoutDialog& dialog) {
            fill(dialog, QueryModelItem::Tag, DCM_StudyDate, "x");
            dialog.findChild<QPushButton*>("pushButtonCancel")->click();
        });
        button("pushButtonAdd")->click();
        select("(0010,0020) PatientID: \"\"");
        whenModal<QueryLayoutDialog>(this, [&](QueryLayoutDialog& dialog) { dialog.reject(); });
        button("pushButtonEdit")->click();
        QVERIFY(!deadline.expired());
        QCOMPARE(m_widget->layoutText(), before);
    }

    void itemsSortAsTextAndFollowRemovals()
    {
        QString items;
        // Ten is the smallest count at which text order and number order differ: "Item #10" comes
        // before "Item #2".
        for (int i = 0; i < 10; ++i) {
            items += QString(i ? "," : "") + R"({"type":"SequenceItem","children":[]})";
        }
        QVERIFY(m_widget->applyLayoutText(1, R"([{"type":"Sequence","tag":"0008,1110","children":[)" + items +
                                                 "]}]"));
        QCOMPARE(m_widget->level(), 1);
        QCOMPARE(shown().mid(1, 3), (QStringList{"  Item #1", "  Item #10", "  Item #2"}));
        // Nine items remain and take new numbers from their rows: the former #2 becomes #1 and the
        // former #10 becomes #9, so the sorted list has no gap.
        select("Item #1");
        QTest::keyClick(m_view, Qt::Key_Delete);
        QCOMPARE(shown().mid(1), (QStringList{"  Item #1", "  Item #2", "  Item #3", "  Item #4", "  Item #5",
                                              "  Item #6", "  Item #7", "  Item #8", "  Item #9"}));
    }

    void layoutTextRestoresTheTree()
    {
        // Starts from another level, so the next check can only pass if the worklist defaults
        // really replace the Study tree.
        m_widget->applyDefaultLayout(2);
        QVERIFY(!m_widget->applyLayoutText(0, QString())); // nothing stored yet: the level's defaults
        QCOMPARE(shown(), worklistDefaults);

        const QString text = m_widget->layoutText();
        QueryLayoutWidget other;
        // The text does not carry a level; it comes from the argument. Worklist text is therefore
        // accepted for level 2.
        QVERIFY(other.applyLayoutText(2, text));
        QCOMPARE(other.layoutText(), text);
        QCOMPARE(other.level(), 2);

        // One text is cut off, one is a list whose tag lacks its members, and one is valid JSON
        // but no list. Each returns false and loads the four Patient keys, so neither an empty nor
        // a partial tree is left.
        for (const QString& garbage : {QString("{"), QString("[{\"type\":\"Tag\"}]"), QString("null")}) {
            QVERIFY(!other.applyLayoutText(1, garbage));
            QCOMPARE(other.level(), 1);
            QCOMPARE(other.findChild<QTreeView*>()->model()->rowCount(), 4);
        }
    }
};

// Widgets need a QApplication, which this macro creates. The moc include after it is required
// because the Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(QueryLayoutTest)
#include "tst_QueryLayout.moc"
