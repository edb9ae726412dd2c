#include "ui/common/LogViewer.h"

#include <QScrollBar>

namespace Quillon {

namespace {

QColor categoryColor(MessageCategory category)
{
    switch (category) {
    case MessageCategory::Warning:
        return QColor(Qt::darkYellow);
    case MessageCategory::Error:
        return QColor(Qt::red);
    default:
        return QColor(Qt::black);
    }
}

} // namespace

void LogViewer::appendMessage(const QString& msg, MessageCategory category)
{
    const bool atEnd = textCursor().atEnd();
    // Messages carry texts from peers and files: they are shown literally, never read as markup.
    appendHtml(QString("<p style=\"color:%1;white-space:pre\">%2</p>")
                   .arg(categoryColor(category).name(), msg.toHtmlEscaped()));
    if (atEnd) {
        verticalScrollBar()->triggerAction(QAbstractSlider::SliderToMaximum);
    }
}

} // namespace Quillon
