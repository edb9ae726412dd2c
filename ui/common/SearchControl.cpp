/*
 * Builds the search bar and turns clicks and keys into two signals, searchRequested() with a
 * direction and closeRequested(). It searches nothing itself: the receiver reads searchText(),
 * does the search and reports the count through setNumberOfResults(). Typing alone sends no
 * request; Enter or a button does.
 */
#include "ui/common/SearchControl.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>

namespace Quillon {

namespace {

// The parent owns the button, and the object name lets style sheets and findChild() reach it.
QPushButton* makeButton(QWidget* parent, const char* name, QStyle::StandardPixmap icon, const QString& tip)
{
    auto* button = new QPushButton(parent);
    button->setObjectName(name);
    button->setFlat(true);
    button->setFixedSize(25, 25);
    button->setIcon(parent->style()->standardIcon(icon));
    button->setToolTip(tip);
    return button;
}

} // namespace

SearchControl::SearchControl(QWidget* parent) : QFrame(parent)
{
    auto* layout = new QHBoxLayout(this);
    layout->setSpacing(0);
    layout->setContentsMargins(2, 2, 2, 2);

    m_lineEdit = new QLineEdit(this);
    m_lineEdit->setObjectName("lineEdit");
    m_lineEdit->setFixedSize(150, 25);
    m_lineEdit->setPlaceholderText(tr("Find"));

    m_labelNumberOfResults = new QLabel(tr("No results"), this);
    m_labelNumberOfResults->setObjectName("labelNumberOfResults");
    // labelWidth() measures with this label's font, so the label must exist before the call.
    m_labelNumberOfResults->setFixedSize(labelWidth(), 25);
    m_labelNumberOfResults->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);

    auto* previous =
        makeButton(this, "buttonFindPrevious", QStyle::SP_ArrowUp, tr("Find previous (Shift + Enter)"));
    auto* next = makeButton(this, "buttonFindNext", QStyle::SP_ArrowDown, tr("Find next (Enter)"));
    auto* close = makeButton(this, "buttonClose", QStyle::SP_TitleBarCloseButton, tr("Close (Esc)"));

    layout->addWidget(m_lineEdit);
    layout->addWidget(m_labelNumberOfResults);
    layout->addWidget(previous);
    layout->addWidget(next);
    layout->addWidget(close);

    setFrameShape(QFrame::Panel);
    // The bar lies over the viewer's text, which would show through without a filled background.
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setBrush(QPalette::All, QPalette::Window, QBrush(QColor(223, 226, 232)));
    setPalette(pal);

    connect(previous, &QPushButton::clicked, this, [this] { emit searchRequested(Direction::Previous); });
    connect(next, &QPushButton::clicked, this, [this] { emit searchRequested(Direction::Next); });
    connect(close, &QPushButton::clicked, this, &SearchControl::closeRequested);
}

int SearchControl::labelWidth() const
{
    return m_labelNumberOfResults->fontMetrics().horizontalAdvance(tr("No results")) + 20;
}

QString SearchControl::searchText() const
{
    return m_lineEdit->text();
}

// Any count below 1, negative ones included, reads as no results.
void SearchControl::setNumberOfResults(int results)
{
    m_labelNumberOfResults->setText(results < 1 ? tr("No results") : tr("%1 results").arg(results));
}

QSize SearchControl::sizeHint() const
{
    // 229 is the 150 of the field, three buttons of 25 and the side margins of 2 each; 29 is the
    // height of 25 with its margins. Change these together with the constructor's sizes.
    return QSize(labelWidth() + 229, 29);
}

// The text field normally has the focus; Enter and Escape reach the bar because a line edit passes
// them on to its parent.
void SearchControl::keyPressEvent(QKeyEvent* event)
{
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        emit searchRequested(event->modifiers() & Qt::ShiftModifier ? Direction::Previous : Direction::Next);
        // Returning without the base class keeps the event accepted, so it does not travel on to
        // the viewer.
        return;
    case Qt::Key_Escape:
        emit closeRequested();
        return;
    default:
        QFrame::keyPressEvent(event);
    }
}

void SearchControl::focusInEvent(QFocusEvent* event)
{
    QFrame::focusInEvent(event);
    // Giving the bar the focus thus means typing in the field. The reason is handed on because a
    // line edit selects its old text after a shortcut, ready to be overwritten.
    m_lineEdit->setFocus(event->reason());
}

} // namespace Quillon
