/*
 * Runs two table-driven tests without a GUI: one sends records through writeCsvRecord into a
 * string stream and compares what readCsv returns, the other hands readCsv malformed text and
 * compares its message word for word. QTest calls each slot once per row of its _data slot.
 */
#include "tasks/Csv.h"

#include <QtTest>

#include <sstream>

using namespace Quillon;

using Records = std::vector<std::vector<std::string>>;
Q_DECLARE_METATYPE(Records)

// The CSV reader beside the writer: what the writer writes reads back as it was, and text that is not strict
// RFC 4180 is refused with the place of the fault.
class CsvTest : public QObject
{
    Q_OBJECT

private slots:
    void writtenRecordsReadBack_data()
    {
        QTest::addColumn<Records>("records");
        QTest::newRow("plain") << Records{{"Path", "Name"}, {"/a/b.dcm", "Doe^John"}};
        QTest::newRow("empty fields") << Records{{"", "", ""}, {"x", "", ""}};
        QTest::newRow("commas, quotes and line breaks")
            << Records{{"a, b", "\"quoted\"", "first\r\nsecond", "lone\nfeed", "lone\rreturn"}};
        QTest::newRow("UTF-8 and backslashes")
            << Records{{"M\xC3\xBCller^Jos\xC3\xA9", "ORIGINAL\\PRIMARY", "\xEF\xBF\xBD"}};
        QTest::newRow("no records") << Records{};
    }

    void writtenRecordsReadBack()
    {
        QFETCH(Records, records);
        // Each row runs without and with the mark, which readCsv must drop or the first field
        // would come back with extra bytes. For "no records" the text is empty or the mark alone,
        // and must give zero records.
        for (bool byteOrderMark : {false, true}) {
            std::ostringstream out;
            if (byteOrderMark) {
                out << utf8ByteOrderMark;
            }
            for (const std::vector<std::string>& record : records) {
                writeCsvRecord(out, record);
            }
            std::string error;
            const std::optional<Records> read = readCsv(out.str(), &error);
            QVERIFY2(read, error.c_str());
            QCOMPARE(*read, records);
        }
    }

    void malformedTextIsRefused_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("error");
        // Offsets count from zero. Here the text is 8 bytes long, so byte 8 is its end, where CRLF
        // was due; the bare line feed below is itself byte 3.
        QTest::newRow("last record without CRLF")
            << QByteArray("a,b\r\nc,d") << "record not ended by CRLF at byte 8";
        QTest::newRow("bare line feed") << QByteArray("a,b\nc\r\n") << "line break outside quotes at byte 3";
        QTest::newRow("quote inside a field")
            << QByteArray("a\"b\r\n") << "quote inside an unquoted field at byte 1";
        QTest::newRow("text after a quoted field")
            << QByteArray("\"a\"b\r\n") << "field not followed by a comma or CRLF at byte 3";
        // Inside the open quote the comma and CRLF are data, so the fault shows only at the end,
        // byte 6.
        QTest::newRow("unterminated quote")
            << QByteArray("\"a,b\r\n") << "unterminated quoted field at byte 6";
        QTest::newRow("comma at the end") << QByteArray("a,") << "record not ended by CRLF at byte 2";
    }

    void malformedTextIsRefused()
    {
        QFETCH(QByteArray, text);
        QFETCH(QString, error);
        std::string reason;
        QVERIFY(!readCsv(text.toStdString(), &reason));
        QCOMPARE(QString::fromStdString(reason), error);
    }
};

QTEST_GUILESS_MAIN(CsvTest)
#include "tst_Csv.moc"
