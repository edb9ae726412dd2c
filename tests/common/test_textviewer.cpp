/*
 * Drives the text viewer and the log viewer with key presses, mouse events and direct calls, and
 * checks what they show, count, select and keep. Every test builds its own viewer, so the order of
 * the tests does not matter. Searches go through one helper that types into the viewer's own
 * search field, and the outcome is read from the result label, the cursor or the marks. Messages
 * appended to the log are shown in batches, so tests call flush before they read the lines back;
 * the last one leaves its second batch to the event loop to see that it arrives unaided.
 */
#include "ui/common/LogViewer.h"
#include "ui/common/TextViewer.h"

#include <QClipboard>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QScrollBar>
#include <QTextBlock>
#include <QVBoxLayout>
#include <QtTest>

using namespace Quillon;

class TextViewerTest : public QObject
{
    Q_OBJECT

private:
    // Takes a plain QWidget because both viewers have a child label of this name.
    static QString numberLabel(QWidget& viewer)
    {
        return viewer.findChild<QLabel*>("labelNumberOfResults")->text();
    }

    // Repeating a search for the same text moves on to the next hit, and with Shift to the
    // previous one, so tests call this once per step. The checking macro returns from the function
    // it stands in, which is why a failure here ends the helper while the calling test continues.
    static void searchFor(QWidget& viewer, const QString& text,
                          Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        QTest::keyClick(&viewer, Qt::Key_F, Qt::ControlModifier);
        auto* field = viewer.findChild<QLineEdit*>("lineEdit");
        QVERIFY(field->isVisible());
        field->setText(text);
        QTest::keyClick(field, Qt::Key_Return, modifiers);
    }

    // The marks are read from the layout of each block, where they lie over the text without being
    // part of the document.
    static int markedRanges(TextViewer& viewer)
    {
        int ranges = 0;
        for (QTextBlock block = viewer.document()->begin(); block.isValid(); block = block.next()) {
            ranges += block.layout()->formats().size();
        }
        return ranges;
    }

    // The colour is compared by name, in the form #rrggbb, so that a failure prints something
    // readable. The log must hold at least one line.
    static QString lastLineColour(LogViewer& log) { return log.lineColor(log.lineCount() - 1).name(); }

    // Pixels of the search's yellow drawn in the log.
    static int yellowPixels(LogViewer& log)
    {
        // How many pixels are yellow depends on the font and the screen, so tests should compare
        // the result with zero and not with an exact number.
        const QImage image = log.viewport()->grab().toImage();
        int yellow = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                yellow += image.pixelColor(x, y) == QColor(Qt::yellow) ? 1 : 0;
            }
        }
        return yellow;
    }

private slots:
    void lineNumberColumnWidth()
    {
        auto widthFor = [](int lines) {
            TextViewer viewer;
            QStringList text;
            for (int i = 0; i < lines; ++i) {
                text << QString::number(i);
            }
            viewer.setPlainText(text.join('\n'));
            return viewer.lineNumberAreaWidth();
        };
        // Room for two digits is kept from the start, so the column first widens at 100 lines;
        // after that each further digit adds the same width.
        QCOMPARE(widthFor(9), widthFor(99));
        QVERIFY(widthFor(100) > widthFor(99));
        QCOMPARE(widthFor(1000) - widthFor(100), widthFor(100) - widthFor(99));
    }

    void searchCountsCaseInsensitiveHitsWithoutOverlap()
    {
        TextViewer viewer;
        viewer.show();
        viewer.setPlainText("ABC\nabc\nxxaBcxx\naaaa");
        searchFor(viewer, "abc");
        QCOMPARE(numberLabel(viewer), QString("3 results"));
        QCOMPARE(markedRanges(viewer), 3);
        // In aaaa the hits start at 0 and 2. The one at 1 would overlap the first and is not
        // counted, hence 2 and not 3.
        searchFor(viewer, "aa");
        QCOMPARE(numberLabel(viewer), QString("2 results"));
    }

    // Appending re-highlights the previous last line; its hits must not be counted twice.
    void searchCountStaysTrueWhileLinesArrive()
    {
        LogViewer log;
        log.show();
        log.appendMessage("C-ECHO request", MessageCategory::Info);
        log.flush();
        searchFor(log, "c-echo");
        QCOMPARE(numberLabel(log), QString("1 results"));
        for (int i = 0; i < 20; ++i) {
            log.appendMessage(i % 2 ? "C-ECHO RSP, c-echo again" : "association released",
                              MessageCategory::Debug);
            log.flush();
            // The label is read before searching again, so it holds the count kept up while lines
            // arrived. The new search then gives the count to compare it with.
            const QString running = numberLabel(log);
            searchFor(log, "c-echo");
            QCOMPARE(running, numberLabel(log));
        }
        // One hit from the first message, and two from each of the ten messages with an odd i.
        QCOMPARE(numberLabel(log), QString("21 results"));
    }

    void searchWrapsAroundBothWays()
    {
        TextViewer viewer;
        viewer.show();
        viewer.setPlainText("one hit\ntwo\nthree hit\nfour hit");
        searchFor(viewer, "hit");
        QCOMPARE(viewer.textCursor().blockNumber(), 0);
        searchFor(viewer, "hit");
        searchFor(viewer, "hit");
        QCOMPARE(viewer.textCursor().blockNumber(), 3);
        searchFor(viewer, "hit"); // past the last hit: back to the first
        QCOMPARE(viewer.textCursor().blockNumber(), 0);
        QCOMPARE(viewer.textCursor().selectedText(), QString("hit"));
        searchFor(viewer, "hit", Qt::ShiftModifier); // before the first hit: on to the last
        QCOMPARE(viewer.textCursor().blockNumber(), 3);
    }

    void searchWithoutHitsLeavesTheCursor()
    {
        TextViewer viewer;
        viewer.show();
        viewer.setPlainText("alpha\nbeta\ngamma");
        QTextCursor cursor = viewer.textCursor();
        // Position 8 is in the middle of beta, so a jump to either end of the text would be
        // noticed.
        cursor.setPosition(8);
        viewer.setTextCursor(cursor);
        searchFor(viewer, "delta");
        QCOMPARE(numberLabel(viewer), QString("No results"));
        QCOMPARE(viewer.textCursor().position(), 8);
    }

    void escapeClosesSearchThenReachesTheDialog()
    {
        QDialog dialog;
        auto* viewer = new TextViewer(&dialog);
        (new QVBoxLayout(&dialog))->addWidget(viewer);
        viewer->setPlainText("needle in a haystack\nneedle");
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        searchFor(*viewer, "needle");
        QCOMPARE(markedRanges(*viewer), 2);
        auto* field = viewer->findChild<QLineEdit*>("lineEdit");
        // While the search is open, Escape closes it and goes no further: the marks and the count
        // are cleared but the dialog stays.
        QTest::keyClick(field, Qt::Key_Escape);
        QVERIFY(!field->isVisible());
        QCOMPARE(markedRanges(*viewer), 0);
        QCOMPARE(numberLabel(*viewer), QString("No results"));
        QVERIFY(dialog.isVisible());
        viewer->setFocus();
        // With the search closed the viewer has to let Escape pass to its parent, where QDialog
        // closes on it.
        QTest::keyClick(viewer, Qt::Key_Escape);
        QVERIFY(!dialog.isVisible());
    }

    void ctrlHomeAndEndMoveToTheEnds()
    {
        TextViewer viewer;
        viewer.setPlainText("a\nb\nc");
        // End comes first because a new cursor is already at the start, where Home would have
        // nothing to move.
        QTest::keyClick(&viewer, Qt::Key_End, Qt::ControlModifier);
        QVERIFY(viewer.textCursor().atEnd());
        QTest::keyClick(&viewer, Qt::Key_Home, Qt::ControlModifier);
        QVERIFY(viewer.textCursor().atStart());
    }

    void logColoursByCategory_data()
    {
        QTest::addColumn<int>("category");
        QTest::addColumn<QString>("colour");
        // The category travels as an int, so the table needs no meta type for the enum; the test
        // casts it back.
        QTest::newRow("info") << int(MessageCategory::Info) << "#000000";
        QTest::newRow("warning") << int(MessageCategory::Warning) << "#808000";
        QTest::newRow("error") << int(MessageCategory::Error) << "#ff0000";
        QTest::newRow("debug") << int(MessageCategory::Debug) << "#000000";
    }

    void logColoursByCategory()
    {
        QFETCH(int, category);
        QFETCH(QString, colour);
        LogViewer log;
        log.appendMessage("message", MessageCategory(category));
        log.flush();
        QCOMPARE(lastLineColour(log), colour);
    }

    void logShowsMarkupLiterally()
    {
        LogViewer log;
        // Read as rich text, the tags would vanish and the image would be looked up. The line must
        // come back character for character.
        const QString hostile = "(0010,0010) PN [<b>Doe</b>^John & <img src=\"file:///etc/passwd\">]  #  2";
        log.appendMessage(hostile, MessageCategory::Error);
        log.flush();
        QCOMPARE(log.toPlainText(), hostile);
        QCOMPARE(lastLineColour(log), QString("#ff0000"));
        // Rich text would collapse the indentation and turn the entity into a bare ampersand, so
        // both show whether the text was taken literally.
        const QString multiLine = "first line\n    indented &amp; kept";
        log.appendMessage(multiLine, MessageCategory::Debug);
        log.flush();
        QVERIFY(log.toPlainText().endsWith(multiLine));
        // The escaped bytes are one four-byte UTF-8 character, which QString stores as two code
        // units, so the line also covers text where characters and code units differ in number.
        const QString international =
            QString::fromUtf8("Sending file '/data/ファイル é.dcm' \xF0\x9F\x98\x80");
        log.appendMessage(international, MessageCategory::Info);
        log.flush();
        QCOMPARE(log.lineText(log.lineCount() - 1), international);
    }

    // A long job's log does not grow without bound: the view keeps the newest 100,000 lines and counts the
    // dropped ones in a line at its top, also when a flood arrives faster than the batches show it.
    void logKeepsTheNewestHundredThousandLines()
    {
        LogViewer log;
        log.show();
        const int messages = 100005;
        for (int i = 0; i < messages; ++i) {
            log.appendMessage(QString("line %1").arg(i), MessageCategory::Info);
        }
        log.flush();
        QCOMPARE(log.lineCount(), 100001);
        QCOMPARE(log.lineText(0), QString("[5 earlier lines dropped from this view]"));
        QCOMPARE(log.lineColor(0).name(), QString("#a0a0a4"));
        QCOMPARE(log.lineText(1), QString("line 5"));
        QCOMPARE(log.lineText(100000), QString("line 100004"));
        log.appendMessage("one more", MessageCategory::Warning);
        log.flush();
        // A further message pushes out one more line. The report is updated in place, from 5 to 6,
        // and the total does not grow.
        QCOMPARE(log.lineCount(), 100001);
        QCOMPARE(log.lineText(0), QString("[6 earlier lines dropped from this view]"));
        QCOMPARE(lastLineColour(log), QString("#808000"));
    }

    // Lines are counted as shown: a message of several lines takes several.
    void logDropsTheOldestLines_data()
    {
        QTest::addColumn<QStringList>("messages");
        QTest::addColumn<bool>("flushEach");
        QTest::addColumn<QStringList>("shown");
        const QStringList eight{"a", "b", "c", "d", "e", "f", "g", "h"};
        QTest::newRow("none dropped")
            << QStringList{"a", "b", "c", "d"} << true << QStringList{"a", "b", "c", "d"};
        QTest::newRow("one at a time")
            << eight << true
            << QStringList{"[3 earlier lines dropped from this view]", "d", "e", "f", "g", "h"};
        // The same messages in a single batch must leave the same view as one batch per message,
        // including the number in the report.
        QTest::newRow("all at once")
            << eight << false
            << QStringList{"[3 earlier lines dropped from this view]", "d", "e", "f", "g", "h"};
        // The messages make 2 + 3 + 2 + 1 = 8 lines, so three go: a1, a2 and b1. A message can
        // thus be cut in the middle, and \r\n counts as one line break.
        QTest::newRow("several lines in one message")
            << QStringList{"a1\na2", "b1\nb2\nb3", "c1\r\nc2", "d"} << true
            << QStringList{"[3 earlier lines dropped from this view]", "b2", "b3", "c1", "c2", "d"};
        // Eight lines again. The last message alone exceeds the limit of five, so it loses its own
        // first two lines as well.
        QTest::newRow("one message longer than the view")
            << QStringList{"a", "b1\nb2\nb3\nb4\nb5\nb6\nb7"} << true
            << QStringList{"[3 earlier lines dropped from this view]", "b3", "b4", "b5", "b6", "b7"};
    }

    void logDropsTheOldestLines()
    {
        QFETCH(QStringList, messages);
        QFETCH(bool, flushEach);
        QFETCH(QStringList, shown);
        LogViewer log;
        log.setMaximumLines(5);
        log.show();
        for (const QString& message : messages) {
            log.appendMessage(message, MessageCategory::Info);
            if (flushEach) {
                log.flush();
            }
        }
        // For rows that do not flush after each message, this is the call that shows them all at
        // once.
        log.flush();
        QCOMPARE(log.toPlainText().split('\n'), shown);
    }

    // Hits in dropped lines leave the count; hits in the line that counts the dropped ones are counted.
    void searchCountFollowsDroppedLines()
    {
        LogViewer log;
        log.setMaximumLines(10);
        log.show();
        log.appendMessage("hit 0", MessageCategory::Info);
        log.flush();
        searchFor(log, "hit");
        QCOMPARE(numberLabel(log), QString("1 results"));
        for (int i = 1; i < 30; ++i) {
            log.appendMessage(i % 2 ? QString("hit %1, hit again").arg(i) : QString("miss %1").arg(i),
                              MessageCategory::Info);
            log.flush();
            const QString running = numberLabel(log);
            searchFor(log, "hit");
            QCOMPARE(running, numberLabel(log));
        }
        // Lines 20 to 29 are shown: five of them with two hits each.
        QCOMPARE(numberLabel(log), QString("10 results"));
        // The report line is the only one with this word, as the messages say just hit or miss.
        searchFor(log, "dropped");
        QCOMPARE(numberLabel(log), QString("1 results"));
    }

    // The log marks every hit in yellow, counts them, walks them round both ways and lets go of them when the
    // search closes; Escape then reaches the dialog.
    void logSearchMarksCountsAndWrapsAround()
    {
        QDialog dialog;
        auto* log = new LogViewer(&dialog);
        (new QVBoxLayout(&dialog))->addWidget(log);
        for (const char* line : {"one hit", "two", "three hit", "four HIT"}) {
            log->appendMessage(line, MessageCategory::Info);
        }
        log->flush();
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QCOMPARE(yellowPixels(*log), 0);
        searchFor(*log, "hit");
        QCOMPARE(numberLabel(*log), QString("3 results"));
        // A hit is a pair of start and length: in "three hit" the word starts at 6 and is 3 long.
        // The outer parentheses keep the macro from splitting its arguments at the commas in the
        // braces.
        QCOMPARE(log->searchHits(2), (QVector<QPair<int, int>>{{6, 3}}));
        QVERIFY(yellowPixels(*log) > 0);
        // The cursor followed the newest line: the search goes on from there, round to the first hit.
        QCOMPARE(log->cursorLine(), 0);
        QCOMPARE(log->selectedText(), QString("hit"));
        searchFor(*log, "hit");
        searchFor(*log, "hit");
        QCOMPARE(log->cursorLine(), 3);
        QCOMPARE(log->selectedText(), QString("HIT"));
        searchFor(*log, "hit");
        QCOMPARE(log->cursorLine(), 0);
        searchFor(*log, "hit", Qt::ShiftModifier);
        QCOMPARE(log->cursorLine(), 3);
        searchFor(*log, "hit", Qt::ShiftModifier);
        QCOMPARE(log->cursorLine(), 2);

        auto* field = log->findChild<QLineEdit*>("lineEdit");
        QTest::keyClick(field, Qt::Key_Escape);
        QVERIFY(!field->isVisible());
        QCOMPARE(numberLabel(*log), QString("No results"));
        QCOMPARE(yellowPixels(*log), 0);
        QVERIFY(dialog.isVisible());
        QTest::keyClick(log, Qt::Key_Escape);
        QVERIFY(!dialog.isVisible());
    }

    // Lines are selected with the mouse or the keyboard and copied as text.
    void logSelectsAndCopies()
    {
        LogViewer log;
        log.resize(400, 200);
        log.appendMessage("first line\nsecond line", MessageCategory::Info);
        log.appendMessage("third", MessageCategory::Error);
        log.show();
        QVERIFY(QTest::qWaitForWindowExposed(&log));
        log.flush();
        // Mouse positions are worked out from the line height: the middle of line n, counted from
        // 0, is at n * height + height / 2.
        const int height = QFontMetrics(log.viewport()->font()).lineSpacing();
        auto mouse = [&](QEvent::Type type, QPoint at, Qt::MouseButtons buttons) {
            // A move has no button that caused it, yet the left one is reported as held. A release
            // is the reverse: caused by the left button, with none held any more.
            QMouseEvent event(type, at, log.viewport()->mapToGlobal(at),
                              type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton, buttons,
                              Qt::NoModifier);
            QCoreApplication::sendEvent(log.viewport(), &event);
        };
        mouse(QEvent::MouseButtonPress, QPoint(1, height / 2), Qt::LeftButton);
        // At x = 390 the pointer is to the right of the text in a view 400 wide, so the selection
        // runs to the end of the second line.
        mouse(QEvent::MouseMove, QPoint(390, height + height / 2), Qt::LeftButton);
        mouse(QEvent::MouseButtonRelease, QPoint(390, height + height / 2), Qt::NoButton);
        QCOMPARE(log.selectedText(), QString("first line\nsecond line"));
        // The cursor is at column 11 and the third line has five characters, so it stops at the
        // end of that line and the whole word is selected.
        QTest::keyClick(&log, Qt::Key_Down, Qt::ShiftModifier);
        QCOMPARE(log.selectedText(), QString("first line\nsecond line\nthird"));
        QTest::keyClick(&log, Qt::Key_Home);
        QCOMPARE(log.selectedText(), QString());
        QTest::keyClick(&log, Qt::Key_A, Qt::ControlModifier);
        QCOMPARE(log.selectedText(), log.toPlainText());
        // Emptied first, so that text left on the clipboard by something else cannot make the
        // check pass.
        QGuiApplication::clipboard()->clear();
        QTest::keyClick(&log, Qt::Key_C, Qt::ControlModifier);
        QCOMPARE(QGuiApplication::clipboard()->text(), QString("first line\nsecond line\nthird"));
    }

    // A view scrolled back keeps its lines in view while newer lines arrive and older ones are dropped.
    void logScrolledBackStaysPut()
    {
        LogViewer log;
        log.setMaximumLines(250);
        log.resize(300, 200);
        log.show();
        for (int i = 0; i < 200; ++i) {
            log.appendMessage(QString("line %1").arg(i), MessageCategory::Info);
        }
        log.flush();
        QScrollBar* bar = log.verticalScrollBar();
        bar->setValue(150);
        for (int i = 200; i < 300; ++i) {
            log.appendMessage(QString("line %1").arg(i), MessageCategory::Info);
        }
        log.flush();
        QCOMPARE(log.lineText(0), QString("[50 earlier lines dropped from this view]"));
        QCOMPARE(log.lineText(bar->value()), QString("line 150"));
    }

    void logKeepsTheNewestLineInViewAtTheBottom()
    {
        LogViewer log;
        log.resize(300, 200);
        log.show();
        for (int i = 0; i < 200; ++i) {
            log.appendMessage(QString("line %1").arg(i), MessageCategory::Info);
        }
        log.flush();
        QTest::keyClick(&log, Qt::Key_End, Qt::ControlModifier);
        QScrollBar* bar = log.verticalScrollBar();
        for (int i = 0; i < 50; ++i) {
            log.appendMessage(QString("more %1").arg(i), MessageCategory::Info);
        }
        // No flush here: the 50 messages are still waiting and the maximum is the old one.
        // QTRY_VERIFY_WITH_TIMEOUT then runs the event loop, in which the batch is shown.
        const int before = bar->maximum();
        QVERIFY(before > 0);
        QTRY_VERIFY_WITH_TIMEOUT(bar->maximum() == before + 50, 5000);
        QCOMPARE(bar->value(), bar->maximum());
        // The cursor had been put on the last line, so it follows the new ones: 200 + 50 lines,
        // the last with index 249.
        QCOMPARE(log.cursorLine(), 249);
    }
};

QTEST_MAIN(TextViewerTest)
#include "test_textviewer.moc"
