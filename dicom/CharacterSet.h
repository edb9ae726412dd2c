#pragma once

#include <string>
#include <vector>

class DcmDataset;
class DcmItem;

namespace Quillon {

class Reporter;

namespace Dicom {

// A text value that could not be wholly decoded: its undecodable bytes show as U+FFFD.
struct UndecodedValue
{
    // The element's tag and name, behind the sequences and items that hold it, such as
    // "(0040,0100) ScheduledProcedureStepSequence item 1 > (0040,0007) ScheduledProcedureStepDescription".
    std::string element;
    // The declaration in force for the value, as (0008,0005) holds it; empty for the default repertoire.
    std::string characterSet;
};

// Converts every text value of the dataset to UTF-8 while each (0008,0005) keeps showing the declaration it
// came with (or stays absent). A sequence item's own (0008,0005) rules its values and its items'. Each
// value goes through the toolkit's conversion where the toolkit can convert it, else through TextCodec.
// Returns the values that could not be wholly decoded; they show U+FFFD for the bytes in question, and
// everything around them is decoded.
std::vector<UndecodedValue> convertToUtf8KeepingDeclaration(DcmItem& dataset);

// "'ISO_IR 192'", or "the default repertoire" for an empty declaration.
std::string characterSetText(const std::string& declaration);

// "The value of (0010,0010) PatientName could not be decoded from 'ISO_IR 192': ...": a line for a log.
std::string undecodedMessage(const UndecodedValue& value);

// One line that says which values could not be decoded, for a notice above a dump; empty when all could.
std::string undecodedNotice(const std::vector<UndecodedValue>& values);

// Encodes the text values of a query built from UTF-8 input in the character set that its (0008,0005)
// declares, code extensions included. An identifier whose values are all ASCII is left byte for byte as it
// is. With non-ASCII values and no declaration, ISO_IR 192 is declared and a Warning says so. Throws
// Dicom::Exception naming the attribute whose value the declared set cannot hold.
void encodeQueryValues(DcmDataset& query, Reporter& reporter);

} // namespace Dicom
} // namespace Quillon
