#pragma once

#include <QWidget>

#include <dcmtk/dcmdata/dctag.h>

#include <memory>

namespace Ui {
class DicomTagWidget;
}

namespace Quillon {

// A DICOM tag as group and element in hexadecimal, with the tag's dictionary name below.
class DicomTagWidget : public QWidget
{
    Q_OBJECT

public:
    explicit DicomTagWidget(QWidget* parent = nullptr);
    ~DicomTagWidget() override;

    // The shown tag with its dictionary VR, without a private creator.
    DcmTag tag() const;
    void setTag(const DcmTagKey& key);

protected:
    // The group has the focus with its text selected, so that the user can type at once.
    void showEvent(QShowEvent* event) override;

private:
    void updateTagName();

    std::unique_ptr<Ui::DicomTagWidget> m_ui;
};

} // namespace Quillon
