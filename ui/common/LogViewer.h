#pragma once

#include "tasks/Reporter.h"
#include "ui/common/TextViewer.h"

namespace Quillon {

// A text viewer that appends a job's messages as coloured lines.
class LogViewer : public TextViewer
{
public:
    using TextViewer::TextViewer;

    void appendMessage(const QString& msg, MessageCategory category);
};

} // namespace Quillon
