#pragma once

#include <QSortFilterProxyModel>

namespace Quillon {

class FindTableModel;

// Sorts the rows of a find table by the kind of each column (numbers, dates, texts) and keeps the rows in
// which some cell holds the filter text, case ignored. Without a sort column the rows keep their arrival
// order.
class FindTableProxy : public QSortFilterProxyModel
{
    Q_OBJECT

public:
    FindTableProxy(FindTableModel* source, QObject* parent);

    void setFilterText(const QString& text);

protected:
    bool lessThan(const QModelIndex& left, const QModelIndex& right) const override;
    bool filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const override;

private:
    FindTableModel* m_source;
    QString m_filter;
};

} // namespace Quillon
