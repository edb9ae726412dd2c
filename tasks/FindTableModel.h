#pragma once

#include "tasks/FindTable.h"

#include <QAbstractTableModel>

#include <deque>
#include <mutex>
#include <vector>

namespace Quillon {

// Rows made on the job's thread, waiting for the window's thread to take them.
class FindRowInbox
{
public:
    // From any thread.
    void post(FindTableRow row);
    // Up to most of the waiting rows, the oldest first.
    std::vector<FindTableRow> take(std::size_t most);
    bool empty() const;

private:
    mutable std::mutex m_mutex;
    std::deque<FindTableRow> m_rows;
};

// The responses of a query as a table model: a row per response in arrival order, a column per column of
// the table. Rows are only ever appended.
class FindTableModel : public QAbstractTableModel
{
    Q_OBJECT

public:
    FindTableModel(FindTable table, QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    void appendRows(std::vector<FindTableRow> rows);

    const FindTable& table() const { return m_table; }
    const std::vector<FindTableRow>& rows() const { return m_rows; }
    // Whether the cell of row left comes before that of row right in column: numbers as numbers, dates and
    // times by their digits, texts as the locale orders them. Empty cells and numbers that are none come
    // last.
    bool lessThan(int left, int right, int column) const;
    bool isEmpty(int row, int column) const;
    // Whether a cell of the row holds text, case ignored.
    bool rowContains(int row, const QString& text) const;

private:
    FindTable m_table;
    std::vector<FindTableRow> m_rows;
};

} // namespace Quillon
