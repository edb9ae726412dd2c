#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace Quillon {

// One CSV record as RFC 4180 writes it: fields separated by commas, a field quoted when it holds a comma, a
// quote or a line break, quotes inside it doubled, and the record ended by CRLF. Fields are UTF-8 and go out
// byte for byte.
void writeCsvRecord(std::ostream& out, const std::vector<std::string>& fields);

// Reads CSV as writeCsvRecord writes it, strictly by RFC 4180: after an optional UTF-8 byte order mark,
// records each ended by CRLF, fields separated by commas, a quoted field with its quotes doubled. Nothing
// when the text is not such CSV (a quote inside an unquoted field or after a quoted one, a line break outside
// quotes, an unterminated quote, a last record without CRLF); error then says what and where, by byte offset.
std::optional<std::vector<std::vector<std::string>>> readCsv(std::string_view text,
                                                             std::string* error = nullptr);

// The byte order mark that tells spreadsheet programs that a CSV file is UTF-8.
inline constexpr char utf8ByteOrderMark[] = "\xEF\xBB\xBF";

} // namespace Quillon
