#pragma once

#include <QDialog>

#include <dcmtk/dcmdata/dctag.h>

#include <optional>

class QPushButton;

namespace Quillon {

class DicomTagWidget;

// Asks for one DICOM tag.
class DicomTagDialog : public QDialog
{
    Q_OBJECT

public:
    explicit DicomTagDialog(QWidget* parent = nullptr);

    // "Add Dicom Tag", starting at (0000,0000). Nothing when cancelled.
    static std::optional<DcmTag> getTag(QWidget* parent);
    // "Edit Dicom Tag", starting at tag. Nothing when cancelled.
    static std::optional<DcmTag> getTag(const DcmTagKey& tag, QWidget* parent);

private:
    std::optional<DcmTag> run(const QString& title, const QString& acceptText);

    DicomTagWidget* m_tagWidget;
    QPushButton* m_acceptButton;
};

} // namespace Quillon
