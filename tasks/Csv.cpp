/*
 * Writes CSV records and reads them back in one pass over the text, without backtracking. The
 * reader gathers fields into a record and moves the record to the result at its CRLF; the first
 * breach of the format ends the reading, and no partial result is returned.
 */
#include "tasks/Csv.h"

namespace Quillon {

namespace {

void writeField(std::ostream& out, const std::string& field)
{
    // Quotes are added only where needed: a,b becomes "a,b", while an empty field is written as
    // nothing at all.
    if (field.find_first_of(",\"\r\n") == std::string::npos) {
        out << field;
        return;
    }
    out << '"';
    for (char c : field) {
        if (c == '"') {
            out << '"';
        }
        out << c;
    }
    out << '"';
}

} // namespace

void writeCsvRecord(std::ostream& out, const std::vector<std::string>& fields)
{
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) {
            out << ',';
        }
        writeField(out, fields[i]);
    }
    out << "\r\n";
}

std::optional<std::vector<std::vector<std::string>>> readCsv(std::string_view text, std::string* error)
{
    const auto fail = [error](const char* what, std::size_t offset) {
        if (error) {
            *error = std::string(what) + " at byte " + std::to_string(offset);
        }
        return std::nullopt;
    };
    // substr clips at the end, so a text shorter than three bytes is simply taken as having no
    // mark. Offsets in errors count the mark.
    std::size_t i = text.substr(0, 3) == utf8ByteOrderMark ? 3 : 0;
    std::vector<std::vector<std::string>> records;
    std::vector<std::string> record;
    const std::size_t n = text.size();
    while (i < n) {
        std::string field;
        if (text[i] == '"') {
            ++i;
            while (true) {
                if (i >= n) {
                    return fail("unterminated quoted field", i);
                }
                if (text[i] == '"') {
                    // A doubled quote is one quote of the value; a single one closes the field,
                    // and what follows it is checked below.
                    if (i + 1 < n && text[i + 1] == '"') {
                        field += '"';
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                field += text[i++];
            }
        } else {
            while (i < n && text[i] != ',' && text[i] != '\r') {
                if (text[i] == '"') {
                    return fail("quote inside an unquoted field", i);
                }
                if (text[i] == '\n') {
                    return fail("line break outside quotes", i);
                }
                field += text[i++];
            }
        }
        record.push_back(std::move(field));
        if (i < n && text[i] == ',') {
            ++i;
            // A comma promises another field. "a," fails here at byte 2, whereas "a," with CRLF
            // goes round again and yields a second, empty field.
            if (i == n) {
                return fail("record not ended by CRLF", i);
            }
        } else if (i + 1 < n && text[i] == '\r' && text[i + 1] == '\n') {
            records.push_back(std::move(record));
            // A moved-from vector has no specified content, so it is cleared before the next
            // record.
            record.clear();
            i += 2;
        } else {
            return fail(i < n ? "field not followed by a comma or CRLF" : "record not ended by CRLF", i);
        }
    }
    return records;
}

} // namespace Quillon
