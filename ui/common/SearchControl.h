#pragma once

#include <QFrame>

class QLabel;
class QLineEdit;
class QPushButton;

namespace Quillon {

// The search bar of a text viewer: a text field, the number of hits and buttons for previous, next and close.
class SearchControl : public QFrame
{
    Q_OBJECT

public:
    enum class Direction
    {
        Next = 0,
        Previous = 1
    };
    Q_ENUM(Direction)

    explicit SearchControl(QWidget* parent);

    QString searchText() const;
    void setNumberOfResults(int results);
    QSize sizeHint() const override;

signals:
    void searchRequested(Quillon::SearchControl::Direction direction);
    void closeRequested();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;

private:
    int labelWidth() const;

    QLineEdit* m_lineEdit;
    QLabel* m_labelNumberOfResults;
};

} // namespace Quillon
