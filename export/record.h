// Finger image records in the interchange format of ISO/IEC 19794-4:2005
// (".fir" files): a 32-byte general header, then one finger image block per
// view, each a 14-byte finger header and the image data, every multi-byte
// field big-endian. docs/records.md lists the layout byte by byte.
//
// buildRecord wraps image data that the caller has encoded (raw rows, PNG or
// JPEG 2000); parseRecord checks every field of a record and answers the
// first fault in words; decodeRecordImage turns a checked view back into
// pixels. Nothing here keeps state: safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zel {

constexpr size_t kRecordHeaderSize = 32;
constexpr size_t kFingerHeaderSize = 14;

// Image compression algorithm codes of the general header.
enum class RecordCompression : uint8_t {
    Uncompressed = 0, // one byte per pixel, rows top first
    BitPacked = 1,
    Wsq = 2,
    Jpeg = 3,
    Jpeg2000 = 4,
    Png = 5,
};
// "none", "packed", "wsq", "jpeg", "jpeg2000", "png"; "unknown" for others.
const char* compressionName(uint8_t code);

// Scale units of the resolutions.
constexpr uint8_t kScalePixelsPerInch = 1;
constexpr uint8_t kScalePixelsPerCentimetre = 2;

// Impression types.
constexpr uint8_t kImpressionLivePlain = 0;
constexpr uint8_t kImpressionLiveRolled = 1;
constexpr uint8_t kImpressionNonlivePlain = 2;
constexpr uint8_t kImpressionNonliveRolled = 3;
constexpr uint8_t kImpressionSwipe = 8;
bool impressionValid(uint8_t type);
// Finger positions: 0 unknown, 1 to 10 right thumb to left little finger,
// 11 to 15 plain multi-finger impressions.
constexpr uint8_t kLastFingerPosition = 15;
// Image quality: 0 to 100, or this value when none was measured.
constexpr uint8_t kQualityNotReported = 254;
// The acquisition setting level of a 500 ppi scan with 256 grey levels.
constexpr uint16_t kAcquisitionLevel500 = 30;

// The fields that the image itself does not give.
struct RecordFields {
    uint16_t captureDeviceId = 0; // 0: not reported
    uint16_t acquisitionLevel = kAcquisitionLevel500;
    uint16_t scanResolution = 500; // pixels per inch of the sensor
    uint8_t position = 0;
    uint8_t impression = kImpressionLivePlain;
    uint8_t quality = kQualityNotReported;
};

// One finger image block as read.
struct FingerView {
    uint32_t blockLength = 0;
    uint8_t position = 0;
    uint8_t viewCount = 0;
    uint8_t viewNumber = 0;
    uint8_t quality = 0;
    uint8_t impression = 0;
    uint16_t width = 0;
    uint16_t height = 0;
    size_t dataOffset = 0; // from the start of the record
    size_t dataSize = 0;
};

// A whole record as read.
struct FingerRecord {
    uint64_t recordLength = 0;
    uint16_t captureDeviceId = 0;
    uint16_t acquisitionLevel = 0;
    uint8_t fingerCount = 0;
    uint8_t scaleUnits = 0;
    uint16_t scanResolutionX = 0, scanResolutionY = 0;
    uint16_t imageResolutionX = 0, imageResolutionY = 0;
    uint8_t pixelDepth = 0;
    uint8_t compression = 0;
    std::vector<FingerView> views;
};

// A record of one view of an 8-bit grey image, width x height at
// `resolution` pixels per inch, whose encoded image data is `data` (width
// x height bytes when uncompressed). False with *error for fields out of
// range or data that does not fit the format.
bool buildRecord(const RecordFields& fields, uint16_t width, uint16_t height, uint16_t resolution,
                 RecordCompression compression, const std::vector<uint8_t>& data, std::vector<uint8_t>* out,
                 std::string* error);

// Checks every field of the record in bytes[0, size) and fills *record.
// The image data of each view must be what its compression code says, with
// the view's width and height (PNG and JPEG 2000 headers are read, not
// decoded). False with *error naming the first faulty field.
bool parseRecord(const uint8_t* bytes, size_t size, FingerRecord* record, std::string* error);

// The pixels of one checked view, width x height bytes, rows top first:
// uncompressed data as it is, PNG where zlib is in the build, JPEG 2000
// where OpenJPEG is. False with *error otherwise.
bool decodeRecordImage(const uint8_t* bytes, const FingerRecord& record, size_t view, std::vector<uint8_t>* pixels,
                       std::string* error);

} // namespace zel
