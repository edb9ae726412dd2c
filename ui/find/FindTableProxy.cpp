/*
 * Leaves the comparing and searching of cells to the find table's model and adds two rules: where
 * empty cells go in descending order, and that an empty filter keeps every row.
 */
#include "ui/find/FindTableProxy.h"

#include "tasks/FindTableModel.h"

namespace Quillon {

FindTableProxy::FindTableProxy(FindTableModel* source, QObject* parent)
    : QSortFilterProxyModel(parent), m_source(source)
{
    setSourceModel(source);
}

void FindTableProxy::setFilterText(const QString& text)
{
    m_filter = text.trimmed();
    invalidateFilter();
}

bool FindTableProxy::lessThan(const QModelIndex& left, const QModelIndex& right) const
{
    // Empty cells stay below the others in either order.
    if (sortOrder() == Qt::DescendingOrder) {
        // Qt sorts descending by swapping the arguments, so calling the empty cell the lesser one
        // puts it last.
        const bool leftEmpty = m_source->isEmpty(left.row(), left.column());
        if (leftEmpty != m_source->isEmpty(right.row(), right.column())) {
            return leftEmpty;
        }
    }
    return m_source->lessThan(left.row(), right.row(), left.column());
}

bool FindTableProxy::filterAcceptsRow(int sourceRow, const QModelIndex&) const
{
    return m_filter.isEmpty() || m_source->rowContains(sourceRow, m_filter);
}

} // namespace Quillon
