/*
 * Sorts the text of an AE title field into acceptable, unfinished or refused, going by the
 * violations that checkAet() returns.
 */
#include "ui/common/AetValidator.h"

namespace Quillon {

QValidator::State AetValidator::validate(QString& input, int& /*pos*/) const
{
    if (input.isEmpty()) {
        return Intermediate;
    }
    const std::vector<Dicom::AetViolation> violations = Dicom::checkAet(input.toStdString());
    if (violations.empty()) {
        return Acceptable;
    }
    // Spaces can be the start of a title, but they pass as unfinished only if they break no other
    // rule.
    if (violations.size() == 1 && violations.front() == Dicom::AetViolation::OnlySpaces) {
        return Intermediate;
    }
    emit validationError(violations);
    return Invalid;
}

} // namespace Quillon
