#include "qtext/AboutDialog.h"

#include <QPainter>

namespace qtext {

namespace {

// The caption's place: a band 24 pixels high, 16 pixels above the picture's bottom edge, in its left half
// with a margin of 20 pixels.
constexpr int captionMargin = 20;
constexpr int captionBottomMargin = 16;
constexpr int captionHeight = 24;
constexpr int captionPointSize = 9;

} // namespace

AboutDialog::AboutDialog(QImage image, QWidget* parent, const QString& caption)
    : QDialog(parent, Qt::Popup | Qt::FramelessWindowHint | Qt::CustomizeWindowHint),
      m_image(std::move(image))
{
    if (caption.isEmpty() || m_image.isNull()) {
        return;
    }
    QPainter painter(&m_image);
    painter.setRenderHint(QPainter::TextAntialiasing);
    QFont font = painter.font();
    font.setPointSize(captionPointSize);
    painter.setFont(font);
    painter.setPen(Qt::white);
    const QRect band(captionMargin, m_image.height() - captionBottomMargin - captionHeight,
                     m_image.width() / 2 - captionMargin, captionHeight);
    painter.drawText(band, Qt::AlignLeft | Qt::AlignVCenter, caption);
}

int AboutDialog::exec()
{
    QPalette pal;
    pal.setBrush(QPalette::All, backgroundRole(), QBrush(m_image));
    setFixedSize(m_image.size());
    setPalette(pal);
    return QDialog::exec();
}

} // namespace qtext
