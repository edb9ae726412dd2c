#pragma once

#include <QDialog>

#include <memory>

namespace Ui {
class DumpDialog;
}

namespace Quillon {

// Shows the dump of one file; "Diff..." compares that file with another one.
class DumpDialog : public QDialog
{
    Q_OBJECT

public:
    DumpDialog(const QString& filePath, const QString& dump, QWidget* parent);
    ~DumpDialog() override;

    // Shows the one-line notice above the dump; an empty notice hides it.
    void showNotice(const QString& notice);

private slots:
    void diffAgainstFile();

private:
    std::unique_ptr<Ui::DumpDialog> m_ui;
    const QString m_filePath;
};

} // namespace Quillon
