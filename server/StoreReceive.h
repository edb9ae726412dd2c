#pragma once

#include "dicom/ReceivedFile.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmnet/assoc.h>
#include <dcmtk/dcmnet/dimse.h>

#include <optional>
#include <string>
#include <vector>

namespace Quillon {

class Reporter;

namespace Dicom {

// The transfer syntaxes in which data sets are accepted: uncompressed, deflated, JPEG, JPEG-LS, JPEG 2000
// and RLE.
const std::vector<std::string>& receivableTransferSyntaxes();

// Receives the data set of a C-STORE-RQ into a new file of the writer and answers the request once the file
// is in place (or with the failure status when it cannot be kept), logging what happened. Returns the file
// kept, or nothing; throws Exception when the association failed, after which it must be aborted. The sender
// is the association's caller unless senderAet names it (on an association that we requested, such as a
// C-GET's).
std::optional<KeptFile> receiveAndAnswerStore(T_ASC_Association* association,
                                              T_ASC_PresentationContextID presentationContextId,
                                              const T_DIMSE_C_StoreRQ& request, ReceivedFileWriter& writer,
                                              Reporter* reporter, const std::string& senderAet = {});

} // namespace Dicom
} // namespace Quillon
