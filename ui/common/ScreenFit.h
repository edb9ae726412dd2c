#pragma once

class QWidget;

namespace Quillon {

// Shrinks a top-level window's size and minimum size to the available area of the screen it opens on (the
// screen less panels and docks), so that no part of it opens off the screen.
void fitToAvailableScreen(QWidget* window);

} // namespace Quillon
