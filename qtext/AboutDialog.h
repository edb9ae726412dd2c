#pragma once

#include <QDialog>
#include <QImage>

namespace qtext {

// A borderless picture that closes like a popup.
class AboutDialog : public QDialog
{
    Q_OBJECT

public:
    AboutDialog(QImage image, QWidget* parent);

    int exec() override;

private:
    QImage m_image;
};

} // namespace qtext
