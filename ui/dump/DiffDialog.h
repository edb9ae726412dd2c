#pragma once

#include "tasks/DiffIgnore.h"
#include "tasks/FileDiff.h"

#include <QDialog>

#include <memory>
#include <utility>

namespace Ui {
class DiffDialog;
}

namespace Quillon {

// How a comparison names its two sides: by their file or folder names, or by their paths when the names are
// the same.
std::pair<QString, QString> sideNames(const QString& leftPath, const QString& rightPath);

// The dumps of two files side by side, aligned element by element (tasks/FileDiff.h): an element on the
// left only marked red facing a blank band, on the right only green, a changed one amber on both sides. The
// summary of the comparison stands above them; "Next difference" (F8) and "Previous difference" (Shift+F8)
// put both views on the same difference. Both viewers scroll together vertically.
class DiffDialog : public QDialog
{
    Q_OBJECT

public:
    explicit DiffDialog(QWidget* parent);
    ~DiffDialog() override;

    // Compares the two files into this dialog under a busy indicator, leaving what the ignore list covers out
    // of the verdict. Returns false when the diff failed; the user has then been told why. Does not show the
    // dialog.
    bool diffFiles(const QString& leftPath, const QString& rightPath, const DiffIgnoreList& ignore = {});

public slots:
    void nextDifference();
    void previousDifference();

private:
    void showDifference(int line);
    void updateDifferenceButtons();

    std::unique_ptr<Ui::DiffDialog> m_ui;
    AlignedDumps m_dumps;
    // The line the views are on: the last difference gone to or the line last clicked; -1 before the first.
    int m_currentLine = -1;
    // Set while this dialog moves the cursors itself.
    bool m_movingCursors = false;
    // Set while one scroll bar follows the other, so that the follower's own change does not echo back
    // (a shorter document would otherwise pull the longer one back to its own end).
    bool m_followingScroll = false;
};

} // namespace Quillon
