// Decoding one frame's JPEG 2000 data into DICOM's uncompressed pixel layout.
#ifndef DCMJ2K_J2KCODESTREAM_H
#define DCMJ2K_J2KCODESTREAM_H

#include "dcmj2k/j2kimageinfo.h"
#include "dcmtk/config/osconfig.h"
#include "dcmtk/ofstd/ofcond.h"

#include <cstddef>
#include <vector>

namespace J2kCodestream {

/// Bytes that one decoded sample of `info` takes: 2 when Bits Allocated or Bits Stored exceed 8, else 1.
Uint16 bytesPerSample(const J2kImageInfo& info);

/// At most this many samples in one frame: OpenJPEG holds each as 32 bits, so a frame needs 1 GiB at most.
const Uint64 MaxFrameSamples = Uint64(1) << 28;

/// Bytes of one decoded frame of `info`, or an error when the frame is larger than the codec decodes.
OFCondition frameSize(const J2kImageInfo& info, size_t& bytes);

/// Makes sure that `data` ends with the end of codestream marker: drops one byte of padding after it,
/// or appends the marker where the tile-part lengths show that only the marker is missing.
OFCondition checkEncodedData(std::vector<Uint8>& data);

/// Appends the end of codestream marker FF D9; an empty buffer is an invalid stream.
OFCondition appendJpeg2000EndOfCodeStream(std::vector<Uint8>& data);

/// Checks the main header of a raw codestream or of a JP2 file's codestream box before OpenJPEG sees it:
/// the image size against the dataset, so that no declared size makes OpenJPEG allocate for it, and that
/// no tile lacks its data.
OFCondition checkCodestreamHeader(const std::vector<Uint8>& data, const J2kImageInfo& info);

/// Decodes `data` (a raw codestream or a JP2 file) into `output`: samples of `bytesPerSample(info)`
/// bytes, 16-bit ones in the host's byte order; colour samples interleaved for planar configuration 0,
/// plane after plane for 1 (`info.planarConfiguration`). OpenJPEG uses `codecThreads` threads. The data
/// are consumed.
OFCondition decodeCodestream(std::vector<Uint8> data, Uint8* output, size_t outputSize,
                             const J2kImageInfo& info, unsigned codecThreads);

} // namespace J2kCodestream

#endif
