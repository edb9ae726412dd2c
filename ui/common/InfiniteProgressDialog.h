#pragma once

#include <QProgressDialog>

namespace Quillon {

// A busy indicator without percentage and without any way for the user to end it: the code that opened it
// closes it when its job ends.
class InfiniteProgressDialog : public QProgressDialog
{
    Q_OBJECT

public:
    explicit InfiniteProgressDialog(QWidget* parent);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
};

} // namespace Quillon
