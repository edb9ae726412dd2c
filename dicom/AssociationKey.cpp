/*
 * Casts the public association handle to the toolkit's private key, which works only while the
 * compiled layout matches the one checked, so a build against another toolkit version stops here.
 */
#include "dicom/AssociationKey.h"

#include <dcmtk/dcmnet/dul.h>
#include <dcmtk/dcmnet/dulstruc.h>

#include <algorithm>

#if PACKAGE_VERSION_NUMBER != 367
#error                                                                                                       \
    "The toolkit's private association key was checked against DCMTK 3.6.7 only: check its layout in dcmnet/dulstruc.h (pdvIndex, timeout) and update this check"
#endif

namespace Quillon::Dicom {

namespace {

PRIVATE_ASSOCIATIONKEY* keyOf(T_ASC_Association* association)
{
    // A null association gives a null key, which the callers read as nothing held and nothing to
    // limit.
    return association ? reinterpret_cast<PRIVATE_ASSOCIATIONKEY*>(association->DULassociation) : nullptr;
}

} // namespace

bool pduDataHeld(T_ASC_Association* association)
{
    const PRIVATE_ASSOCIATIONKEY* key = keyOf(association);
    return key && key->pdvIndex != -1;
}

void limitReadTimeout(T_ASC_Association* association, int seconds)
{
    if (PRIVATE_ASSOCIATIONKEY* key = keyOf(association)) {
        // A timeout of 30 becomes 5 when 5 is passed, but stays 30 when 60 is passed.
        key->timeout = std::min(key->timeout, seconds);
    }
}

} // namespace Quillon::Dicom
