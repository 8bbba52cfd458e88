// Finger image records: the layout byte by byte, the reader's refusal of
// every damaged field with its own message, and lossless round trips.
#include "export/image_codec.h"
#include "export/record.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

using zel::RecordCompression;

// The same arguments give the same picture: a gradient in the top third, stripes 7 pixels wide of
// 0 and 250 in the middle, and noise below. The seed affects the noise alone. Small heights lose
// the upper bands first: a height of 2 gives one striped row and one noise row, a height of 1 just
// noise.
std::vector<uint8_t> pattern(uint32_t width, uint32_t height, uint32_t seed)
{
    // Every grey level, edges, flat areas and noise: all the filters and
    // wavelet paths of an encoder get work.
    std::vector<uint8_t> pixels(size_t(width) * height);
    uint32_t state = seed * 2654435761u + 1;
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            // Relies on unsigned wrap-around. The noise takes the top byte because the low bits of
            // such a generator repeat after short periods.
            state = state * 1103515245u + 12345u;
            uint8_t v;
            if (y < height / 3) v = static_cast<uint8_t>(x + y);
            else if (y < 2 * height / 3) v = (x / 7) % 2 ? 250 : 0;
            else v = static_cast<uint8_t>(state >> 24);
            pixels[size_t(y) * width + x] = v;
        }
    }
    return pixels;
}

// Builds the record around pattern(width, height, 1), so a test can make the same pixels again to
// compare. The check is an EXPECT because an ASSERT cannot be used in a function that returns a
// value.
std::vector<uint8_t> uncompressedRecord(uint16_t width, uint16_t height, uint16_t dpi,
                                        const zel::RecordFields& fields = zel::RecordFields())
{
    std::vector<uint8_t> out;
    std::string error;
    EXPECT_TRUE(zel::buildRecord(fields, width, height, dpi, RecordCompression::Uncompressed,
                                 pattern(width, height, 1), &out, &error))
        << error;
    return out;
}

// Turns the reader's verdict into one string: empty when the record is accepted, otherwise the
// message of the refusal.
std::string readError(const std::vector<uint8_t>& bytes)
{
    zel::FingerRecord record;
    std::string error;
    if (zel::parseRecord(bytes.data(), bytes.size(), &record, &error)) return "";
    return error;
}

TEST(RecordLayout, HeadersOfA500DpiFrameByteByByte)
{
    zel::RecordFields fields;
    fields.position = 2;
    fields.impression = zel::kImpressionLiveRolled;
    const std::vector<uint8_t> r = uncompressedRecord(248, 292, 500, fields);
    // 32 bytes of general header, 14 of finger header and 72416 pixels make 72462, or 0x011B0E, so
    // the six length bytes end in 01 1B 0E. The block length leaves out the general header: 72430,
    // or 0x011AEE. Numbers are stored high byte first, as in 292 = 0x0124.
    const uint32_t length = 32 + 14 + 248 * 292;
    ASSERT_EQ(r.size(), length);
    const std::vector<uint8_t> expected = {
        'F', 'I', 'R', 0, '0', '1', '0', 0,                                    // format, version
        0, 0, 0, uint8_t(length >> 16), uint8_t(length >> 8), uint8_t(length), // record length, 6 bytes
        0, 0,                                                                  // capture device: not reported
        0, 30,                                                                 // acquisition level
        1, 1,                                                                  // one finger, pixels per inch
        0x01, 0xF4, 0x01, 0xF4,                                                // scan resolution 500 x 500
        0x01, 0xF4, 0x01, 0xF4,                                                // image resolution 500 x 500
        8, 0, 0, 0,                                                            // depth, uncompressed, reserved
        0, uint8_t((length - 32) >> 16), uint8_t((length - 32) >> 8), uint8_t(length - 32), // block length
        2, 1, 1, 254, 1,                                                       // position, views, quality, impression
        0, 248, 0x01, 0x24, 0,                                                 // 248 x 292, reserved
    };
    EXPECT_EQ(std::vector<uint8_t>(r.begin(), r.begin() + 46), expected);
    const std::vector<uint8_t> pixels = pattern(248, 292, 1);
    EXPECT_TRUE(std::equal(pixels.begin(), pixels.end(), r.begin() + 46));
}

TEST(RecordLayout, Mode0ImageKeepsTheSensorsScanResolution)
{
    // The dpi argument sets the image resolution; the scan resolution stays at 500, so a 340 dpi
    // image remains below it.
    const std::vector<uint8_t> r = uncompressedRecord(256, 255, 340);
    zel::FingerRecord record;
    std::string error;
    ASSERT_TRUE(zel::parseRecord(r.data(), r.size(), &record, &error)) << error;
    EXPECT_EQ(record.scanResolutionX, 500);
    EXPECT_EQ(record.imageResolutionX, 340);
    EXPECT_EQ(record.imageResolutionY, 340);
    ASSERT_EQ(record.views.size(), 1u);
    EXPECT_EQ(record.views[0].width, 256);
    EXPECT_EQ(record.views[0].height, 255);
}

// One damaged record: a change to a sound one, and the reader's answer.
struct Damage {
    const char* name;
    size_t offset; // first byte to set, from the record's start
    std::vector<uint8_t> bytes;
    const char* message;
};

TEST(RecordReader, RefusesEveryDamagedFieldWithItsOwnMessage)
{
    // Each case overwrites part of a 72462-byte record. length_high sets byte 9, one of the upper
    // two of the six length bytes, so it is caught only when the whole field is read. block_long
    // turns the block length 0x011AEE into 0x021AEE, 137966 bytes. width turns 0x00F8 into 0x01F8,
    // 504 pixels, which needs more than the 72416 bytes present. image_above_scan writes 0x02F4,
    // 756, against a scan resolution of 500. two_fingers_one_block leaves the size alone, so the
    // first block uses up the record and nothing is left for a second header.
    const Damage cases[] = {
        {"format", 0, {'X'}, "format identifier is not \"FIR\""},
        {"version", 5, {'2'}, "version is not \"010\""},
        {"length_high", 9, {1}, "record length field says"},
        {"acquisition_level", 17, {32}, "image acquisition level 32 is none of"},
        {"no_fingers", 18, {0}, "number of fingers is 0"},
        {"two_fingers_one_block", 18, {2}, "finger view 2: the record ends before its 14-byte finger header"},
        {"scale_units", 19, {3}, "scale units 3 is neither"},
        {"scan_resolution", 20, {0, 0}, "horizontal scan resolution is 0"},
        {"vertical_scan_resolution", 22, {0, 0}, "vertical scan resolution is 0"},
        {"image_resolution", 24, {0, 0}, "horizontal image resolution is 0"},
        {"vertical_image_resolution", 26, {0, 0}, "vertical image resolution is 0"},
        {"image_above_scan", 24, {2, 0xF4}, "image resolution 756 x 500 exceeds the scan resolution"},
        {"depth", 28, {16}, "pixel depth is 16 bits"},
        {"compression_unknown", 29, {6}, "image compression algorithm 6 is unknown"},
        {"compression_wsq", 29, {2}, "image compression wsq is not read"},
        {"reserved_general", 31, {1}, "reserved bytes 30-31"},
        {"block_short", 32, {0, 0, 0, 3}, "finger data block length 3 is shorter"},
        {"block_long", 33, {2}, "runs past the end of the record"},
        {"position", 36, {16}, "finger position 16 is unknown"},
        {"view_count", 37, {0}, "count of views is 0"},
        {"view_number", 38, {2}, "view number 2 is not from 1 to 1"},
        {"quality", 39, {101}, "image quality 101 is neither"},
        {"impression", 40, {4}, "impression type 4 is unknown"},
        {"width", 41, {1}, "uncompressed image data holds 72416 bytes, but 504 x 292"},
        {"zero_height", 43, {0, 0}, "finger view 1: image size 248 x 0 is empty"},
        {"reserved_finger", 45, {7}, "reserved byte 13 of the finger header"},
    };
    // Holds the full messages seen so far; insert reports false for a repeat, so two kinds of
    // damage with one answer fail the test.
    std::set<std::string> messages;
    for (const Damage& d : cases) {
        SCOPED_TRACE(d.name);
        std::vector<uint8_t> r = uncompressedRecord(248, 292, 500);
        // The undamaged record must pass first, so that the refusal below can be put down to the
        // bytes changed.
        ASSERT_EQ(readError(r), "");
        std::copy(d.bytes.begin(), d.bytes.end(), r.begin() + static_cast<std::ptrdiff_t>(d.offset));
        const std::string error = readError(r);
        EXPECT_NE(error.find(d.message), std::string::npos) << error;
        EXPECT_TRUE(messages.insert(error).second) << "the same message as another case: " << error;
    }
}

TEST(RecordReader, RefusesWrongSizesOfTheWholeRecord)
{
    // The length field keeps saying 72462 while the vector's size changes, so one byte less and
    // one byte more both contradict it. With 31 bytes even the general header is incomplete.
    const std::vector<uint8_t> sound = uncompressedRecord(248, 292, 500);
    struct Case {
        const char* name;
        size_t size;
        const char* message;
    } cases[] = {
        {"empty", 0, "holds 0 bytes, less than its 32-byte general header"},
        {"general_header_only_part", 31, "less than its 32-byte general header"},
        {"truncated", sound.size() - 1, "(truncated)"},
        {"extra", sound.size() + 1, "(extra bytes)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> r = sound;
        r.resize(c.size, 0);
        const std::string error = readError(r);
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
}

TEST(RecordReader, RefusesBytesAfterTheLastView)
{
    // A consistent record length, but a finger block shorter than the rest.
    std::vector<uint8_t> r = uncompressedRecord(248, 292, 500);
    r.insert(r.end(), 5, 0);
    const uint64_t length = r.size();
    // Rewrites the six-byte record length, high byte first, with shifts from 40 down to 0, which
    // need the 64-bit type. It becomes 72467 while the block length still says 72430, so the view
    // ends at 72462 and five bytes are left over. Without this step the record would already
    // contradict its own length field.
    for (int i = 0; i < 6; ++i) r[8 + i] = static_cast<uint8_t>(length >> (8 * (5 - i)));
    EXPECT_NE(readError(r).find("5 bytes follow the last finger view"), std::string::npos) << readError(r);
}

TEST(RecordWriter, RefusesFieldsOutOfRange)
{
    struct Case {
        const char* name;
        zel::RecordFields fields;
        uint16_t width, height, dpi;
        RecordCompression compression;
        const char* message;
    };
    zel::RecordFields sound;
    zel::RecordFields position = sound, impression = sound, quality = sound, level = sound;
    position.position = 16;
    impression.impression = 5;
    quality.quality = 200;
    level.acquisitionLevel = 11;
    // The image data is the same 72416 raw pixels in every case. A height of 291 calls for 72168,
    // and under the Png or Jpeg2000 label raw pixels are no valid file, so those cases are refused
    // for their data and not for a field. The dpi values 0 and 600 lie on either side of what the
    // scan resolution allows.
    const Case cases[] = {
        {"empty", sound, 0, 292, 500, RecordCompression::Uncompressed, "the image is empty"},
        {"resolution_above_scan", sound, 248, 292, 600, RecordCompression::Uncompressed, "scan resolution"},
        {"no_resolution", sound, 248, 292, 0, RecordCompression::Uncompressed, "scan resolution"},
        {"position", position, 248, 292, 500, RecordCompression::Uncompressed, "finger position"},
        {"impression", impression, 248, 292, 500, RecordCompression::Uncompressed, "impression type"},
        {"quality", quality, 248, 292, 500, RecordCompression::Uncompressed, "image quality"},
        {"level", level, 248, 292, 500, RecordCompression::Uncompressed, "acquisition level"},
        {"wsq", sound, 248, 292, 500, RecordCompression::Wsq, "not as wsq"},
        {"data_size", sound, 248, 291, 500, RecordCompression::Uncompressed, "uncompressed image data holds"},
        {"png_no_png", sound, 248, 292, 500, RecordCompression::Png, "PNG image data is damaged"},
        {"jp2_no_jp2", sound, 248, 292, 500, RecordCompression::Jpeg2000, "JPEG 2000 image data is damaged"},
    };
    const std::vector<uint8_t> data = pattern(248, 292, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Holds known bytes beforehand, so that clearing, appending or a partly written record
        // would show after the refusal.
        std::vector<uint8_t> out = {1, 2, 3};
        std::string error;
        EXPECT_FALSE(zel::buildRecord(c.fields, c.width, c.height, c.dpi, c.compression, data, &out, &error));
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 3})) << "a refused record left output behind";
    }
}

TEST(Jp2, LosslessRoundTripAtEverySize)
{
    if (!zel::jp2Supported()) GTEST_SKIP() << "no OpenJPEG in this build";
    // Besides the two frame sizes these are thin shapes, down to a single pixel, that leave a
    // wavelet step little or nothing to split, and resolutions from 1 to 1310 dpi.
    struct Size {
        uint32_t width, height, dpi;
    } sizes[] = {{248, 292, 500}, {256, 255, 340}, {1, 1, 500}, {1, 40, 500}, {33, 2, 1310}, {7, 3, 1}};
    for (const Size& s : sizes) {
        SCOPED_TRACE(std::to_string(s.width) + "x" + std::to_string(s.height));
        const std::vector<uint8_t> pixels = pattern(s.width, s.height, s.width);
        std::vector<uint8_t> file, decoded;
        std::string error;
        ASSERT_TRUE(zel::encodeJp2(pixels.data(), s.width, s.height, s.dpi, &file, &error)) << error;
        uint32_t width = 0, height = 0;
        ASSERT_TRUE(zel::decodeJp2(file.data(), file.size(), &decoded, &width, &height, &error)) << error;
        EXPECT_EQ(width, s.width);
        EXPECT_EQ(height, s.height);
        EXPECT_EQ(decoded, pixels);
        double horizontal = 0, vertical = 0;
        ASSERT_TRUE(zel::readJp2Resolution(file.data(), file.size(), &horizontal, &vertical));
        // JP2 stores resolution per metre, so the value is converted on the way and compared
        // within a tolerance, while the pixels must match exactly.
        EXPECT_NEAR(horizontal, s.dpi, 1e-6);
        EXPECT_NEAR(vertical, s.dpi, 1e-6);
        zel::CodedImageHeader header;
        ASSERT_TRUE(zel::readJp2Header(file.data(), file.size(), &header, &error)) << error;
        EXPECT_EQ(header.width, s.width);
        EXPECT_EQ(header.components, 1u);
        EXPECT_EQ(header.bitsPerSample, 8u);
    }
}

TEST(Jp2, RecordRoundTripAndDamagedCodestream)
{
    if (!zel::jp2Supported()) GTEST_SKIP() << "no OpenJPEG in this build";
    const std::vector<uint8_t> pixels = pattern(248, 292, 9);
    std::vector<uint8_t> file, record, decoded;
    std::string error;
    ASSERT_TRUE(zel::encodeJp2(pixels.data(), 248, 292, 500, &file, &error)) << error;
    ASSERT_TRUE(zel::buildRecord(zel::RecordFields(), 248, 292, 500, RecordCompression::Jpeg2000, file, &record,
                                 &error))
        << error;
    zel::FingerRecord parsed;
    ASSERT_TRUE(zel::parseRecord(record.data(), record.size(), &parsed, &error)) << error;
    EXPECT_EQ(parsed.compression, 4);
    ASSERT_TRUE(zel::decodeRecordImage(record.data(), parsed, 0, &decoded, &error)) << error;
    EXPECT_EQ(decoded, pixels);

    // The finger header's size must be the image's own.
    std::vector<uint8_t> wrongSize;
    EXPECT_FALSE(zel::buildRecord(zel::RecordFields(), 248, 291, 500, RecordCompression::Jpeg2000, file, &wrongSize,
                                  &error));
    EXPECT_NE(error.find("the JPEG 2000 image is 248 x 292, but the finger header says 248 x 291"), std::string::npos)
        << error;

    // A damaged codestream passes the header checks but fails decoding.
    std::vector<uint8_t> damaged = record;
    // The XOR covers the 100 bytes that start 200 before the end, and cutting 150 leaves the first
    // 50 of them as the record's new tail. XOR with 0x5A changes a byte whatever its value, which
    // storing a fixed value might not.
    const size_t tail = damaged.size() - 200;
    for (size_t i = tail; i < tail + 100; ++i) damaged[i] ^= 0x5A;
    damaged.resize(damaged.size() - 150);
    const uint64_t length = damaged.size();
    // Both length fields must match the shorter record, or it could be refused for its size before
    // the codestream matters. The block length counts from its own field at byte 32 to the end, so
    // it is the record length less 32.
    for (int i = 0; i < 6; ++i) damaged[8 + i] = static_cast<uint8_t>(length >> (8 * (5 - i)));
    const uint32_t block = static_cast<uint32_t>(length - 32);
    for (int i = 0; i < 4; ++i) damaged[32 + i] = static_cast<uint8_t>(block >> (8 * (3 - i)));
    // Refusal by the reader, refusal by the decoder and a decoded image that differs are all
    // accepted; what fails is getting the original pixels back from damaged data.
    if (zel::parseRecord(damaged.data(), damaged.size(), &parsed, &error)) {
        std::vector<uint8_t> out;
        const bool decodedDamaged = zel::decodeRecordImage(damaged.data(), parsed, 0, &out, &error);
        EXPECT_TRUE(!decodedDamaged || out != pixels) << "a damaged codestream decoded to the original";
    }
}

TEST(Png, DecoderRefusesDamagedFiles)
{
    if (!zel::pngDecodeSupported()) GTEST_SKIP() << "no zlib in this build";
    // A 2 x 2 grey PNG made by hand, its second row filtered by the row above.
    const std::vector<uint8_t> png = {
        0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A,                                     // signature
        0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x02, // IHDR
        0x08, 0x00, 0x00, 0x00, 0x00, 0x57, 0xDD, 0x52, 0xF8,
        0x00, 0x00, 0x00, 0x0E, 0x49, 0x44, 0x41, 0x54, 0x78, 0xDA, 0x63, 0x60, 0x60, 0x64, 0x62, 0x62, // IDAT
        0x06, 0x00, 0x00, 0x17, 0x00, 0x09, 0x22, 0xDA, 0x32, 0xAC,
        0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82, // IEND
    };
    std::vector<uint8_t> pixels;
    uint32_t width = 0, height = 0;
    std::string error;
    ASSERT_TRUE(zel::decodePng(png.data(), png.size(), &pixels, &width, &height, &error)) << error;
    // The second row stores the differences 2 and 3, to which the filter adds the row above: 0 + 2
    // = 2 and 1 + 3 = 4.
    EXPECT_EQ(pixels, (std::vector<uint8_t>{0, 1, 2, 4}));
    // Offsets into png: the signature is bytes 0 to 7, the IHDR chunk 8 to 32 with the colour type
    // at 25, interlacing at 28 and its checksum from 29, and the IDAT checksum starts at 55. The
    // colour and interlaced cases leave the IHDR checksum stale yet expect the format message, so
    // the decoder has to report the format ahead of the checksum.
    struct Case {
        const char* name;
        size_t offset;
        uint8_t value;
        const char* message;
    } cases[] = {
        {"signature", 1, 'Q', "no PNG signature"},
        {"colour", 25, 2, "only 8-bit grey"},
        {"interlaced", 28, 1, "only 8-bit grey"},
        {"checksum", 30, 0, "checksum is wrong"},
        {"idat_checksum", 56, 0, "checksum is wrong"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> damaged = png;
        damaged[c.offset] = c.value;
        EXPECT_FALSE(zel::decodePng(damaged.data(), damaged.size(), &pixels, &width, &height, &error));
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
    // Drops the 12-byte IEND chunk. The image data is still complete, but a file without its end
    // chunk must be refused.
    std::vector<uint8_t> cut(png.begin(), png.end() - 12);
    EXPECT_FALSE(zel::decodePng(cut.data(), cut.size(), &pixels, &width, &height, &error));
}

} // namespace

namespace {

// The CRC-32 that PNG uses, worked bit by bit with the reflected polynomial. The register starts
// as all ones and is inverted at the end; an empty IEND chunk, for example, gives AE 42 60 82, as
// in the handmade file above.
uint32_t crc(const uint8_t* p, size_t n)
{
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    }
    return ~c;
}

// Appends length, type, content and checksum, numbers high byte first. The length counts the
// content alone, while the checksum covers type and content but not the length. type must have at
// least four characters.
void putChunk(std::vector<uint8_t>& out, const char* type, const std::vector<uint8_t>& content)
{
    const uint32_t n = static_cast<uint32_t>(content.size());
    const uint8_t length[4] = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
    out.insert(out.end(), length, length + 4);
    const size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), content.begin(), content.end());
    const uint32_t c = crc(out.data() + start, out.size() - start);
    const uint8_t sum[4] = {uint8_t(c >> 24), uint8_t(c >> 16), uint8_t(c >> 8), uint8_t(c)};
    out.insert(out.end(), sum, sum + 4);
}

// A grey PNG whose header claims width x height, with a few bytes of
// image data: sound checksums, so only the size tells it apart.
std::vector<uint8_t> claimingPng(uint32_t width, uint32_t height)
{
    std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    // After the two sizes come depth 8 and colour type 0, which is grey, then zeros for
    // compression, filter and no interlacing, so the format itself gives no reason to refuse.
    putChunk(png, "IHDR",
             {uint8_t(width >> 24), uint8_t(width >> 16), uint8_t(width >> 8), uint8_t(width), uint8_t(height >> 24),
              uint8_t(height >> 16), uint8_t(height >> 8), uint8_t(height), 8, 0, 0, 0, 0});
    // Ten bytes whatever size is claimed. Deflate expands about 1000 to 1 at best, so they cannot
    // fill 8000 x 8000 pixels, which take 64 million bytes.
    putChunk(png, "IDAT", {0x78, 0xDA, 0x63, 0x60, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01});
    putChunk(png, "IEND", {});
    return png;
}

} // namespace

TEST(Png, ForgedSizesAreRefusedBeforeAnyLargeAllocation)
{
    if (!zel::pngDecodeSupported()) GTEST_SKIP() << "no zlib in this build";
    // The first size is refused for lack of data, the other two for the size itself. 65535 x 65535
    // is 4294836225, which just fits 32 unsigned bits but not a signed int.
    struct Case {
        uint32_t width, height;
        const char* message;
    } cases[] = {
        {8000, 8000, "PNG image data is too short for 8000 x 8000 pixels"},
        {65535, 65535, "PNG image size 65535 x 65535 is out of range"},
        {0, 5, "PNG image size 0 x 5 is out of range"},
    };
    for (const Case& c : cases) {
        const std::vector<uint8_t> png = claimingPng(c.width, c.height);
        std::vector<uint8_t> pixels;
        uint32_t width = 0, height = 0;
        std::string error;
        EXPECT_FALSE(zel::decodePng(png.data(), png.size(), &pixels, &width, &height, &error));
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
}
