/*
 * Passes rows from the thread that makes them to a table model, and compares and searches them
 * there. The inbox guards its queue with a mutex, and the limit of take lets the consumer append
 * in batches. The model itself takes no lock, so appendRows and the reading methods belong on one
 * thread. Rows are moved along the whole way, and the row numbers that lessThan, isEmpty and
 * rowContains take are positions in arrival order.
 */
#include "tasks/FindTableModel.h"

#include <QCollator>

#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <optional>

namespace Quillon {

void FindRowInbox::post(FindTableRow row)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_rows.push_back(std::move(row));
}

std::vector<FindTableRow> FindRowInbox::take(std::size_t most)
{
    const std::lock_guard<std::mutex> lock(m_mutex);
    // Asking for 100 with 30 waiting gives 30; an empty inbox gives an empty vector.
    const std::size_t count = std::min(most, m_rows.size());
    std::vector<FindTableRow> rows(std::make_move_iterator(m_rows.begin()),
                                   std::make_move_iterator(m_rows.begin() + long(count)));
    // Erased under the same lock as the move above, so no other call can take the emptied rows.
    m_rows.erase(m_rows.begin(), m_rows.begin() + long(count));
    return rows;
}

bool FindRowInbox::empty() const
{
    // The answer holds only while the lock does: a post may follow at once.
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_rows.empty();
}

namespace {

// The first value of a cell as a number.
std::optional<double> numberOf(const std::string& cell)
{
    const char* start = cell.c_str();
    char* end = nullptr;
    // strtod sets errno on a range error but does not clear it, so an older error would spoil a
    // good value.
    errno = 0;
    const double value = std::strtod(start, &end);
    // An unmoved end means that no number was found. Parsing stops at the first character that
    // does not fit, so "12\34" gives 12, while "1e999" overflows and gives none.
    if (end == start || errno != 0) {
        return std::nullopt;
    }
    return value;
}

// The digits of a date, time or date-time, which order them whatever separators an old peer wrote.
std::string digitsOf(const std::string& cell)
{
    std::string digits;
    for (char c : cell) {
        // "2024.01.05" and "20240105" both become "20240105". The backslash stays to keep several
        // values apart, and the signs stay for ranges and time zone offsets.
        if ((c >= '0' && c <= '9') || c == '\\' || c == '+' || c == '-') {
            digits += c;
        }
    }
    return digits;
}

const QCollator& collator()
{
    // Made once per thread on first use, then reused by later comparisons without sharing it
    // between threads.
    thread_local QCollator instance = [] {
        // The C locale would order by code points, an umlaut after every plain letter: English orders by
        // letters.
        QCollator made(QLocale().language() == QLocale::C ? QLocale(QLocale::English) : QLocale());
        // Digits inside a text compare by value: "Series 2" comes before "Series 10".
        made.setNumericMode(true);
        made.setCaseSensitivity(Qt::CaseInsensitive);
        return made;
    }();
    return instance;
}

} // namespace

FindTableModel::FindTableModel(FindTable table, QObject* parent)
    : QAbstractTableModel(parent), m_table(std::move(table))
{
}

int FindTableModel::rowCount(const QModelIndex& parent) const
{
    // A valid parent is a cell, and the cells of a table have no children.
    return parent.isValid() ? 0 : int(m_rows.size());
}

int FindTableModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : m_table.columnCount();
}

QVariant FindTableModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= rowCount() || index.column() >= columnCount() ||
        (role != Qt::DisplayRole && role != Qt::ToolTipRole)) {
        return {};
    }
    return QString::fromStdString(m_rows[std::size_t(index.row())].cells[std::size_t(index.column())]);
}

QVariant FindTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (role != Qt::DisplayRole) {
        return {};
    }
    if (orientation == Qt::Vertical) {
        return section + 1;
    }
    if (section < 0 || section >= columnCount()) {
        return {};
    }
    return QString::fromStdString(m_table.header()[std::size_t(section)]);
}

void FindTableModel::appendRows(std::vector<FindTableRow> rows)
{
    // Without rows the last index would be first - 1, a range that beginInsertRows does not allow.
    if (rows.empty()) {
        return;
    }
    const int first = rowCount();
    // The last index is inclusive: 3 rows added to 5 are announced as 5 to 7. The call must come
    // before m_rows changes.
    beginInsertRows(QModelIndex(), first, first + int(rows.size()) - 1);
    m_rows.insert(m_rows.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
    endInsertRows();
}

bool FindTableModel::lessThan(int left, int right, int column) const
{
    const std::string& a = m_rows.at(std::size_t(left)).cells.at(std::size_t(column));
    const std::string& b = m_rows.at(std::size_t(right)).cells.at(std::size_t(column));
    // A filled cell comes before an empty one; two empty cells count as equal.
    if (a.empty() || b.empty()) {
        return !a.empty() && b.empty();
    }
    switch (m_table.order(column)) {
    case CellOrder::Number: {
        const std::optional<double> x = numberOf(a);
        const std::optional<double> y = numberOf(b);
        if (x && y) {
            return *x < *y;
        }
        // A number comes before a text that is none, and two such texts count as equal.
        return x.has_value() && !y.has_value();
    }
    case CellOrder::Date:
        // Compared as text, so where one is the start of the other the shorter comes first: "0930"
        // before "093015".
        return digitsOf(a) < digitsOf(b);
    case CellOrder::Text:
        break;
    }
    return collator().compare(QString::fromStdString(a), QString::fromStdString(b)) < 0;
}

bool FindTableModel::isEmpty(int row, int column) const
{
    return m_rows.at(std::size_t(row)).cells.at(std::size_t(column)).empty();
}

bool FindTableModel::rowContains(int row, const QString& text) const
{
    for (const std::string& cell : m_rows.at(std::size_t(row)).cells) {
        // Searches the cells, not the row's keys or dump. An empty text is found in any cell.
        if (QString::fromStdString(cell).contains(text, Qt::CaseInsensitive)) {
            return true;
        }
    }
    return false;
}

} // namespace Quillon
