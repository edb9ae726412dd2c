/*
 * Decompresses JPEG 2000 pixel data for DCMTK, either all frames at once through decode or a
 * single one through decodeFrame. Both read the image description, find the fragments of a frame,
 * join them into one codestream and pass it to J2kCodestream. The startFragment index links the
 * frames: gatherFrame needs it at a frame's first fragment and moves it on to the next frame's, so
 * decode gathers in order. Decoding can then run in parallel, because each frame has its own data
 * and output range.
 */
#include "dcmj2k/djcodecd.h"

#include "dcmj2k/djcparam.h"
#include "dcmj2k/j2kcodestream.h"
#include "dcmj2k/j2kimageinfo.h"
#include "dcmj2k/j2kparallel.h"

#include "dcmtk/dcmdata/dcdeftag.h"
#include "dcmtk/dcmdata/dcitem.h"
#include "dcmtk/dcmdata/dcpixseq.h"
#include "dcmtk/dcmdata/dcpxitem.h"
#include "dcmtk/dcmdata/dcswap.h"
#include "dcmtk/dcmdata/dcvrpobw.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

// Largest value of an uncompressed Pixel Data element.
const Uint64 MaxPixelDataLength = 0xFFFFFFFEU;

// These are the SOC and SIZ markers that open a JPEG 2000 codestream. Four bytes are read without
// a length check, so the caller must have made sure of them.
bool startsCodestream(const Uint8* data)
{
    return data[0] == 0xFF && data[1] == 0x4F && data[2] == 0xFF && data[3] == 0x51;
}

// The data of `count` items from `first` on, one after the other.
OFCondition concatenateFragments(DcmPixelSequence* pixSeq, Uint32 first, Uint32 count,
                                 std::vector<Uint8>& data)
{
    // The first pass checks the items and adds up their lengths, so the buffer is allocated once
    // and the second pass can fetch the same items without checking again.
    size_t total = 0;
    for (Uint32 i = first; i < first + count; ++i) {
        DcmPixelItem* item = nullptr;
        if (pixSeq->getItem(item, i).bad() || item == nullptr)
            return EC_CorruptedData;
        total += item->getLength();
    }
    data.assign(total, 0);
    size_t position = 0;
    for (Uint32 i = first; i < first + count; ++i) {
        DcmPixelItem* item = nullptr;
        pixSeq->getItem(item, i);
        const Uint32 length = item->getLength();
        if (length == 0)
            continue;
        Uint8* fragment = nullptr;
        if (item->getUint8Array(fragment).bad() || fragment == nullptr)
            return EC_CorruptedData;
        std::memcpy(data.data() + position, fragment, length);
        position += length;
    }
    return EC_Normal;
}

} // namespace

OFCondition DJ2KDecoder::decode(const DcmRepresentationParameter* /*fromRepParam*/, DcmPixelSequence* pixSeq,
                                DcmPolymorphOBOW& uncompressedPixelData, const DcmCodecParameter* cp,
                                const DcmStack& objStack, OFBool& removeOldRep) const
{
    // Set before the checks, so the caller sees OFTrue even when decoding fails.
    removeOldRep = OFTrue;
    const auto* djcp = dynamic_cast<const DJ2KCodecParameter*>(cp);
    if (djcp == nullptr || pixSeq == nullptr)
        return EC_IllegalCall;

    DcmItem* item = nullptr;
    bool isDataset = false;
    OFCondition result = findPixelItem(objStack, item, isDataset);
    if (result.bad())
        return result;

    J2kImageInfo info;
    result = readDecodableImageInfo(item, pixSeq, info);
    if (result.bad())
        return result;
    size_t frameBytes = 0;
    result = J2kCodestream::frameSize(info, frameBytes);
    if (result.bad())
        return result;
    // The product is formed in 64 bits so that a total beyond the 32-bit length field is noticed
    // instead of wrapping.
    const Uint64 totalBytes = Uint64(frameBytes) * Uint64(info.numberOfFrames);
    if (totalBytes > MaxPixelDataLength)
        return EC_J2KCodecUnsupportedImageType;

    Uint16* words = nullptr;
    // Rounds up to whole 16-bit words: 5 bytes need 3 words, and the sixth byte is the padding
    // that is zeroed below.
    const Uint32 wordCount = static_cast<Uint32>((totalBytes + 1) / 2);
    result = uncompressedPixelData.createUint16Array(wordCount, words);
    if (result.bad())
        return result;
    if (words == nullptr)
        return EC_MemoryExhausted;
    auto* output = reinterpret_cast<Uint8*>(words);
    if (totalBytes % 2 != 0)
        output[totalBytes] = 0;

    // The frames' data are gathered in order, then decoded on several threads at once when allowed.
    std::vector<std::vector<Uint8>> frames;
    Uint32 startFragment = 1;
    OFCondition gathered = EC_Normal;
    for (Sint32 frame = 0; frame < info.numberOfFrames && gathered.good(); ++frame) {
        frames.emplace_back();
        gathered = gatherFrame(pixSeq, *djcp, info, static_cast<Uint32>(frame), startFragment, frames.back());
    }
    // The last entry is the frame that failed and is dropped. The frames before it are still
    // decoded into the output, although the call reports a failure in the end.
    if (gathered.bad())
        frames.pop_back();
    const J2kImageInfo outputInfo = decodedImageInfo(info, *djcp);
    const J2kParallel::ThreadLease lease(djcp->getThreadCount());
    const J2kParallel::Plan plan = J2kParallel::plan(frames.size(), lease.threads());
    // Workers write to separate ranges of the output: with frames of 1000 bytes, index 2 fills
    // bytes 2000 to 2999. The compressed data is moved out of the vector, so an index must not be
    // decoded twice.
    result = J2kParallel::forEach(frames.size(), plan.frameWorkers, [&](size_t frame) {
        DCMJ2K_DEBUG("JPEG2000 decoder processes frame " << (frame + 1));
        return J2kCodestream::decodeCodestream(std::move(frames[frame]), output + frame * frameBytes,
                                               frameBytes, outputInfo, plan.codecThreads);
    });
    if (result.good())
        result = gathered;
    if (result.bad())
        return result;

    // Bytes were written into words: give the words the host's byte order.
    if (J2kCodestream::bytesPerSample(info) == 1)
        result = swapIfNecessary(gLocalByteOrder, EBO_LittleEndian, words, wordCount * 2, sizeof(Uint16));

    // The count can be lower than the one the dataset declared, because readDecodableImageInfo
    // limits it to the available fragments, so the attribute is rewritten to match the decoded
    // data.
    if (result.good() && (item->tagExists(DCM_NumberOfFrames) || info.numberOfFrames > 1))
        result = item->putAndInsertString(DCM_NumberOfFrames, std::to_string(info.numberOfFrames).c_str());
    if (result.good() && decodedColorModel(info.photometricInterpretation) != info.photometricInterpretation)
        result = item->putAndInsertString(DCM_PhotometricInterpretation,
                                          decodedColorModel(info.photometricInterpretation).c_str());
    const J2kPlanarConfiguration planar = djcp->getPlanarConfiguration();
    if (result.good() && info.samplesPerPixel > 1 &&
        (planar == EJ2KPC_colorByPixel || planar == EJ2KPC_colorByPlane))
        result = item->putAndInsertUint16(DCM_PlanarConfiguration, planar == EJ2KPC_colorByPlane ? 1 : 0);
    if (result.good() && isDataset && djcp->getUIDCreation() == EJ2KUC_always)
        result = DcmCodec::newInstance(item);
    return result;
}

// Decodes one zero-based frame into the caller's buffer. A startFragment of 0 means unknown and is
// looked up; otherwise it must be the index of the frame's first fragment. After gathering it
// points past this frame, so a caller reading in sequence can pass it back and save the lookup.
OFCondition DJ2KDecoder::decodeFrame(const DcmRepresentationParameter* /*fromParam*/,
                                     DcmPixelSequence* fromPixSeq, const DcmCodecParameter* cp,
                                     DcmItem* dataset, Uint32 frameNo, Uint32& startFragment, void* buffer,
                                     Uint32 bufSize, OFString& decompressedColorModel) const
{
    const auto* djcp = dynamic_cast<const DJ2KCodecParameter*>(cp);
    if (djcp == nullptr || fromPixSeq == nullptr)
        return EC_IllegalCall;
    if (dataset == nullptr || buffer == nullptr)
        return EC_IllegalParameter;

    J2kImageInfo info;
    OFCondition result = readDecodableImageInfo(dataset, fromPixSeq, info);
    if (result.bad())
        return result;
    if (frameNo >= static_cast<Uint32>(info.numberOfFrames))
        return EC_IllegalParameter;
    size_t frameBytes = 0;
    result = J2kCodestream::frameSize(info, frameBytes);
    if (result.bad())
        return result;
    if (bufSize < frameBytes)
        return EC_J2KUncompressedBufferTooSmall;

    if (startFragment == 0) {
        result = DcmCodec::determineStartFragment(frameNo, info.numberOfFrames, fromPixSeq, startFragment);
        if (result.bad())
            return result;
    }
    DCMJ2K_DEBUG("Starting to decode frame " << frameNo << " with fragment " << startFragment);
    std::vector<Uint8> data;
    result = gatherFrame(fromPixSeq, *djcp, info, frameNo, startFragment, data);
    if (result.good()) {
        const J2kParallel::ThreadLease lease(djcp->getThreadCount());
        // With a single frame, all leased threads go to the codec, while decode divides them
        // between frames and codec through the plan.
        result = J2kCodestream::decodeCodestream(std::move(data), static_cast<Uint8*>(buffer), bufSize,
                                                 decodedImageInfo(info, *djcp), lease.threads());
    }
    if (result.good())
        decompressedColorModel = decodedColorModel(info.photometricInterpretation);
    return result;
}

// Both encode overloads refuse, in line with canChangeCoding, which accepts JPEG 2000 only as the
// source.
OFCondition DJ2KDecoder::encode(const Uint16* /*pixelData*/, const Uint32 /*length*/,
                                const DcmRepresentationParameter* /*toRepParam*/,
                                DcmPixelSequence*& /*pixSeq*/, const DcmCodecParameter* /*cp*/,
                                DcmStack& /*objStack*/, OFBool& /*removeOldRep*/) const
{
    return EC_IllegalCall;
}

OFCondition DJ2KDecoder::encode(const E_TransferSyntax /*fromRepType*/,
                                const DcmRepresentationParameter* /*fromRepParam*/,
                                DcmPixelSequence* /*fromPixSeq*/,
                                const DcmRepresentationParameter* /*toRepParam*/,
                                DcmPixelSequence*& /*toPixSeq*/, const DcmCodecParameter* /*cp*/,
                                DcmStack& /*objStack*/, OFBool& /*removeOldRep*/) const
{
    return EC_IllegalCall;
}

OFBool DJ2KDecoder::canChangeCoding(const E_TransferSyntax oldRepType,
                                    const E_TransferSyntax newRepType) const
{
    const bool fromJpeg2000 = oldRepType == EXS_JPEG2000LosslessOnly || oldRepType == EXS_JPEG2000;
    return fromJpeg2000 && DcmXfer(newRepType).isNotEncapsulated();
}

OFCondition DJ2KDecoder::determineDecompressedColorModel(const DcmRepresentationParameter* /*fromParam*/,
                                                         DcmPixelSequence* /*fromPixSeq*/,
                                                         const DcmCodecParameter* /*cp*/, DcmItem* dataset,
                                                         OFString& decompressedColorModel) const
{
    if (dataset == nullptr)
        return EC_IllegalParameter;
    OFString photometricInterpretation;
    const OFCondition result =
        dataset->findAndGetOFString(DCM_PhotometricInterpretation, photometricInterpretation);
    if (result.good())
        decompressedColorModel = decodedColorModel(photometricInterpretation);
    return result;
}

OFCondition DJ2KDecoder::readDecodableImageInfo(DcmItem* dataset, DcmPixelSequence* pixSeq,
                                                J2kImageInfo& info)
{
    OFCondition result = readImageInfo(dataset, info);
    if (result.bad())
        return result;
    if (info.bitsStored == 0 || info.bitsStored > 16 || info.bitsAllocated > 16)
        return EC_J2KUnsupportedBitDepth;
    // The offset table is item 0; every frame needs at least one fragment of its own.
    const unsigned long fragments = pixSeq->card() > 0 ? pixSeq->card() - 1 : 0;
    if (fragments == 0)
        return EC_J2KCannotComputeNumberOfFragments;
    // With 10 declared frames but only 4 items, 3 fragments remain and the count becomes 3.
    // Callers must use this value, not the declared one, for sizes and loops.
    if (static_cast<unsigned long>(info.numberOfFrames) > fragments)
        info.numberOfFrames = static_cast<Sint32>(fragments);
    return EC_Normal;
}

OFCondition DJ2KDecoder::gatherFrame(DcmPixelSequence* pixSeq, const DJ2KCodecParameter& cp,
                                     const J2kImageInfo& info, Uint32 frameNo, Uint32& startFragment,
                                     std::vector<Uint8>& data)
{
    const Uint32 fragments =
        computeNumberOfFragments(info.numberOfFrames, frameNo, startFragment, cp.ignoreOffsetTable(), pixSeq);
    if (fragments == 0)
        return EC_J2KCannotComputeNumberOfFragments;
    const OFCondition result = concatenateFragments(pixSeq, startFragment, fragments, data);
    // Advances only on success, so after a failure the index still names the frame that could not
    // be gathered.
    if (result.good())
        startFragment += fragments;
    return result;
}

J2kImageInfo DJ2KDecoder::decodedImageInfo(const J2kImageInfo& info, const DJ2KCodecParameter& cp)
{
    J2kImageInfo decoded = info;
    if (cp.getPlanarConfiguration() == EJ2KPC_colorByPixel)
        decoded.planarConfiguration = 0;
    else if (cp.getPlanarConfiguration() == EJ2KPC_colorByPlane)
        decoded.planarConfiguration = 1;
    return decoded;
}

// Finds how many fragments, from startItem on, make up the current frame. It tries the cheap cases
// first, then the offset table, then a search for the next codestream start. A result of 0 means
// that no boundary was found, and gatherFrame turns it into an error.
Uint32 DJ2KDecoder::computeNumberOfFragments(Sint32 numberOfFrames, Uint32 currentFrame, Uint32 startItem,
                                             OFBool ignoreOffsetTable, DcmPixelSequence* pixSeq)
{
    const unsigned long items = pixSeq->card();
    if (startItem == 0 || startItem >= items)
        return 0;
    // The last frame takes whatever is left: with 6 items and startItem 4, that is items 4 and 5.
    if (numberOfFrames <= 1 || currentFrame + 1 >= static_cast<Uint32>(numberOfFrames))
        return static_cast<Uint32>(items - startItem);
    // As many fragments as frames means one for each, since a fragment never holds parts of two
    // frames.
    if (items == static_cast<unsigned long>(numberOfFrames) + 1)
        return 1;

    DcmPixelItem* item = nullptr;
    if (!ignoreOffsetTable && pixSeq->getItem(item, 0).good() && item != nullptr &&
        item->getLength() == 4 * static_cast<Uint32>(numberOfFrames)) {
        Uint8* table = nullptr;
        if (item->getUint8Array(table).good() && table != nullptr) {
            // The entry after the current frame's is within the table, since the last frame has
            // returned above. Its four little-endian bytes are combined by hand, which works on
            // any host byte order.
            const Uint8* entry = table + 4 * (currentFrame + 1);
            const Uint64 nextOffset =
                entry[0] | (Uint32(entry[1]) << 8) | (Uint32(entry[2]) << 16) | (Uint32(entry[3]) << 24);
            // Only the first frame can start at offset 0, so a zero here is unusable and the
            // search below takes over.
            if (nextOffset != 0) {
                Uint64 sum = 0;
                for (unsigned long i = 1; i < items && sum < nextOffset; ++i) {
                    if (pixSeq->getItem(item, i).bad() || item == nullptr)
                        break;
                    // Offsets count from the first fragment and include the 8 bytes of tag and
                    // length before each item's data. With fragments of 100, 50 and 200 bytes and
                    // a next offset of 166, the sum goes 108, 166 and matches at item 2; from
                    // startItem 1 that gives 2 fragments. A sum that passes the offset without
                    // matching leads to the search below.
                    sum += Uint64(item->getLength()) + 8;
                    if (sum == nextOffset && i >= startItem)
                        return static_cast<Uint32>(i + 1 - startItem);
                }
            }
        }
    }

    // Starts one past the current frame's first fragment, whose own start marker would otherwise
    // match at once. An item that is unreadable or too short for the four marker bytes ends the
    // search without a result.
    for (unsigned long i = startItem + 1; i < items; ++i) {
        Uint8* data = nullptr;
        if (pixSeq->getItem(item, i).bad() || item == nullptr || item->getLength() <= 3 ||
            item->getUint8Array(data).bad() || data == nullptr)
            break;
        if (startsCodestream(data))
            return static_cast<Uint32>(i - startItem);
    }
    return 0;
}

OFString DJ2KDecoder::decodedColorModel(const OFString& photometricInterpretation)
{
    // These two values name the codestream's own colour transforms, which decoding reverses, so
    // the result is RGB.
    if (photometricInterpretation == "YBR_RCT" || photometricInterpretation == "YBR_ICT")
        return "RGB";
    return photometricInterpretation;
}
