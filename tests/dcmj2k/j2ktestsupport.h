// Test images built in memory, access to encapsulated fragments, and a scoped codec registration.
#ifndef ORVANE_TESTS_J2KTESTSUPPORT_H
#define ORVANE_TESTS_J2KTESTSUPPORT_H

#include "dcmj2k/dj2kutil.h"
#include "dcmtk/config/osconfig.h"
#include "dcmtk/dcmdata/dcdatset.h"
#include "dcmtk/dcmdata/dcfilefo.h"
#include "dcmtk/dcmdata/dcxfer.h"

#include <memory>
#include <string>
#include <vector>

namespace J2kTest {

using Bytes = std::vector<Uint8>;

/// The layout of a test image; the pixels are a smooth pattern with noise, the same for the same seed.
struct ImageLayout
{
    Uint16 columns = 64;
    Uint16 rows = 48;
    Uint16 samplesPerPixel = 1;
    Uint16 bitsAllocated = 16;
    Uint16 bitsStored = 12;
    bool isSigned = false;
    std::string photometricInterpretation = "MONOCHROME2";
    Uint16 planarConfiguration = 0;
    int frames = 1;
    unsigned seed = 1;
};

ImageLayout ct16(bool isSigned = false);
ImageLayout mono8();
ImageLayout rgb8(Uint16 planarConfiguration = 0);
ImageLayout rgb16();
ImageLayout multiFrame(int frames = 3);

/// The stored pixel bytes of `layout` (16-bit samples in the host's byte order).
Bytes makePixels(const ImageLayout& layout);

/// A dataset with the image attributes of `layout`, a SOP Class and Instance and uncompressed `pixels`.
std::unique_ptr<DcmDataset> makeDataset(const ImageLayout& layout, const Bytes& pixels);
std::unique_ptr<DcmDataset> makeDataset(const ImageLayout& layout);

/// A dataset with the attributes of `layout` whose pixel data are the given items (item 0 is the offset
/// table).
std::unique_ptr<DcmDataset> makeEncapsulated(const ImageLayout& layout, const std::vector<Bytes>& items,
                                             E_TransferSyntax xfer = EXS_JPEG2000LosslessOnly);

/// The uncompressed pixel bytes of the dataset's current representation; empty when it has none.
Bytes pixelBytes(DcmDataset& dataset);

/// The items of the pixel sequence of `xfer`, the current one's when it is `xfer` (item 0 is the offset
/// table); empty when there is none.
std::vector<Bytes> items(DcmDataset& dataset, E_TransferSyntax xfer);

/// The items of `layout`'s image compressed with the registered encoders to `xfer`.
std::vector<Bytes> encodeItems(const ImageLayout& layout, E_TransferSyntax xfer = EXS_JPEG2000LosslessOnly);

/// A codestream without DICOM's even-length padding.
Bytes stripPadding(Bytes codestream);

/// The value of a string attribute, empty when missing.
std::string stringOf(DcmItem& item, const DcmTagKey& tag);

/// Registers decoder and encoders for the lifetime of the object and cleans both up afterwards.
class CodecRegistration
{
public:
    struct Options
    {
        bool preferCooked = true;
        Uint32 fragmentSize = 0;
        bool createOffsetTable = true;
        J2kUidCreation uidCreation = EJ2KUC_default;
        bool convertToSC = false;
        J2kPlanarConfiguration planarConfiguration = EJ2KPC_restore;
        bool ignoreOffsetTable = false;
        Uint32 threadCount = 0;
    };
    CodecRegistration();
    explicit CodecRegistration(const Options& options);
    ~CodecRegistration();
    CodecRegistration(const CodecRegistration&) = delete;
    CodecRegistration& operator=(const CodecRegistration&) = delete;
};

/// `pixels` of `layout` (one frame) coded losslessly by OpenJPEG itself: as a JP2 file or a raw codestream,
/// with or without the reversible multiple-component transform, in square tiles of `tileSize` (0: one tile).
Bytes encodeWithOpenJpeg(const ImageLayout& layout, const Bytes& pixels, bool jp2,
                         bool multipleComponentTransform, int tileSize = 0);

/// Lets only fatal messages of the toolkit and the codec through, so that expected failures stay quiet.
void quietLogs();

/// Fields of a raw codestream's image and tile size marker and coding style marker.
struct CodestreamHeader
{
    Uint32 width = 0;
    Uint32 height = 0;
    Uint16 components = 0;
    Uint8 precision = 0; // of the first component, 1-based
    bool isSigned = false;
    bool multipleComponentTransform = false;
    bool irreversible = false;
    /// wavelet decomposition levels: the number of resolution levels minus one
    Uint8 decompositionLevels = 0;
};

/// Reads the header of a raw codestream; false when it is not one.
bool readCodestreamHeader(const Bytes& codestream, CodestreamHeader& header);

} // namespace J2kTest

#endif
