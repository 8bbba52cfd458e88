/*
 * Encodes images as JP2 files and finger image records, and tells whether this build can write a
 * chosen format. The record options and the encoder share recordSettings, so the options must be
 * parsed before formatSupported or encodeRecordFile is called. For a record, the pixels are first
 * coded with the chosen compression and then wrapped by buildRecord.
 */
#include "tools/record_file.h"

#include "export/image_codec.h"
#include "export/record.h"

namespace zelcap {

RecordSettings recordSettings;

namespace {

// The sensor scans at 500 dpi; the mode 0 image is resampled to 340 dpi.
constexpr uint16_t kScanResolution = 500;

} // namespace

// The zel:: prefix is needed: without it the function would call itself.
bool jp2Supported() { return zel::jp2Supported(); }

// A record needs the codec of its compression, so a record set to PNG is refused in a build
// without PNG just as a .png file is. The reason is written only when the result is false.
bool formatSupported(ImageFormat format, std::string* why)
{
    const bool jp2Record = format == ImageFormat::Record &&
                           recordSettings.compression == static_cast<uint8_t>(zel::RecordCompression::Jpeg2000);
    const bool pngRecord = format == ImageFormat::Record &&
                           recordSettings.compression == static_cast<uint8_t>(zel::RecordCompression::Png);
    if ((format == ImageFormat::Jp2 || jp2Record) && !zel::jp2Supported()) {
        *why = format == ImageFormat::Jp2
                   ? "JPEG 2000 output is not supported in this build; use a .png, .bmp or .pgm file name"
                   : "JPEG 2000 records are not supported in this build; use --record-compression png or none";
        return false;
    }
    if ((format == ImageFormat::Png || pngRecord) && !pngSupported()) {
        *why = format == ImageFormat::Png ? "PNG output is not supported in this build; use a .bmp or .pgm file name"
                                          : "PNG records are not supported in this build; use --record-compression none";
        return false;
    }
    return true;
}

bool encodeJp2File(const uint8_t* pixels, int width, int height, int dpi, std::vector<uint8_t>* out,
                   std::string* error)
{
    return zel::encodeJp2(pixels, static_cast<uint32_t>(width), static_cast<uint32_t>(height),
                          static_cast<uint32_t>(dpi), out, error);
}

bool encodeRecordFile(const uint8_t* pixels, int width, int height, int dpi, std::vector<uint8_t>* out,
                      std::string* error)
{
    // The record takes width and height as 16-bit values. Without this limit a width of 65536
    // would be cast to 0 below.
    if (width <= 0 || height <= 0 || width > 65535 || height > 65535) {
        *error = "the image size does not fit a record";
        return false;
    }
    const auto compression = static_cast<zel::RecordCompression>(recordSettings.compression);
    std::vector<uint8_t> data;
    switch (compression) {
    case zel::RecordCompression::Uncompressed:
        // One byte per pixel, with no padding between rows. The cast makes the product a size_t,
        // as 65535 x 65535 would overflow an int.
        data.assign(pixels, pixels + static_cast<size_t>(width) * height);
        break;
    case zel::RecordCompression::Png:
        if (!encodePng(pixels, width, height, dpi, &data, error)) return false;
        break;
    case zel::RecordCompression::Jpeg2000:
        if (!encodeJp2File(pixels, width, height, dpi, &data, error)) return false;
        break;
    default:
        *error = "unknown record compression";
        return false;
    }
    zel::RecordFields fields;
    // The scan resolution stays 500 whatever the image's dpi, so a resampled image is recorded
    // with 500 for the scan and 340 for the image.
    fields.scanResolution = kScanResolution;
    fields.position = recordSettings.position;
    fields.impression = recordSettings.impression;
    return zel::buildRecord(fields, static_cast<uint16_t>(width), static_cast<uint16_t>(height),
                            static_cast<uint16_t>(dpi), compression, data, out, error);
}

} // namespace zelcap
