// The tag widgets that the tools share: the hexadecimal spin box, the tag widget that names the tag and the
// dialog that adds or edits one.

#include "ModalWait.h"
#include "qtext/HexSpinBox.h"
#include "ui/common/DicomTagDialog.h"
#include "ui/common/DicomTagWidget.h"

#include <dcmtk/dcmdata/dcdeftag.h>

#include <QCompleter>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

using namespace Quillon;

// Qt Test runs the private slots as tests, and a slot whose name ends in _data fills the table
// that the slot without the ending is run against, once per row. Child widgets are fetched by
// object name, and findChild gives null for a name that does not exist, so renaming a child in the
// widgets means changing it here too.
class TagWidgetsTest : public QObject
{
    Q_OBJECT

private slots:
    void hexSpinBox_data()
    {
        QTest::addColumn<int>("flags");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<int>("value");
        QTest::addColumn<QString>("shown");
        const int tagFlags = qtext::HexSpinBox::UpperCase | qtext::HexSpinBox::ZeroPadded;
        QTest::newRow("four digits") << tagFlags << "7fe0" << 0x7FE0 << "7FE0";
        QTest::newRow("largest") << tagFlags << "FFFF" << 0xFFFF << "FFFF";
        QTest::newRow("padded") << tagFlags << "8" << 8 << "0008";
        // Input is refused key by key and not as a whole: the first four digits stay and the 5
        // finds no room.
        QTest::newRow("a fifth digit is refused") << tagFlags << "12345" << 0x1234 << "1234";
        QTest::newRow("letters beyond f are refused") << tagFlags << "g1h" << 1 << "0001";
        // The x is the only key refused. The digits 0, 1 and 0 get in and make 0x10, which the
        // padding shows as 0010.
        QTest::newRow("no prefix") << tagFlags << "0x10" << 0x10 << "0010";
        QTest::newRow("no sign or space") << tagFlags << "-a b" << 0xAB << "00AB";
        // With no flags the typed capitals come back in lower case and the leading zero is gone.
        QTest::newRow("plain: lower case, not padded") << 0 << "0A0B" << 0xA0B << "a0b";
    }

    void hexSpinBox()
    {
        QFETCH(int, flags);
        QFETCH(QString, typed);
        QFETCH(int, value);
        QFETCH(QString, shown);
        qtext::HexSpinBox spinBox;
        spinBox.setFlags(flags);
        QCOMPARE(spinBox.maximum(), 0xFFFF);
        spinBox.show();
        // Selecting the initial text lets the first typed key replace it; otherwise the typed
        // digits would join those already there.
        spinBox.selectAll();
        QTest::keyClicks(&spinBox, typed);
        // Return ends the edit. The spin box then interprets the text and writes it back in its
        // own format, which turns a typed 8 into 0008.
        QTest::keyClick(&spinBox, Qt::Key_Return);
        QCOMPARE(spinBox.value(), value);
        QCOMPARE(spinBox.text(), shown);
    }

    void tagWidgetNamesTheTag()
    {
        DicomTagWidget widget;
        auto* group = widget.findChild<qtext::HexSpinBox*>("spinBoxGroup");
        auto* element = widget.findChild<qtext::HexSpinBox*>("spinBoxElement");
        auto* name = widget.findChild<QLabel*>("labelTagName");
        // A new widget stands at (0000,0000), a tag that the dictionary knows, so a name is shown
        // before anything is set.
        QCOMPARE(group->text(), QString("0000"));
        QCOMPARE(name->text(), QString("CommandGroupLength"));

        widget.setTag(DCM_PatientName);
        QCOMPARE(name->text(), QString("PatientName"));
        QCOMPARE(element->text(), QString("0010"));
        QCOMPARE(widget.tag().getEVR(), EVR_PN);

        widget.show();
        // Only the group is typed. The element is still 0010 from the patient name, so the tag
        // becomes (7FE0,0010), and the label has to follow without a Return.
        QTest::keyClicks(group, "7fe0");
        QCOMPARE(name->text(), QString("PixelData"));
        // The dictionary has no entry for (7FE0,1001). The name says so, but the tag keeps the
        // numbers that were entered.
        element->setValue(0x1001);
        QCOMPARE(name->text(), QString("Unknown Tag & Data"));
        QCOMPARE(DcmTagKey(widget.tag()), DcmTagKey(0x7FE0, 0x1001));
    }

    // A keyword, typed whole in any case or picked from the completion of a part of it, sets group and
    // element; a word that is no keyword says so and leaves the tag as it was.
    void keywordSetsTheTag_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("picked");
        QTest::addColumn<int>("group");
        QTest::addColumn<int>("element");
        QTest::addColumn<QString>("name");
        QTest::newRow("whole keyword") << "PatientName"
                                       << "" << 0x0010 << 0x0010 << "PatientName";
        QTest::newRow("any case") << "studyinstanceuid"
                                  << "" << 0x0020 << 0x000D << "StudyInstanceUID";
        QTest::newRow("prefix picked") << "Modal"
                                       << "Modality" << 0x0008 << 0x0060 << "Modality";
        QTest::newRow("inner part picked") << "sopclass"
                                           << "SOPClassUID" << 0x0008 << 0x0016 << "SOPClassUID";
        // The expected numbers are those of StudyDate, the tag the test sets before typing: a
        // failed lookup changes the label alone.
        QTest::newRow("no keyword") << "NoSuchWord"
                                    << "" << 0x0008 << 0x0020 << "No tag has the keyword 'NoSuchWord'";
    }

    void keywordSetsTheTag()
    {
        QFETCH(QString, typed);
        QFETCH(QString, picked);
        QFETCH(int, group);
        QFETCH(int, element);
        QFETCH(QString, name);
        DicomTagWidget widget;
        widget.setTag(DCM_StudyDate);
        auto* keyword = widget.findChild<QLineEdit*>("lineEditKeyword");
        QCOMPARE(keyword->text(), QString("StudyDate"));
        widget.show();
        QVERIFY(QTest::qWaitForWindowExposed(&widget));
        keyword->setFocus();
        keyword->clear();
        QTest::keyClicks(keyword, typed);
        if (!picked.isEmpty()) {
            QCompleter* completer = keyword->completer();
            QStringList offered;
            // setCurrentRow returns false for a row past the last completion, which ends the loop.
            for (int row = 0; completer->setCurrentRow(row); ++row) {
                offered << completer->currentCompletion();
            }
            QVERIFY2(offered.contains(picked), qPrintable(offered.mid(0, 20).join(", ")));
            for (const QString& offer : offered) {
                QVERIFY2(offer.contains(typed, Qt::CaseInsensitive), qPrintable(offer));
            }
            // Emitting the signal stands in for choosing the entry in the popup, so the test does
            // not depend on where the popup appears.
            emit completer->activated(picked);
        }
        QCOMPARE(DcmTagKey(widget.tag()),
                 DcmTagKey(static_cast<Uint16>(group), static_cast<Uint16>(element)));
        QCOMPARE(widget.findChild<QLabel*>("labelTagName")->text(), name);
    }

    void tagDialogAddsAndEdits()
    {
        const ModalDeadline deadline(10000);
        QString title;
        QString acceptText;
        QString selectedOnShow;
        // The handler has to be set up before getTag, which returns only once the dialog is
        // closed. It copies what it sees into locals, and the checks follow afterwards, because a
        // failing QCOMPARE inside the lambda would leave just the lambda and not the test.
        whenModal<DicomTagDialog>(this, [&](DicomTagDialog& dialog) {
            // The group is ready to be typed over once the window is active.
            auto* group = dialog.findChild<qtext::HexSpinBox*>("spinBoxGroup");
            // If the group lacks the focus, the string stays empty and the comparison with 0000
            // below fails, so this checks focus and selection together.
            if (dialog.focusWidget() == group) {
                selectedOnShow = group->findChild<QLineEdit*>()->selectedText();
            }
            title = dialog.windowTitle();
            acceptText = dialog.findChild<QPushButton*>("pushButtonAccept")->text();
            dialog.findChild<DicomTagWidget*>()->setTag(DCM_StudyDate);
            dialog.findChild<QPushButton*>("pushButtonAccept")->click();
        });
        const std::optional<DcmTag> added = DicomTagDialog::getTag(nullptr);
        QVERIFY(added);
        QCOMPARE(DcmTagKey(*added), DCM_StudyDate);
        QCOMPARE(selectedOnShow, QString("0000"));
        QCOMPARE(title, QString("Add Dicom Tag"));
        QCOMPARE(acceptText, QString("&Add"));

        DcmTagKey startedAt;
        whenModal<DicomTagDialog>(this, [&](DicomTagDialog& dialog) {
            title = dialog.windowTitle();
            acceptText = dialog.findChild<QPushButton*>("pushButtonAccept")->text();
            startedAt = dialog.findChild<DicomTagWidget*>()->tag();
            dialog.findChild<QPushButton*>("pushButtonCancel")->click();
        });
        // Cancelling gives an empty optional even though the dialog was opened with a tag.
        QVERIFY(!DicomTagDialog::getTag(DCM_Modality, nullptr));
        QCOMPARE(startedAt, DCM_Modality);
        QCOMPARE(title, QString("Edit Dicom Tag"));
        QCOMPARE(acceptText, QString("&Edit"));
        QVERIFY(!deadline.expired());
    }
};

// The macro supplies a main with a QApplication, which widgets need. The moc include has to follow
// the class, as Q_OBJECT is used in a source file here.
QTEST_MAIN(TagWidgetsTest)
#include "test_tagwidgets.moc"
