#pragma once

#include <QDialog>

#include <memory>

namespace Ui {
class EchoDialog;
}

namespace Quillon {

class Reporter;

// The log of one echo job.
class EchoDialog : public QDialog
{
    Q_OBJECT

public:
    EchoDialog(Reporter* reporter, QWidget* parent);
    ~EchoDialog() override;

private:
    std::unique_ptr<Ui::EchoDialog> m_ui;
};

} // namespace Quillon
