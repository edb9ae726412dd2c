#include "dicom/CharacterSet.h"

#include "dicom/Exception.h"
#include "tasks/Reporter.h"

#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcspchrs.h>

#include <fmt/format.h>

#include <algorithm>
#include <functional>

namespace Quillon::Dicom {

namespace {

const char* const utf8CharacterSet = "ISO_IR 192";

// Calls visit for every element of the item and of the items of its sequences, depth first.
void forEachElement(DcmItem& item, const std::function<void(DcmElement&)>& visit)
{
    for (unsigned long i = 0; i < item.card(); ++i) {
        DcmElement* element = item.getElement(i);
        if (!element) {
            continue;
        }
        if (element->ident() == EVR_SQ) {
            auto* sequence = static_cast<DcmSequenceOfItems*>(element);
            for (unsigned long j = 0; j < sequence->card(); ++j) {
                forEachElement(*sequence->getItem(j), visit);
            }
            continue;
        }
        visit(*element);
    }
}

bool isAscii(const OFString& value)
{
    return std::all_of(value.begin(), value.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string tagText(DcmElement& element)
{
    DcmTag tag = element.getTag();
    return fmt::format("{} {}", tag.toString().c_str(), tag.getTagName());
}

} // namespace

std::string convertToUtf8KeepingDeclaration(DcmDataset& dataset)
{
    const bool hadCharacterSet = dataset.tagExists(DCM_SpecificCharacterSet);
    OFString characterSet;
    if (hadCharacterSet) {
        dataset.findAndGetOFStringArray(DCM_SpecificCharacterSet, characterSet);
    }
    const OFCondition converted = dataset.convertToUTF8();
    // The conversion rewrote (0008,0005); show what the dataset itself declares.
    if (hadCharacterSet) {
        dataset.putAndInsertOFStringArray(DCM_SpecificCharacterSet, characterSet);
    } else {
        dataset.findAndDeleteElement(DCM_SpecificCharacterSet);
    }
    return converted.good() ? std::string() : std::string(converted.text());
}

void encodeQueryValues(DcmDataset& query, Reporter& reporter)
{
    std::vector<DcmElement*> nonAscii;
    forEachElement(query, [&nonAscii](DcmElement& element) {
        OFString value;
        if (element.isAffectedBySpecificCharacterSet() && element.getOFStringArray(value).good() &&
            !isAscii(value)) {
            nonAscii.push_back(&element);
        }
    });
    if (nonAscii.empty()) {
        return;
    }

    OFString declared;
    if (!query.tagExists(DCM_SpecificCharacterSet)) {
        query.putAndInsertString(DCM_SpecificCharacterSet, utf8CharacterSet);
        reporter.warning(
            fmt::format("The query holds values that are not ASCII and declares no character set "
                        "(0008,0005): it is sent declaring {} (UTF-8)",
                        utf8CharacterSet));
        return;
    }
    query.findAndGetOFStringArray(DCM_SpecificCharacterSet, declared);
    if (declared == utf8CharacterSet) {
        return;
    }

    DcmSpecificCharacterSet converter;
    const OFCondition selected = converter.selectCharacterSet(utf8CharacterSet, declared);
    if (selected.bad()) {
        throw Exception(
            fmt::format("The query values cannot be encoded in the declared character set '{}': {}",
                        declared.c_str(), selected.text()));
    }
    for (DcmElement* element : nonAscii) {
        OFString value;
        element->getOFStringArray(value);
        OFString encoded;
        const OFCondition cond = converter.convertString(value, encoded);
        if (cond.bad()) {
            throw Exception(
                fmt::format("The value of {} cannot be encoded in the declared character set '{}': {}",
                            tagText(*element), declared.c_str(), cond.text()));
        }
        element->putOFStringArray(encoded);
    }
}

} // namespace Quillon::Dicom
