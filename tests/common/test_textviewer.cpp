#include "ui/common/LogViewer.h"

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
    static QString numberLabel(TextViewer& viewer)
    {
        return viewer.findChild<QLabel*>("labelNumberOfResults")->text();
    }

    static void searchFor(TextViewer& viewer, const QString& text,
                          Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        QTest::keyClick(&viewer, Qt::Key_F, Qt::ControlModifier);
        auto* field = viewer.findChild<QLineEdit*>("lineEdit");
        QVERIFY(field->isVisible());
        field->setText(text);
        QTest::keyClick(field, Qt::Key_Return, modifiers);
    }

    static int markedRanges(TextViewer& viewer)
    {
        int ranges = 0;
        for (QTextBlock block = viewer.document()->begin(); block.isValid(); block = block.next()) {
            ranges += block.layout()->formats().size();
        }
        return ranges;
    }

    static QString lastLineColour(LogViewer& log)
    {
        return log.document()->lastBlock().begin().fragment().charFormat().foreground().color().name();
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
            const QString running = numberLabel(log);
            searchFor(log, "c-echo");
            QCOMPARE(running, numberLabel(log));
        }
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
        QTest::keyClick(field, Qt::Key_Escape);
        QVERIFY(!field->isVisible());
        QCOMPARE(markedRanges(*viewer), 0);
        QCOMPARE(numberLabel(*viewer), QString("No results"));
        QVERIFY(dialog.isVisible());
        viewer->setFocus();
        QTest::keyClick(viewer, Qt::Key_Escape);
        QVERIFY(!dialog.isVisible());
    }

    void ctrlHomeAndEndMoveToTheEnds()
    {
        TextViewer viewer;
        viewer.setPlainText("a\nb\nc");
        QTest::keyClick(&viewer, Qt::Key_End, Qt::ControlModifier);
        QVERIFY(viewer.textCursor().atEnd());
        QTest::keyClick(&viewer, Qt::Key_Home, Qt::ControlModifier);
        QVERIFY(viewer.textCursor().atStart());
    }

    void logColoursByCategory_data()
    {
        QTest::addColumn<int>("category");
        QTest::addColumn<QString>("colour");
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
        const QString hostile = "(0010,0010) PN [<b>Doe</b>^John & <img src=\"file:///etc/passwd\">]  #  2";
        log.appendMessage(hostile, MessageCategory::Error);
        log.flush();
        QCOMPARE(log.toPlainText(), hostile);
        QCOMPARE(lastLineColour(log), QString("#ff0000"));
        const QString multiLine = "first line\n    indented &amp; kept";
        log.appendMessage(multiLine, MessageCategory::Debug);
        log.flush();
        QVERIFY(log.toPlainText().endsWith(multiLine));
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
        QCOMPARE(log.document()->blockCount(), 100001);
        QCOMPARE(log.document()->firstBlock().text(), QString("[5 earlier lines dropped from this view]"));
        QCOMPARE(log.document()->firstBlock().next().text(), QString("line 5"));
        QCOMPARE(log.document()->lastBlock().text(), QString("line 100004"));
        log.appendMessage("one more", MessageCategory::Warning);
        log.flush();
        QCOMPARE(log.document()->blockCount(), 100001);
        QCOMPARE(log.document()->firstBlock().text(), QString("[6 earlier lines dropped from this view]"));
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
        QTest::newRow("all at once")
            << eight << false
            << QStringList{"[3 earlier lines dropped from this view]", "d", "e", "f", "g", "h"};
        QTest::newRow("several lines in one message")
            << QStringList{"a1\na2", "b1\nb2\nb3", "c1\r\nc2", "d"} << true
            << QStringList{"[3 earlier lines dropped from this view]", "b2", "b3", "c1", "c2", "d"};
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
        searchFor(log, "dropped");
        QCOMPARE(numberLabel(log), QString("1 results"));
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
        QTRY_VERIFY_WITH_TIMEOUT(log.toPlainText().endsWith("more 49"), 5000);
        QVERIFY(bar->maximum() > 0);
        QCOMPARE(bar->value(), bar->maximum());
    }
};

QTEST_MAIN(TextViewerTest)
#include "test_textviewer.moc"
