/*
 * Pulls a few top-level attributes out of a received file and gives them to the toolkit as a small
 * data set of their own. The scanner walks the file and returns the wanted elements. Their values
 * are written one after another into a memory buffer as explicit VR little endian, and the toolkit
 * parses that buffer into the caller's data set. A failure at any of these steps leaves as a
 * KeepFailure with a detailed reason and a shorter comment.
 */
#include "dicom/ReceivedDataSet.h"

#include "dicom/DataSetScan.h"
#include "dicom/ReceivedFile.h"

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcistrmb.h>
#include <dcmtk/dcmdata/dctag.h>
#include <dcmtk/dcmdata/dcxfer.h>

#include <fmt/format.h>

namespace Quillon::Dicom {

// The texts are fixed, so no path or UID can get into them; a status not listed gets the general
// sentence.
std::string keepFailureComment(unsigned short status)
{
    switch (status) {
    case statusOutOfResources:
        return "Out of resources: the data set could not be stored";
    case statusProcessingFailure:
        return "Processing failure: the data set could not be stored";
    case statusCannotUnderstand:
        return "The data set cannot be understood";
    case statusDataSetDoesNotMatch:
        return "The data set does not match the SOP class";
    default:
        return "The data set could not be stored";
    }
}

namespace {

// Low byte first whatever the host's byte order: 0x0008 becomes 08 00.
void appendLittle16(std::string& bytes, std::uint16_t value)
{
    bytes += static_cast<char>(value & 0xFF);
    bytes += static_cast<char>(value >> 8);
}

// The element written in explicit VR little endian with its dictionary VR; nothing when its value is too long
// for a short length (none of the attributes read here is).
bool appendElement(std::string& bytes, const ScannedElement& element)
{
    const DcmVR vr = DcmTag(element.tag).getVR();
    // The header written below has a 16-bit length, while VRs such as OB, SQ or UN need two
    // reserved bytes and a 32-bit one. Checking before the first append leaves bytes untouched on
    // refusal.
    if (element.value.size() > 0xFFFF || vr.usesExtendedLengthEncoding()) {
        return false;
    }
    appendLittle16(bytes, element.tag.getGroup());
    appendLittle16(bytes, element.tag.getElement());
    // Modality "MR" comes out as 08 00 60 00, "CS", 02 00, "MR".
    bytes += vr.getVRName();
    appendLittle16(bytes, static_cast<std::uint16_t>(element.value.size()));
    bytes += element.value;
    return true;
}

} // namespace

void readReceivedElements(int descriptor, const std::string& transferSyntaxUid,
                          const std::vector<DcmTagKey>& tags, DcmDataset& dataset)
{
    ScanRequest request;
    request.wanted = tags;
    // keep() needs it to convert the patient name to UTF-8.
    request.wanted.push_back(DCM_SpecificCharacterSet);
    // A deflated data set may inflate to far more than it takes on disk: it is inflated only as far as the
    // attributes read here, which lie near its start.
    request.stopAfterWanted = DcmXfer(transferSyntaxUid.c_str()).getStreamCompression() != ESC_none;
    FileInput input(descriptor);
    const DataSetScan scan = scanFile(input, request);
    // Tested before the scan's error, so a data set that has both faults is reported as too deep.
    if (scan.depth > maxSequenceDepth) {
        throw KeepFailure(
            statusCannotUnderstand,
            fmt::format("The received data set nests sequences {} levels deep; Orvane reads at "
                        "most {}",
                        scan.depth, maxSequenceDepth),
            fmt::format("Data set nested {} levels deep (limit {})", scan.depth, maxSequenceDepth));
    }
    if (!scan.error.empty()) {
        throw KeepFailure(statusCannotUnderstand,
                          fmt::format("The received data set cannot be read: {}", scan.error),
                          fmt::format("Data set cannot be read: {}", scan.error));
    }
    std::string bytes;
    for (const ScannedElement& element : scan.elements) {
        if (!appendElement(bytes, element)) {
            throw KeepFailure(
                statusCannotUnderstand,
                fmt::format("The received data set cannot be read: the value of ({:04X},{:04X}) "
                            "is {} bytes long",
                            element.tag.getGroup(), element.tag.getElement(), element.value.size()),
                "Data set cannot be read: an attribute is too long");
        }
    }
    DcmInputBufferStream stream;
    // The stream reads from bytes without copying, so the string must stay unchanged until the
    // parse is over.
    stream.setBuffer(bytes.data(), static_cast<offile_off_t>(bytes.size()));
    // Without the end mark the parser would wait for more input instead of finishing.
    stream.setEos();
    // Up to here a failure leaves the caller's data set as it was.
    dataset.clear();
    dataset.transferInit();
    // The syntax is that of the buffer built above, not the file's transferSyntaxUid.
    const OFCondition parsed =
        dataset.read(stream, EXS_LittleEndianExplicit, EGL_noChange, DCM_MaxReadLength);
    dataset.transferEnd();
    if (parsed.bad()) {
        throw KeepFailure(statusCannotUnderstand,
                          fmt::format("The received data set cannot be read: {}", parsed.text()),
                          fmt::format("Data set cannot be read: {}", parsed.text()));
    }
}

} // namespace Quillon::Dicom
