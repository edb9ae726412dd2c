#pragma once

#include <QDialog>
#include <QImage>

namespace qtext {

// A borderless picture that closes like a popup. A caption (such as the version) is written in small white
// letters into the picture's lower left corner; the rest of the picture stays as it is.
class AboutDialog : public QDialog
{
    Q_OBJECT

public:
    AboutDialog(QImage image, QWidget* parent, const QString& caption = QString());

    int exec() override;

private:
    QImage m_image;
};

} // namespace qtext
