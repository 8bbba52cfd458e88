/*
 * Writes and reads finger image records that lie whole in memory. buildRecord checks the caller's
 * fields, appends the general header, one finger header and the image data, and runs parseRecord
 * over the result before handing it out. parseRecord goes through the headers and blocks in order,
 * stops at the first fault and has checkImageData compare each block's data with its header. The
 * offsets and sizes it stores therefore lie inside the buffer, and decodeRecordImage relies on
 * that: it must be given the same bytes that were parsed. The numeric helpers at the top fix the
 * byte order for both directions.
 */
#include "export/record.h"

#include "export/image_codec.h"

#include <cstring>

namespace zel {

namespace {

// The closing zero is part of the identifier: parseRecord compares all four bytes, so "FIR"
// followed by anything else is refused.
constexpr char kFormatIdentifier[4] = {'F', 'I', 'R', 0};
constexpr char kVersion[4] = {'0', '1', '0', 0};
// The record length field is 6 bytes wide.
constexpr uint64_t kLongestRecord = (uint64_t(1) << 48) - 1;
// Acquisition setting levels that the format defines.
constexpr uint16_t kAcquisitionLevels[] = {10, 20, 30, 31, 40, 41};
// Palm positions follow the finger positions.
constexpr uint8_t kFirstPalmPosition = 20;
constexpr uint8_t kLastPalmPosition = 36;
// The writer stores this depth and the reader accepts no other, so one pixel is one byte in the
// size check of uncompressed data.
constexpr uint8_t kPixelDepth = 8;

// Appends the low 16 bits, high byte first: 0x1234 becomes 0x12, 0x34. The casts drop whatever
// lies above, so wider values have to be split before the call, as put32 does.
void put16(std::vector<uint8_t>& out, uint32_t value)
{
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}

void put32(std::vector<uint8_t>& out, uint32_t value)
{
    put16(out, value >> 16);
    put16(out, value & 0xFFFF);
}

// Answers 32 bits rather than 16 so that get32 can shift the upper half by 16 without losing it;
// get48 widens to 64 bits before its shift by 32 for the same reason. None of the three knows the
// buffer's end, so the caller must have checked the size.
uint32_t get16(const uint8_t* p) { return uint32_t(p[0]) << 8 | p[1]; }
uint32_t get32(const uint8_t* p) { return get16(p) << 16 | get16(p + 2); }
uint64_t get48(const uint8_t* p) { return uint64_t(get16(p)) << 32 | get32(p + 2); }

bool acquisitionLevelValid(uint32_t level)
{
    for (const uint16_t known : kAcquisitionLevels) {
        if (level == known) return true;
    }
    return false;
}

bool positionValid(uint8_t position)
{
    // Positions 16 to 19 belong to neither range and are refused, as is everything above 36.
    return position <= kLastFingerPosition || (position >= kFirstPalmPosition && position <= kLastPalmPosition);
}

// The values 101 to 253 and 255 are refused.
bool qualityValid(uint8_t quality) { return quality <= 100 || quality == kQualityNotReported; }

// The result is always false, so a check can set the text and leave in one return statement. The
// pointer is written without a test, so every caller up to the public functions needs a real
// string.
bool fail(std::string* error, const std::string& text)
{
    *error = text;
    return false;
}

// Checks that a view's image data is what the compression code says, with
// the view's size.
bool checkImageData(uint8_t compression, const uint8_t* data, const FingerView& view, std::string* error)
{
    const std::string where = "finger view " + std::to_string(view.viewNumber) + ": ";
    // One factor is widened first because two uint16_t values would be multiplied as int: 65535 x
    // 65535 is 4,294,836,225, beyond a 32-bit int.
    const uint64_t pixels = uint64_t(view.width) * view.height;
    switch (static_cast<RecordCompression>(compression)) {
    case RecordCompression::Uncompressed:
        if (view.dataSize != pixels) {
            return fail(error, where + "uncompressed image data holds " + std::to_string(view.dataSize) +
                                   " bytes, but " + std::to_string(view.width) + " x " + std::to_string(view.height) +
                                   " pixels need " + std::to_string(pixels));
        }
        return true;
    case RecordCompression::Png:
    case RecordCompression::Jpeg2000: {
        const bool png = compression == static_cast<uint8_t>(RecordCompression::Png);
        CodedImageHeader header;
        std::string reason;
        // Only the header of the coded image is looked at, so data that passes here can still fail
        // when decodeRecordImage decodes it.
        const bool read = png ? readPngHeader(data, view.dataSize, &header, &reason)
                              : readJp2Header(data, view.dataSize, &header, &reason);
        const std::string kind = png ? "PNG" : "JPEG 2000";
        if (!read) return fail(error, where + "the " + kind + " image data is damaged: " + reason);
        // The size is stored twice, in the coded image and in the finger header. Both must agree,
        // since users of the record take the size from the finger header.
        if (header.width != view.width || header.height != view.height) {
            return fail(error, where + "the " + kind + " image is " + std::to_string(header.width) + " x " +
                                   std::to_string(header.height) + ", but the finger header says " +
                                   std::to_string(view.width) + " x " + std::to_string(view.height));
        }
        if (header.components != 1 || header.bitsPerSample != kPixelDepth) {
            return fail(error, where + "the " + kind + " image is not 8-bit grey (" +
                                   std::to_string(header.components) + " components of " +
                                   std::to_string(header.bitsPerSample) + " bits)");
        }
        return true;
    }
    default:
        return true; // refused with the general header
    }
}

} // namespace

const char* compressionName(uint8_t code)
{
    // Codes above 5 are still valid values of the enum, whose underlying type is uint8_t; they
    // match no case and reach the last line. Codes that this code refuses to read or write keep
    // their names for the error messages.
    switch (static_cast<RecordCompression>(code)) {
    case RecordCompression::Uncompressed: return "none";
    case RecordCompression::BitPacked: return "packed";
    case RecordCompression::Wsq: return "wsq";
    case RecordCompression::Jpeg: return "jpeg";
    case RecordCompression::Jpeg2000: return "jpeg2000";
    case RecordCompression::Png: return "png";
    }
    return "unknown";
}

bool impressionValid(uint8_t type)
{
    // The codes are not contiguous: 4 to 7 are refused, and so is everything above 8.
    return type == kImpressionLivePlain || type == kImpressionLiveRolled || type == kImpressionNonlivePlain ||
           type == kImpressionNonliveRolled || type == kImpressionSwipe;
}

// Appends the bytes strictly in the order of the format, with both length fields computed
// beforehand, so nothing is patched afterwards. The record grows in a local vector and *out is
// replaced only on success.
bool buildRecord(const RecordFields& fields, uint16_t width, uint16_t height, uint16_t resolution,
                 RecordCompression compression, const std::vector<uint8_t>& data, std::vector<uint8_t>* out,
                 std::string* error)
{
    if (width == 0 || height == 0) return fail(error, "the image is empty");
    // A scan resolution of 0 is caught here too, because it is below any resolution that passes
    // the first test.
    if (resolution == 0 || fields.scanResolution < resolution) {
        return fail(error, "the image resolution must be from 1 to the scan resolution (" +
                               std::to_string(fields.scanResolution) + " ppi)");
    }
    if (!acquisitionLevelValid(fields.acquisitionLevel)) return fail(error, "unknown acquisition level");
    if (!positionValid(fields.position)) {
        return fail(error, "finger position must be from 0 to 15 (or a palm from 20 to 36)");
    }
    if (!impressionValid(fields.impression)) return fail(error, "impression type must be 0, 1, 2, 3 or 8");
    if (!qualityValid(fields.quality)) return fail(error, "image quality must be from 0 to 100, or 254");
    if (compression != RecordCompression::Uncompressed && compression != RecordCompression::Png &&
        compression != RecordCompression::Jpeg2000) {
        return fail(error, std::string("records are written uncompressed, as PNG or as JPEG 2000, not as ") +
                               compressionName(static_cast<uint8_t>(compression)));
    }
    // Each length includes its own header. A raw image of 500 x 500 has 250,000 data bytes, a
    // block length of 250,014 and a record length of 250,046.
    const uint64_t blockLength = kFingerHeaderSize + uint64_t(data.size());
    const uint64_t recordLength = kRecordHeaderSize + blockLength;
    // The block length field has 4 bytes. Refusing longer data before the reserve also keeps the
    // record length at 4,294,967,327 or less, well inside its 6-byte field.
    if (blockLength > 0xFFFFFFFFu) return fail(error, "the image data is too long for a record");

    std::vector<uint8_t> record;
    record.reserve(static_cast<size_t>(recordLength));
    record.insert(record.end(), kFormatIdentifier, kFormatIdentifier + 4);
    record.insert(record.end(), kVersion, kVersion + 4);
    // The 6-byte length is written as its upper 16 bits and then its lower 32. The upper part is 0
    // for records below 4 GiB.
    put16(record, static_cast<uint32_t>(recordLength >> 32));
    put32(record, static_cast<uint32_t>(recordLength));
    put16(record, fields.captureDeviceId);
    put16(record, fields.acquisitionLevel);
    record.push_back(1); // one finger view
    // RecordFields and the resolution parameter are in pixels per inch, so the unit is fixed. Each
    // resolution is written twice below because the horizontal and vertical values are the same.
    record.push_back(kScalePixelsPerInch);
    put16(record, fields.scanResolution);
    put16(record, fields.scanResolution);
    put16(record, resolution);
    put16(record, resolution);
    record.push_back(kPixelDepth);
    record.push_back(static_cast<uint8_t>(compression));
    put16(record, 0); // reserved

    // The finger header starts here. The order and widths of the next fields must match the
    // offsets that parseRecord reads from p, up to the reserved byte at p[13].
    put32(record, static_cast<uint32_t>(blockLength));
    record.push_back(fields.position);
    record.push_back(1); // count of views
    record.push_back(1); // view number
    record.push_back(fields.quality);
    record.push_back(fields.impression);
    put16(record, width);
    put16(record, height);
    record.push_back(0); // reserved
    record.insert(record.end(), data.begin(), data.end());

    // The writer's own output must pass the reader.
    FingerRecord check;
    // This is also the only place where the image data is compared with width, height and
    // compression; raw data of the wrong length passes the checks above and fails here, with the
    // reader's text in *error.
    if (!parseRecord(record.data(), record.size(), &check, error)) return false;
    *out = std::move(record);
    return true;
}

// Fills a local record and moves it to *record at the very end. As *record is reset first, a
// failed call leaves it empty rather than half filled.
bool parseRecord(const uint8_t* bytes, size_t size, FingerRecord* record, std::string* error)
{
    *record = FingerRecord();
    // This must come before any read of bytes: the fixed offsets up to 31 below rest on it.
    if (size < kRecordHeaderSize) {
        return fail(error, "the record holds " + std::to_string(size) + " bytes, less than its 32-byte general header");
    }
    if (std::memcmp(bytes, kFormatIdentifier, 4) != 0) {
        return fail(error, "format identifier is not \"FIR\": this is no finger image record");
    }
    if (std::memcmp(bytes + 4, kVersion, 4) != 0) {
        return fail(error, "version is not \"010\": only version 010 records are read");
    }
    FingerRecord r;
    r.recordLength = get48(bytes + 8);
    // The length must match exactly, in both directions. A file with trailing bytes is refused
    // just like one cut short.
    if (r.recordLength != size) {
        return fail(error, "record length field says " + std::to_string(r.recordLength) + " bytes, but there are " +
                               std::to_string(size) + (r.recordLength > size ? " (truncated)" : " (extra bytes)"));
    }
    r.captureDeviceId = static_cast<uint16_t>(get16(bytes + 14));
    r.acquisitionLevel = static_cast<uint16_t>(get16(bytes + 16));
    if (!acquisitionLevelValid(r.acquisitionLevel)) {
        return fail(error, "image acquisition level " + std::to_string(r.acquisitionLevel) +
                               " is none of 10, 20, 30, 31, 40, 41");
    }
    r.fingerCount = bytes[18];
    if (r.fingerCount == 0) return fail(error, "number of fingers is 0");
    r.scaleUnits = bytes[19];
    if (r.scaleUnits != kScalePixelsPerInch && r.scaleUnits != kScalePixelsPerCentimetre) {
        return fail(error, "scale units " + std::to_string(r.scaleUnits) + " is neither 1 (inch) nor 2 (cm)");
    }
    r.scanResolutionX = static_cast<uint16_t>(get16(bytes + 20));
    r.scanResolutionY = static_cast<uint16_t>(get16(bytes + 22));
    r.imageResolutionX = static_cast<uint16_t>(get16(bytes + 24));
    r.imageResolutionY = static_cast<uint16_t>(get16(bytes + 26));
    if (r.scanResolutionX == 0) return fail(error, "horizontal scan resolution is 0");
    if (r.scanResolutionY == 0) return fail(error, "vertical scan resolution is 0");
    if (r.imageResolutionX == 0) return fail(error, "horizontal image resolution is 0");
    if (r.imageResolutionY == 0) return fail(error, "vertical image resolution is 0");
    // Both resolutions are in the same unit, so the comparison holds for inches and centimetres
    // alike. Equal values pass.
    if (r.imageResolutionX > r.scanResolutionX || r.imageResolutionY > r.scanResolutionY) {
        return fail(error, "image resolution " + std::to_string(r.imageResolutionX) + " x " +
                               std::to_string(r.imageResolutionY) + " exceeds the scan resolution " +
                               std::to_string(r.scanResolutionX) + " x " + std::to_string(r.scanResolutionY));
    }
    r.pixelDepth = bytes[28];
    if (r.pixelDepth != kPixelDepth) {
        return fail(error, "pixel depth is " + std::to_string(r.pixelDepth) + " bits; only 8-bit grey is read");
    }
    r.compression = bytes[29];
    // Codes above 5 have no name and are reported by number. Codes 1 to 3 pass this test and are
    // refused by the next one, which can name them.
    if (r.compression > static_cast<uint8_t>(RecordCompression::Png)) {
        return fail(error, "image compression algorithm " + std::to_string(r.compression) + " is unknown");
    }
    if (r.compression != static_cast<uint8_t>(RecordCompression::Uncompressed) &&
        r.compression != static_cast<uint8_t>(RecordCompression::Png) &&
        r.compression != static_cast<uint8_t>(RecordCompression::Jpeg2000)) {
        return fail(error, std::string("image compression ") + compressionName(r.compression) +
                               " is not read; only none, png and jpeg2000");
    }
    if (get16(bytes + 30) != 0) return fail(error, "reserved bytes 30-31 of the general header are not 0");

    // Throughout the loop, at stays between 32 and size, so size - at cannot wrap below zero. The
    // checks on blockLength keep this true: a block has at least 14 bytes and at most what is
    // left.
    size_t at = kRecordHeaderSize;
    for (uint32_t i = 0; i < r.fingerCount; ++i) {
        const std::string where = "finger view " + std::to_string(i + 1) + ": ";
        if (size - at < kFingerHeaderSize) {
            return fail(error, where + "the record ends before its 14-byte finger header");
        }
        const uint8_t* p = bytes + at;
        FingerView v;
        v.blockLength = get32(p);
        if (v.blockLength < kFingerHeaderSize) {
            return fail(error, where + "finger data block length " + std::to_string(v.blockLength) +
                                   " is shorter than its 14-byte header");
        }
        // Compared with the remaining bytes instead of adding to at, since a length near
        // 4,294,967,295 could overflow the sum where size_t has 32 bits.
        if (v.blockLength > size - at) {
            return fail(error, where + "finger data block length " + std::to_string(v.blockLength) +
                                   " runs past the end of the record");
        }
        v.position = p[4];
        if (!positionValid(v.position)) {
            return fail(error, where + "finger position " + std::to_string(v.position) + " is unknown");
        }
        v.viewCount = p[5];
        v.viewNumber = p[6];
        if (v.viewCount == 0) return fail(error, where + "count of views is 0");
        // View numbers count from 1, so in a block with a count of 2 only 1 and 2 pass.
        if (v.viewNumber == 0 || v.viewNumber > v.viewCount) {
            return fail(error, where + "view number " + std::to_string(v.viewNumber) + " is not from 1 to " +
                                   std::to_string(v.viewCount));
        }
        v.quality = p[7];
        if (!qualityValid(v.quality)) {
            return fail(error, where + "image quality " + std::to_string(v.quality) + " is neither 0-100 nor 254");
        }
        v.impression = p[8];
        if (!impressionValid(v.impression)) {
            return fail(error, where + "impression type " + std::to_string(v.impression) + " is unknown");
        }
        v.width = static_cast<uint16_t>(get16(p + 9));
        v.height = static_cast<uint16_t>(get16(p + 11));
        if (v.width == 0 || v.height == 0) {
            return fail(error, where + "image size " + std::to_string(v.width) + " x " + std::to_string(v.height) +
                                   " is empty");
        }
        if (p[13] != 0) return fail(error, where + "reserved byte 13 of the finger header is not 0");
        // Offset and size must be set before the call below, which reads v.dataSize. The
        // subtraction cannot wrap, as blockLength is at least 14 by now.
        v.dataOffset = at + kFingerHeaderSize;
        v.dataSize = v.blockLength - kFingerHeaderSize;
        if (!checkImageData(r.compression, bytes + v.dataOffset, v, error)) return false;
        r.views.push_back(v);
        at += v.blockLength;
    }
    // The loop never passes the end, so a difference here means bytes left over, for instance when
    // the header counts fewer blocks than the record holds.
    if (at != size) {
        return fail(error, std::to_string(size - at) + " bytes follow the last finger view");
    }
    *record = std::move(r);
    return true;
}

// Needs the buffer that parseRecord accepted together with the record it filled; the stored offset
// and size are used without being checked again. Use *pixels only when the result is true, because
// a decoder may have written to it before a later check fails.
bool decodeRecordImage(const uint8_t* bytes, const FingerRecord& record, size_t view, std::vector<uint8_t>* pixels,
                       std::string* error)
{
    if (view >= record.views.size()) return fail(error, "no such finger view");
    const FingerView& v = record.views[view];
    const uint8_t* data = bytes + v.dataOffset;
    uint32_t width = 0, height = 0;
    switch (static_cast<RecordCompression>(record.compression)) {
    case RecordCompression::Uncompressed:
        // No size comparison is needed on this path: parseRecord has already required dataSize to
        // equal width x height.
        pixels->assign(data, data + v.dataSize);
        return true;
    case RecordCompression::Png:
        if (!pngDecodeSupported()) return fail(error, "PNG records cannot be decoded in this build");
        if (!decodePng(data, v.dataSize, pixels, &width, &height, error)) return false;
        break;
    case RecordCompression::Jpeg2000:
        if (!jp2Supported()) return fail(error, "JPEG 2000 records cannot be decoded in this build");
        if (!decodeJp2(data, v.dataSize, pixels, &width, &height, error)) return false;
        break;
    // A record filled by parseRecord does not get here, since other compression codes are refused
    // there.
    default:
        return fail(error, "the compression cannot be decoded");
    }
    // parseRecord compared only the size in the coded image's header; this compares the size that
    // the decoder reports.
    if (width != v.width || height != v.height) return fail(error, "the decoded image has another size");
    return true;
}

} // namespace zel
