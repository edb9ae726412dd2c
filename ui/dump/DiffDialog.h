#pragma once

#include <QDialog>

#include <memory>

namespace Ui {
class DiffDialog;
}

namespace Quillon {

// The dumps of two files side by side, differing lines marked red on the left and green on the right.
// Both viewers scroll together vertically.
class DiffDialog : public QDialog
{
    Q_OBJECT

public:
    explicit DiffDialog(QWidget* parent);
    ~DiffDialog() override;

    // Dumps and compares the two files into this dialog under a busy indicator. Returns false when the
    // diff failed; the user has then been told why. Does not show the dialog.
    bool diffFiles(const QString& leftPath, const QString& rightPath);

private:
    std::unique_ptr<Ui::DiffDialog> m_ui;
    // Set while one scroll bar follows the other, so that the follower's own change does not echo back
    // (a shorter document would otherwise pull the longer one back to its own end).
    bool m_followingScroll = false;
};

} // namespace Quillon
