#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmnet/assoc.h>

namespace Quillon::Dicom {

// The two things the toolkit keeps in its private association key (PRIVATE_ASSOCIATIONKEY of
// dcmnet/dulstruc.h) that its public calls do not tell or set. The key's layout is the toolkit's own and may
// change with any release: these functions are the only place that reads or writes it, and they were checked
// against DCMTK 3.6.7, which the build insists on (AssociationKey.cpp).

// Whether the toolkit holds part of a received PDU that it has not handed out yet (a PDV index in use): a
// poll of the socket then does not see that data.
bool pduDataHeld(T_ASC_Association* association);

// Lowers the time the toolkit waits on the association's connection for each read to seconds (never raises
// it), such as before an A-ABORT after which the toolkit reads until the peer closes.
void limitReadTimeout(T_ASC_Association* association, int seconds);

} // namespace Quillon::Dicom
