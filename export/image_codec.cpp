// Headers of PNG and JP2 files, and PNG decoding over zlib.
#include "export/image_codec.h"

#include <cstring>

#if defined(ZEL_HAVE_ZLIB)
#  include <zlib.h>
#endif

namespace zel {

namespace {

// The last four bytes of both signatures mix a carriage return, line feeds and bytes outside plain
// text, so a file damaged by a text-mode transfer fails the comparison. The JP2 one is itself a
// box: length 12, type "jP  ", then four bytes of content.
constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
constexpr uint8_t kJp2Signature[12] = {0, 0, 0, 12, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A};

// Both formats store numbers with the high byte first. Reading byte by byte works at any alignment
// and on any host byte order.
uint32_t get16(const uint8_t* p) { return uint32_t(p[0]) << 8 | p[1]; }
uint32_t get32(const uint8_t* p) { return get16(p) << 16 | get16(p + 2); }

// error may be null here; the answer is false either way, so callers can return the call directly.
bool fail(std::string* error, const std::string& text)
{
    if (error) *error = text;
    return false;
}

// A palette image counts as 3 because its pixels stand for colours, although each is stored as one
// index. An unknown type gives 0, which decodePng turns away because it accepts exactly 1.
uint32_t pngComponents(uint8_t colourType)
{
    switch (colourType) {
    case 0: return 1; // grey
    case 4: return 2; // grey and alpha
    case 2: case 3: return 3; // colour, palette of colours
    case 6: return 4;
    default: return 0;
    }
}

// One box of a JP2 file: its type and content.
struct Box {
    uint32_t type = 0;
    const uint8_t* content = nullptr;
    size_t size = 0;
};

// Packs four letters as get32 reads them from a file, so types compare as integers: "jp2h" becomes
// 0x6A703268. The fifth character of the parameter is the terminating zero.
uint32_t boxType(const char (&name)[5]) { return get32(reinterpret_cast<const uint8_t*>(name)); }

// Reads the box at data[*at, size) and moves *at past it; false for a box
// that does not fit.
bool nextBox(const uint8_t* data, size_t size, size_t* at, Box* box)
{
    // *at must not exceed size, or this unsigned subtraction would wrap. The checks below keep
    // that true for the next call.
    if (size - *at < 8) return false;
    const uint8_t* p = data + *at;
    uint64_t length = get32(p);
    size_t header = 8;
    // A length field of 1 means that the real length follows the type as 64 bits, which makes the
    // header 16 bytes long.
    if (length == 1) {
        if (size - *at < 16) return false;
        length = uint64_t(get32(p + 8)) << 32 | get32(p + 12);
        header = 16;
    } else if (length == 0) {
        length = size - *at; // to the end of the file
    }
    // The length counts the header too. Refusing anything shorter keeps the content size from
    // wrapping and makes every step move forward, so the loop in findBox ends.
    if (length < header || length > size - *at) return false;
    box->type = get32(p + 4);
    box->content = p + header;
    box->size = static_cast<size_t>(length) - header;
    *at += static_cast<size_t>(length);
    return true;
}

// The content of the first box of `type` in data[0, size), or false.
bool findBox(const uint8_t* data, size_t size, uint32_t type, Box* found)
{
    // Looks at one level only; for a nested box the caller passes the content of its parent. A
    // malformed box ahead of the wanted one ends the search with false, while boxes after it are
    // not examined.
    size_t at = 0;
    Box box;
    while (at < size) {
        if (!nextBox(data, size, &at, &box)) return false;
        if (box.type == type) {
            *found = box;
            return true;
        }
    }
    return false;
}

} // namespace

bool readPngHeader(const uint8_t* data, size_t size, CodedImageHeader* header, std::string* error)
{
    // 33 bytes are the signature plus a whole IHDR chunk: 4 length, 4 type, 13 content and 4
    // checksum. The reads below therefore stay inside the data. The checksum itself is only
    // compared in decodePng.
    if (size < 8 + 25 || std::memcmp(data, kPngSignature, 8) != 0) return fail(error, "no PNG signature");
    const uint8_t* ihdr = data + 8;
    if (get32(ihdr) != 13 || std::memcmp(ihdr + 4, "IHDR", 4) != 0) return fail(error, "no IHDR chunk first");
    header->width = get32(ihdr + 8);
    header->height = get32(ihdr + 12);
    header->bitsPerSample = ihdr[16];
    header->components = pngComponents(ihdr[17]);
    return true;
}

bool readJp2Header(const uint8_t* data, size_t size, CodedImageHeader* header, std::string* error)
{
    if (size < sizeof(kJp2Signature) || std::memcmp(data, kJp2Signature, sizeof(kJp2Signature)) != 0) {
        return fail(error, "no JP2 signature box");
    }
    Box jp2h, ihdr;
    if (!findBox(data, size, boxType("jp2h"), &jp2h)) return fail(error, "no JP2 header box");
    if (!findBox(jp2h.content, jp2h.size, boxType("ihdr"), &ihdr) || ihdr.size != 14) {
        return fail(error, "no image header box");
    }
    // The box stores the height before the width. The size test above covers every offset read
    // here.
    header->height = get32(ihdr.content);
    header->width = get32(ihdr.content + 4);
    header->components = get16(ihdr.content + 8);
    const uint8_t depth = ihdr.content[10];
    // The low seven bits hold the depth less one, so a stored 7 means 8 bits.
    header->bitsPerSample = depth == 255 ? 0 : (depth & 0x7F) + 1u; // 255: differs per component
    if (depth & 0x80) header->bitsPerSample = 0;                      // signed samples are no grey levels
    Box codestream;
    if (!findBox(data, size, boxType("jp2c"), &codestream)) return fail(error, "no codestream box");
    return true;
}

bool readJp2Resolution(const uint8_t* data, size_t size, double* horizontal, double* vertical)
{
    *horizontal = *vertical = 0;
    Box jp2h, res, resc;
    if (!findBox(data, size, boxType("jp2h"), &jp2h)) return false;
    // A file without a resolution is not an error: true is returned with both values left at 0.
    if (!findBox(jp2h.content, jp2h.size, boxType("res "), &res)) return true;
    if (!findBox(res.content, res.size, boxType("resc"), &resc)) return true;
    if (resc.size != 10) return false;
    const uint8_t* p = resc.content;
    // Example: 25000 / 127 with exponent 2 is about 19685 pixels per metre, and times 0.0254 that
    // gives 500 per inch. The exponent is signed, hence one loop for each direction.
    auto perInch = [](uint32_t numerator, uint32_t denominator, int8_t exponent) {
        double perMetre = double(numerator) / denominator;
        for (int i = 0; i < exponent; ++i) perMetre *= 10;
        for (int i = 0; i > exponent; --i) perMetre /= 10;
        return perMetre * 0.0254;
    };
    if (get16(p + 2) == 0 || get16(p + 6) == 0) return false;
    *vertical = perInch(get16(p), get16(p + 2), static_cast<int8_t>(p[8]));
    *horizontal = perInch(get16(p + 4), get16(p + 6), static_cast<int8_t>(p[9]));
    return true;
}

#if defined(ZEL_HAVE_ZLIB)

bool pngDecodeSupported() { return true; }

bool decodePng(const uint8_t* data, size_t size, std::vector<uint8_t>* pixels, uint32_t* width, uint32_t* height,
               std::string* error)
{
    CodedImageHeader header;
    if (!readPngHeader(data, size, &header, error)) return false;
    const uint8_t* ihdr = data + 8 + 8;
    // ihdr points at the chunk's content here, so 10, 11 and 12 are the compression, filter and
    // interlace methods. One byte per pixel is what lets the row filters below use x - 1 as the
    // left neighbour.
    if (header.components != 1 || header.bitsPerSample != 8 || ihdr[10] != 0 || ihdr[11] != 0 || ihdr[12] != 0) {
        return fail(error, "only 8-bit grey, non-interlaced PNG images are decoded");
    }
    if (header.width == 0 || header.height == 0 ||
        uint64_t(header.width) * header.height > kLargestDecodedImage) {
        return fail(error, "PNG image size " + std::to_string(header.width) + " x " + std::to_string(header.height) +
                               " is out of range");
    }
    // The chunks, each with its CRC checked; the image data joined.
    std::vector<uint8_t> compressed;
    // Starts again at IHDR so that its checksum is verified too. Only IEND ends the loop; a file
    // without it runs into the length test.
    size_t at = 8;
    bool ended = false;
    while (!ended) {
        if (size - at < 12) return fail(error, "PNG data ends inside a chunk");
        const uint32_t length = get32(data + at);
        if (length > size - at - 12) return fail(error, "PNG chunk runs past the end");
        const uint8_t* type = data + at + 4;
        // The checksum covers the type and the content but not the length field.
        const uint32_t crc = static_cast<uint32_t>(crc32(0, type, length + 4));
        if (crc != get32(type + 4 + length)) return fail(error, "PNG chunk checksum is wrong");
        // The IDAT chunks are pieces of one zlib stream, cut anywhere, so they can only be
        // inflated once joined.
        if (std::memcmp(type, "IDAT", 4) == 0) compressed.insert(compressed.end(), type + 4, type + 4 + length);
        ended = std::memcmp(type, "IEND", 4) == 0;
        at += 12 + length;
    }
    if (at != size) return fail(error, "bytes follow the PNG image's end");
    const size_t stride = header.width + 1;
    // Deflate packs at most 1032 bytes into one: less data cannot hold the rows.
    constexpr uint64_t kLargestDeflateRatio = 1032;
    // Runs before the rows are allocated. A 256 x 255 image needs 257 x 255 = 65,535 bytes, so
    // fewer than 64 compressed bytes are refused.
    if (uint64_t(stride) * header.height > compressed.size() * kLargestDeflateRatio + 64) {
        return fail(error, "PNG image data is too short for " + std::to_string(header.width) + " x " +
                               std::to_string(header.height) + " pixels");
    }
    std::vector<uint8_t> filtered(stride * header.height);
    // One byte more than the rows need shows data that does not end there.
    filtered.push_back(0);
    uLongf produced = static_cast<uLongf>(filtered.size());
    if (uncompress(filtered.data(), &produced, compressed.data(), static_cast<uLong>(compressed.size())) != Z_OK ||
        produced != stride * header.height) {
        return fail(error, "PNG image data does not inflate to its rows");
    }
    const uint32_t w = header.width;
    pixels->assign(size_t(w) * header.height, 0);
    for (uint32_t y = 0; y < header.height; ++y) {
        const uint8_t filter = filtered[y * stride];
        const uint8_t* in = &filtered[y * stride + 1];
        uint8_t* out = pixels->data() + size_t(y) * w;
        const uint8_t* up = y > 0 ? out - w : nullptr;
        for (uint32_t x = 0; x < w; ++x) {
            // Left, above and above-left come from pixels already restored, not from the filtered
            // input, so rows must be done top down and left to right. Neighbours outside the image
            // count as 0.
            const int a = x > 0 ? out[x - 1] : 0;
            const int b = up ? up[x] : 0;
            const int c = up && x > 0 ? up[x - 1] : 0;
            int predicted = 0;
            switch (filter) {
            case 0: predicted = 0; break;
            case 1: predicted = a; break;
            case 2: predicted = b; break;
            case 3: predicted = (a + b) / 2; break;
            case 4: {
                // Takes the neighbour closest to a + b - c, with ties going to a, then b. For a =
                // 10, b = 20, c = 12 the estimate is 18, the distances are 8, 2 and 6, and b is
                // chosen.
                const int p = a + b - c;
                const int pa = p > a ? p - a : a - p;
                const int pb = p > b ? p - b : b - p;
                const int pc = p > c ? p - c : c - p;
                predicted = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
                break;
            }
            default: return fail(error, "PNG row " + std::to_string(y) + " has unknown filter " + std::to_string(filter));
            }
            // The sum is taken modulo 256, as the filter requires: 200 + 150 = 350 is stored as
            // 94.
            out[x] = static_cast<uint8_t>(in[x] + predicted);
        }
    }
    *width = w;
    *height = header.height;
    return true;
}

#else

bool pngDecodeSupported() { return false; }

// Only decoding depends on zlib; the header readers above work in either build.
bool decodePng(const uint8_t*, size_t, std::vector<uint8_t>*, uint32_t*, uint32_t*, std::string* error)
{
    return fail(error, "PNG decoding is not supported in this build");
}

#endif

} // namespace zel
