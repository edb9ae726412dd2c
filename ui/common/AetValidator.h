#pragma once

#include "dicom/Aet.h"

#include <QValidator>

#include <vector>

namespace Quillon {

// Refuses every edit that would make an invalid AE title and says why through validationError.
// An empty field and a field of spaces only are let through while typing.
class AetValidator : public QValidator
{
    Q_OBJECT

public:
    using QValidator::QValidator;

    State validate(QString& input, int& pos) const override;

signals:
    void validationError(std::vector<Quillon::Dicom::AetViolation> violations) const;
};

} // namespace Quillon
