#pragma once

#include <QDialog>

#include <memory>

namespace Ui {
class FindDialog;
}

namespace Quillon {

class Reporter;

// The log of one find job and, once it has ended, the text of every response identifier.
class FindDialog : public QDialog
{
    Q_OBJECT

public:
    FindDialog(Reporter* reporter, QWidget* parent);
    ~FindDialog() override;

    // Shows the identifiers' text, from its start; an empty result pane says "No matches".
    void showResult(const QString& resultDump);
    // The same for a query that failed: an empty pane says that nothing had matched before the failure.
    void showFailedResult(const QString& resultDump);

private:
    std::unique_ptr<Ui::FindDialog> m_ui;
};

} // namespace Quillon
