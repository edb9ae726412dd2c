#pragma once

#include "config/Tool.h"

#include <QWidget>

namespace Quillon {

// A tool's page in the main window.
class IPage : public QWidget
{
public:
    using QWidget::QWidget;

    virtual Tool tool() const = 0;
    // Writes the page's current inputs into its settings. Called when the main window closes.
    virtual void saveSettings() = 0;
};

} // namespace Quillon
