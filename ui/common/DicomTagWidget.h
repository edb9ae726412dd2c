#pragma once

#include <QWidget>

#include <dcmtk/dcmdata/dctag.h>

#include <memory>

namespace Ui {
class DicomTagWidget;
}

namespace Quillon {

// A DICOM tag by keyword or as group and element in hexadecimal, with the tag's dictionary name below. The
// keyword completes from the data dictionary as it is typed (any part of it, in any case); a known keyword
// sets group and element, and group and element show their keyword.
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
    void numbersChanged();
    void keywordTyped(const QString& text);

    std::unique_ptr<Ui::DicomTagWidget> m_ui;
    // Set while group and element follow a typed keyword, so that the keyword is not rewritten under the
    // cursor.
    bool m_followingKeyword = false;
};

} // namespace Quillon
