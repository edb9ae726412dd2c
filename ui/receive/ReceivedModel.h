#pragma once

#include "tasks/Receiver.h"

#include <QAbstractTableModel>

#include <deque>
#include <vector>

namespace Quillon {

// The instances received, newest first, as a table: at most maximumRows() of the newest are kept; the
// number of older ones dropped is counted. Qt::UserRole gives each cell's value for sorting: the time column
// the order of arrival (several instances may arrive within a millisecond), sizes and dates by value, the
// rest as text.
class ReceivedModel : public QAbstractTableModel
{
    Q_OBJECT

public:
    enum Column
    {
        Time,
        CallingAet,
        PatientName,
        StudyDate,
        Modality,
        SopClass,
        TransferSyntax,
        Size,
        File,
        ColumnCount
    };

    static constexpr int defaultMaximumRows = 10000;

    explicit ReceivedModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    // Puts the instances (oldest first) on top, dropping the oldest rows beyond the maximum.
    void add(const std::vector<ReceivedInstance>& instances);
    void clear();
    // File names are shown relative to this folder (the receiver's).
    void setFolder(const QString& folder);

    const ReceivedInstance& instance(int row) const { return m_rows[static_cast<size_t>(row)].instance; }
    void setMaximumRows(int rows);
    int maximumRows() const { return m_maximumRows; }
    // Rows dropped since the last clear().
    qint64 droppedRows() const { return m_droppedRows; }

private:
    QString fileText(const ReceivedInstance& instance) const;
    void dropBeyondMaximum();

    struct Row
    {
        qint64 arrival;
        ReceivedInstance instance;
    };

    std::deque<Row> m_rows;
    qint64 m_arrivals = 0;
    int m_maximumRows = defaultMaximumRows;
    qint64 m_droppedRows = 0;
    QString m_folder;
};

} // namespace Quillon
