/*
 * Sets up a busy dialog that blocks the whole application and offers no cancel or close button.
 */
#include "ui/InfiniteProgressDialog.h"

namespace Quillon {

InfiniteProgressDialog::InfiniteProgressDialog(QWidget* parent) : QProgressDialog(parent)
{
    // Minimum and maximum both 0 turn the bar into a busy indicator.
    setRange(0, 0);
    setWindowModality(Qt::ApplicationModal);
    setWindowFlags((windowFlags() & ~Qt::WindowContextHelpButtonHint & ~Qt::WindowCloseButtonHint) |
                   Qt::CustomizeWindowHint);
    setCancelButton(nullptr);
}

} // namespace Quillon
