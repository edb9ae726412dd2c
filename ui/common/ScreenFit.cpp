#include "ui/common/ScreenFit.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

namespace Quillon {

void fitToAvailableScreen(QWidget* window)
{
    const QWidget* anchor = window->parentWidget() ? window->parentWidget()->window() : window;
    QScreen* screen = anchor->screen();
    if (!screen) {
        screen = QGuiApplication::primaryScreen();
    }
    if (!screen) {
        return;
    }
    // The window manager's frame is known only once the window is shown; before, room is left for a typical
    // one.
    const QSize frame =
        window->isVisible() ? window->frameGeometry().size() - window->geometry().size() : QSize(16, 48);
    const QSize room = (screen->availableGeometry().size() - frame).expandedTo(QSize(1, 1));
    window->setMinimumSize(window->minimumSize().boundedTo(room));
    window->resize(window->size().boundedTo(room));
}

} // namespace Quillon
