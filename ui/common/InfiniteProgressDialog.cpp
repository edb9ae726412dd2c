#include "ui/common/InfiniteProgressDialog.h"

#include <QCloseEvent>
#include <QKeyEvent>

namespace Quillon {

InfiniteProgressDialog::InfiniteProgressDialog(QWidget* parent) : QProgressDialog(parent)
{
    setRange(0, 0);
    setWindowModality(Qt::ApplicationModal);
    setWindowFlags((windowFlags() & ~Qt::WindowContextHelpButtonHint & ~Qt::WindowCloseButtonHint) |
                   Qt::CustomizeWindowHint);
    setCancelButton(nullptr);
}

void InfiniteProgressDialog::keyPressEvent(QKeyEvent* event)
{
    // Escape would reject the dialog while its job still runs.
    if (event->key() == Qt::Key_Escape) {
        event->ignore();
        return;
    }
    QProgressDialog::keyPressEvent(event);
}

void InfiniteProgressDialog::closeEvent(QCloseEvent* event)
{
    // The window manager's close (Alt+F4) is refused; close() from the code that runs the job still works.
    if (event->spontaneous()) {
        event->ignore();
        return;
    }
    QProgressDialog::closeEvent(event);
}

} // namespace Quillon
