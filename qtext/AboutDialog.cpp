#include "qtext/AboutDialog.h"

namespace qtext {

AboutDialog::AboutDialog(QImage image, QWidget* parent)
    : QDialog(parent, Qt::Popup | Qt::FramelessWindowHint | Qt::CustomizeWindowHint),
      m_image(std::move(image))
{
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
