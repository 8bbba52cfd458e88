// Encoded forms of an 8-bit grey image that finger image records carry:
// JPEG 2000 (lossless, in the JP2 file format) through OpenJPEG, and PNG
// decoding through zlib. Each is present only where its library is in the
// build; the *Supported() functions say so.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zel {

// The most pixels that the decoders below give: far above every image of
// this system, and a bound on what a forged header can make them allocate.
constexpr uint64_t kLargestDecodedImage = uint64_t(1) << 26;

// The size and sample form that an image's own header gives.
struct CodedImageHeader {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t components = 0;
    uint32_t bitsPerSample = 0;
};

// Reads the IHDR chunk of a PNG file (no decoding). False with *error when
// the data is no PNG file.
bool readPngHeader(const uint8_t* data, size_t size, CodedImageHeader* header, std::string* error);
// Reads the image header box of a JP2 file (no decoding).
bool readJp2Header(const uint8_t* data, size_t size, CodedImageHeader* header, std::string* error);
// The capture resolution of a JP2 file in pixels per inch (its resc box),
// 0 for none; false for a malformed box.
bool readJp2Resolution(const uint8_t* data, size_t size, double* horizontal, double* vertical);

bool pngDecodeSupported();
// Decodes an 8-bit grey, non-interlaced PNG file into width x height bytes.
bool decodePng(const uint8_t* data, size_t size, std::vector<uint8_t>* pixels, uint32_t* width, uint32_t* height,
               std::string* error);

bool jp2Supported();
// Encodes width x height grey bytes as a lossless (reversible 5/3 wavelet)
// JP2 file whose header carries `dpi` as its capture resolution.
bool encodeJp2(const uint8_t* pixels, uint32_t width, uint32_t height, uint32_t dpi, std::vector<uint8_t>* out,
               std::string* error);
// Decodes a one-component 8-bit JP2 file.
bool decodeJp2(const uint8_t* data, size_t size, std::vector<uint8_t>* pixels, uint32_t* width, uint32_t* height,
               std::string* error);

} // namespace zel
