#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace Quillon {

// One CSV record as RFC 4180 writes it: fields separated by commas, a field quoted when it holds a comma, a
// quote or a line break, quotes inside it doubled, and the record ended by CRLF. Fields are UTF-8 and go out
// byte for byte.
void writeCsvRecord(std::ostream& out, const std::vector<std::string>& fields);

// The byte order mark that tells spreadsheet programs that a CSV file is UTF-8.
inline constexpr char utf8ByteOrderMark[] = "\xEF\xBB\xBF";

} // namespace Quillon
