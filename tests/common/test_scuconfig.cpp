/*
 * Drives a ScuConfig widget through its child controls, looked up by object name, and checks what
 * it accepts, marks, reports and offers. QtTest calls init() and cleanup() around each test
 * function and data row, so a new widget filled with valid values is there every time. Refused
 * input shows in two places: the field's text at once, and the tooltip, which is polled because it
 * may appear later. The checks before a job go through validateRequired(); the last tests hand in
 * configurations per tool and read the combo box to see which are offered.
 */
#include "ui/common/ScuConfig.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QFrame>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QToolTip>
#include <QtTest>

using namespace Quillon;

namespace {

// Compared whole with the tooltip, so a new wording in the widget must be repeated here. When both
// reasons apply, this one comes first, then a blank line, then the next.
const QString tooLong = "An AET has a maximum size of 16.";
const QString badCharacter =
    "Only characters from the Default Character Repertoire (excluding the backslash and all "
    "control characters) are allowed.";

ScuConfigData data(const std::string& own, const std::string& aet, const std::string& host, int port)
{
    return ScuConfigData{own, Dicom::RemoteNode{aet, host, port}};
}

} // namespace

class ScuConfigTest : public QObject
{
    Q_OBJECT

private:
    // Replaced for each test row, so a pointer from the finders below must not be kept beyond it.
    std::unique_ptr<ScuConfig> widget;
    // findChild matches type and object name and gives null for no match, so renaming a control in
    // the widget breaks these finders.
    QLineEdit* own() { return widget->findChild<QLineEdit*>("lineEditOwnAet"); }
    QLineEdit* remote() { return widget->findChild<QLineEdit*>("lineEditRemoteAet"); }
    QLineEdit* host() { return widget->findChild<QLineEdit*>("lineEditRemoteHost"); }
    QFrame* offerFrame() { return widget->findChild<QFrame*>("frameApplyToolConfig"); }
    QComboBox* combo() { return widget->findChild<QComboBox*>("comboBoxTool"); }

    // Keeps the order of the combo box, so comparisons check the order of the offer as well as its
    // names.
    QStringList offered()
    {
        QStringList names;
        for (int i = 0; i < combo()->count(); ++i) {
            names << combo()->itemText(i);
        }
        return names;
    }

private slots:
    // These values pass validateRequired(), so a test that spoils one field sees that failure
    // alone. The window must be on screen because tests ask for the focus widget and for
    // isVisible(), which is false for children of a hidden window.
    void init()
    {
        widget = std::make_unique<ScuConfig>();
        widget->setOwnAet("FINDSCU");
        widget->setRemoteAet("PACS");
        widget->setRemoteHost("localhost");
        widget->setRemotePort(104);
        widget->show();
        QVERIFY(QTest::qWaitForWindowExposed(widget.get()));
    }

    void cleanup()
    {
        // The tooltip belongs to the application, not to the widget, so destroying the widget is
        // not enough to keep a message out of the next row.
        QToolTip::hideText();
        widget.reset();
    }

    void typingRefusesInvalidAetWithReason_data()
    {
        QTest::addColumn<QString>("start");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("tip");
        // Sixteen digits are the longest valid title, so one more is refused for length. The other
        // rows start with two letters, so only the typed character can be the cause.
        QTest::newRow("seventeenth character") << "1234567890123456"
                                               << "7" << tooLong;
        QTest::newRow("backslash") << "AB"
                                   << "\\" << badCharacter;
        QTest::newRow("accented letter") << "AB"
                                         << "é" << badCharacter;
    }

    void typingRefusesInvalidAetWithReason()
    {
        QFETCH(QString, start);
        QFETCH(QString, typed);
        QFETCH(QString, tip);
        own()->setText(start);
        own()->setFocus();
        // Moves the cursor to the end with nothing selected. Typing over a selection would replace
        // the sixteen digits by one, which is valid.
        own()->end(false);
        // Typed as a key event carrying the text, as a keyboard layout would send it.
        QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, typed);
        QApplication::sendEvent(own(), &press);
        QCOMPARE(own()->text(), start);
        QTRY_COMPARE_WITH_TIMEOUT(QToolTip::text(), tip, 2000);
    }

    void controlCharacterIsRefused()
    {
        remote()->setText("AB");
        remote()->setFocus();
        remote()->end(false);
        // insert() puts the new text through the validator without needing a key event.
        remote()->insert(QString("\x01"));
        QCOMPARE(remote()->text(), QString("AB"));
        QTRY_COMPARE_WITH_TIMEOUT(QToolTip::text(), badCharacter, 2000);
    }

    // The pasted text has 19 characters, one of them a backslash, so it breaks both rules. It is
    // refused whole: the field stays empty and is not cut to 16 characters.
    void pasteShowsEveryReasonInOrder()
    {
        own()->clear();
        own()->setFocus();
        QApplication::clipboard()->setText("ABCDEFGHIJ\\KLMNOPQR");
        own()->paste();
        QCOMPARE(own()->text(), QString());
        QTRY_COMPARE_WITH_TIMEOUT(QToolTip::text(), tooLong + "\n\n" + badCharacter, 2000);
    }

    // Neither state is refused here, since a title passes through them while being edited. A title
    // of spaces is stopped later by validateRequired().
    void spacesAndEmptyAreAllowedWhileTyping()
    {
        own()->clear();
        QCOMPARE(own()->text(), QString());
        own()->setFocus();
        QTest::keyClicks(own(), "   ");
        QCOMPARE(own()->text(), QString("   "));
        QVERIFY(!QToolTip::isVisible());
    }

    // Titles that never went through typing (loaded from the settings, or spaces only) are checked before
    // a job starts: the field is marked and focused, and the tooltip says why.
    void invalidTitlesStopTheStart_data()
    {
        QTest::addColumn<bool>("ownField");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("tip");
        QTest::newRow("own spaces") << true << "    "
                                    << "An AET shall not consist solely of spaces.";
        QTest::newRow("remote spaces") << false << " "
                                       << "An AET shall not consist solely of spaces.";
        QTest::newRow("own too long") << true << "ABCDEFGHIJKLMNOPQ" << tooLong;
        QTest::newRow("remote backslash") << false << "PA\\CS" << badCharacter;
        QTest::newRow("remote accented") << false << QString::fromUtf8("PAC\xc3\x89") << badCharacter;
        // Sixteen letters and the backslash make 17 characters, so both reasons are expected,
        // length first.
        QTest::newRow("remote long and bad")
            << false << "ABCDEFGHIJKLMNOP\\" << tooLong + "\n\n" + badCharacter;
    }

    void invalidTitlesStopTheStart()
    {
        QFETCH(bool, ownField);
        QFETCH(QString, title);
        QFETCH(QString, tip);
        QLineEdit* field = ownField ? own() : remote();
        // A stored value bypasses the validator, as a hand-edited settings file does.
        field->setValidator(nullptr);
        field->setText(title);
        QCOMPARE(field->text(), title);
        QVERIFY(!widget->validateRequired());
        QCOMPARE(field->styleSheet(), QString("QLineEdit { border: 2px solid red }"));
        QCOMPARE(QApplication::focusWidget(), field);
        QTRY_COMPARE_WITH_TIMEOUT(QToolTip::text(), tip, 2000);
        field->setText("GOOD");
        // Editing alone must take the mark away, before validateRequired() runs again.
        QCOMPARE(field->styleSheet(), QString());
        QVERIFY(widget->validateRequired());
    }

    void portZeroStopsTheStart()
    {
        auto* port = widget->findChild<QSpinBox*>("spinBoxRemotePort");
        // Needs a spin box range that includes 0; otherwise setValue() would clamp the value and
        // the check would see a valid port.
        port->setValue(0);
        QVERIFY(!widget->validateRequired());
        QCOMPARE(port->styleSheet(), QString("QSpinBox { border: 2px solid red }"));
        QCOMPARE(QApplication::focusWidget(), port);
        port->setValue(104);
        QCOMPARE(port->styleSheet(), QString());
        QVERIFY(widget->validateRequired());
    }

    void requiredFieldsAreMarkedUntilEdited()
    {
        remote()->clear();
        host()->clear();
        QVERIFY(!widget->validateRequired());
        const QString red = "QLineEdit { border: 2px solid red }";
        QCOMPARE(remote()->styleSheet(), red);
        QCOMPARE(host()->styleSheet(), red);
        QCOMPARE(own()->styleSheet(), QString());
        QCOMPARE(QApplication::focusWidget(), remote()); // the first empty field
        QTest::keyClicks(remote(), "P");
        QCOMPARE(remote()->styleSheet(), QString());
        // Marks are kept per field: typing in the remote title leaves the host's mark in place.
        QCOMPARE(host()->styleSheet(), red);
        host()->setText("h");
        QVERIFY(widget->validateRequired());
        QCOMPARE(host()->styleSheet(), QString());
    }

    // Each value differs from the one init() set, and each setter must signal once; a setter that
    // signalled twice would give a count above 4.
    void changedFollowsEveryField()
    {
        QSignalSpy spy(widget.get(), &ScuConfig::changed);
        widget->setOwnAet("A");
        widget->setRemoteAet("B");
        widget->setRemoteHost("C");
        widget->setRemotePort(1);
        QCOMPARE(spy.count(), 4);
    }

    void offersOnlyDifferingToolsAndApplies()
    {
        // Taken from the untouched fields, so Storage Commitment has nothing different to offer
        // and is left out of the first list.
        const ScuConfigData same = widget->config();
        const ScuConfigData echo = data("ECHOSCU", "PACS", "localhost", 104);
        const ScuConfigData store = data("STORESCU", "ARCHIVE", "archive", 11112);
        widget->setToolConfigs({{Tool::Echo, echo}, {Tool::Store, store}, {Tool::StorageCommitment, same}});
        QVERIFY(offerFrame()->isVisible());
        QCOMPARE(offered(), (QStringList{"Echo", "Store"}));

        // Index 1 is Store in the list just checked.
        combo()->setCurrentIndex(1);
        QTest::mouseClick(widget->findChild<QPushButton*>("pushButtonApply"), Qt::LeftButton);
        QVERIFY(widget->config() == store);
        QCOMPARE(widget->findChild<QSpinBox*>("spinBoxRemotePort")->value(), 11112);
        // Store now equals the fields and leaves the offer; Echo and Storage Commitment differ.
        QCOMPARE(offered(), (QStringList{"Echo", "Storage Commitment"}));

        // The new set replaces the earlier one. Its only entry equals the values just applied, so
        // nothing is left to offer.
        widget->setToolConfigs({{Tool::Echo, store}});
        QVERIFY(!offerFrame()->isVisible());
    }

    void applyingTheLastOfferHidesTheFrame()
    {
        widget->setToolConfigs({{Tool::Echo, data("ECHOSCU", "PACS", "localhost", 104)}});
        QCOMPARE(offered(), QStringList{"Echo"});
        QTest::mouseClick(widget->findChild<QPushButton*>("pushButtonApply"), Qt::LeftButton);
        QCOMPARE(widget->ownAet(), QString("ECHOSCU"));
        QVERIFY(!offerFrame()->isVisible());
    }
};

// Creates a QApplication, which widgets, focus and the clipboard need.
QTEST_MAIN(ScuConfigTest)
#include "test_scuconfig.moc"
