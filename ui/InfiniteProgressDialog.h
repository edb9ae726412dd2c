#pragma once

#include <QProgressDialog>

namespace Quillon {

// A busy indicator without percentage and without any button: the code that opened it closes it when
// its job ends.
class InfiniteProgressDialog : public QProgressDialog
{
    Q_OBJECT

public:
    explicit InfiniteProgressDialog(QWidget* parent);
};

} // namespace Quillon
