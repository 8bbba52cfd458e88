// Lossless JPEG 2000 (JP2 files) through OpenJPEG, where the build has it.
#include "export/image_codec.h"

#if defined(ZEL_HAVE_OPENJPEG)
#  include <openjpeg.h>
#endif

#include <algorithm>
#include <cstring>

namespace zel {

#if defined(ZEL_HAVE_OPENJPEG)

namespace {

// OpenJPEG streams over a byte vector (writing) or a byte range (reading).
struct MemoryStream {
    // Set for writing and null for reading. skipStream and seekStream test it to tell the two
    // directions apart.
    std::vector<uint8_t>* out = nullptr;
    const uint8_t* in = nullptr;
    size_t size = 0;
    // Position of the next byte, shared by all four callbacks.
    size_t at = 0;
};

// Gives what is left when less than count remains, and -1 at the end, which is OpenJPEG's sign for
// end of stream. With 10 bytes left, a request for 64 returns 10 and the next one -1.
OPJ_SIZE_T readStream(void* buffer, OPJ_SIZE_T count, void* user)
{
    MemoryStream* s = static_cast<MemoryStream*>(user);
    if (s->at >= s->size) return static_cast<OPJ_SIZE_T>(-1);
    const size_t n = count < s->size - s->at ? count : s->size - s->at;
    std::memcpy(buffer, s->in + s->at, n);
    s->at += n;
    return n;
}

OPJ_SIZE_T writeStream(void* buffer, OPJ_SIZE_T count, void* user)
{
    MemoryStream* s = static_cast<MemoryStream*>(user);
    // Grows the vector only when the write passes its end. After a seek back, bytes are
    // overwritten in place: 4 bytes written at 40 of 100 leave the size at 100.
    if (s->out->size() < s->at + count) s->out->resize(s->at + count);
    std::memcpy(s->out->data() + s->at, buffer, count);
    s->at += count;
    return count;
}

OPJ_OFF_T skipStream(OPJ_OFF_T count, void* user)
{
    MemoryStream* s = static_cast<MemoryStream*>(user);
    // A move back past the start is refused, which is what allows the unsigned additions below to
    // take a negative count: they wrap round to the smaller position.
    if (count < 0 && static_cast<size_t>(-count) > s->at) return -1;
    if (s->out) {
        s->at += static_cast<size_t>(count);
        if (s->out->size() < s->at) s->out->resize(s->at);
        return count;
    }
    const size_t left = s->size - (s->at < s->size ? s->at : s->size);
    // A forward skip while reading stops at the end of the data and reports the shorter distance;
    // a negative count passes through unchanged.
    const size_t n = count > 0 && static_cast<size_t>(count) > left ? left : static_cast<size_t>(count);
    s->at += n;
    return static_cast<OPJ_OFF_T>(n);
}

OPJ_BOOL seekStream(OPJ_OFF_T position, void* user)
{
    MemoryStream* s = static_cast<MemoryStream*>(user);
    // When reading, the position just past the last byte is still valid. When writing, any
    // position is, because writeStream fills the gap by resizing.
    if (position < 0 || (!s->out && static_cast<size_t>(position) > s->size)) return OPJ_FALSE;
    s->at = static_cast<size_t>(position);
    return OPJ_TRUE;
}

opj_stream_t* makeStream(MemoryStream* memory, bool input)
{
    opj_stream_t* stream = opj_stream_create(64 * 1024, input ? OPJ_TRUE : OPJ_FALSE);
    if (!stream) return nullptr;
    // The null is the function that would free the user data. The caller keeps ownership, and
    // destroying the stream leaves memory alone; this matters because in both callers the
    // MemoryStream is destroyed before the Session that holds the stream.
    opj_stream_set_user_data(stream, memory, nullptr);
    if (input) {
        // OpenJPEG cannot find out the size through the callbacks; it uses this value to work out
        // how many bytes remain.
        opj_stream_set_user_data_length(stream, memory->size);
        opj_stream_set_read_function(stream, readStream);
    } else {
        opj_stream_set_write_function(stream, writeStream);
    }
    opj_stream_set_skip_function(stream, skipStream);
    opj_stream_set_seek_function(stream, seekStream);
    return stream;
}

void keepMessage(const char* message, void* user)
{
    std::string* text = static_cast<std::string*>(user);
    // Keeps the first error only, since later ones tend to be consequences of it. Trailing line
    // ends are cut because Session::fail puts the text into a longer message.
    if (text->empty()) {
        *text = message;
        while (!text->empty() && (text->back() == '\n' || text->back() == ' ')) text->pop_back();
    }
}

void ignoreMessage(const char*, void*) {}

// Owns the codec, stream and image of one call.
struct Session {
    // The pointers stay null until their create call succeeds, so the destructor can run after a
    // return at any stage.
    opj_codec_t* codec = nullptr;
    opj_stream_t* stream = nullptr;
    opj_image_t* image = nullptr;
    std::string message;
    ~Session()
    {
        if (image) opj_image_destroy(image);
        if (stream) opj_stream_destroy(stream);
        if (codec) opj_destroy_codec(codec);
    }
    // Needs codec to be set. OpenJPEG keeps the address of message, so the Session must not be
    // copied or moved while the codec lives.
    void listen()
    {
        opj_set_error_handler(codec, keepMessage, &message);
        opj_set_warning_handler(codec, ignoreMessage, nullptr);
        opj_set_info_handler(codec, ignoreMessage, nullptr);
    }
    // Appends the library's own error, if one was kept, after a colon. Unlike the helper of the
    // same name for PNG, it needs a non-null error.
    bool fail(std::string* error, const char* what) const
    {
        *error = std::string(what) + (message.empty() ? "" : ": " + message);
        return false;
    }
};

// High byte first, as JP2 boxes require. Bits above the lowest 16 are dropped.
void put16(uint8_t* p, uint32_t value)
{
    p[0] = static_cast<uint8_t>(value >> 8);
    p[1] = static_cast<uint8_t>(value);
}

void put32(uint8_t* p, uint32_t value)
{
    put16(p, value >> 16);
    put16(p + 2, value & 0xFFFF);
}

uint32_t get32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// Appends a resolution box with the capture resolution to the JP2 header
// box (OpenJPEG writes none). dpi pixels per inch is dpi x 50 / 127
// pixels per metre times 10^2, exact in the box's fraction form.
bool addResolution(std::vector<uint8_t>* file, uint32_t dpi)
{
    // Walks the top-level boxes, stepping by their lengths, until it meets the header box.
    size_t at = 0;
    while (file->size() - at >= 8) {
        const uint32_t length = get32(file->data() + at);
        // Lengths 0 (to the end of the file) and 1 (64-bit length follows) are refused along with
        // damaged ones. This also ensures that each step moves forward.
        if (length < 8 || length > file->size() - at) return false;
        if (std::memcmp(file->data() + at + 4, "jp2h", 4) == 0) {
            // 26 bytes: an 8-byte "res " header around an 18-byte "resc" box, which is 8 bytes of
            // header and 10 of content.
            uint8_t box[26];
            put32(box, 26);
            std::memcpy(box + 4, "res ", 4);
            put32(box + 8, 18);
            std::memcpy(box + 12, "resc", 4);
            // For 500 dpi the fraction is 25000 / 127, and with the exponent 2 written below it
            // gives about 19685 pixels per metre. readJp2Resolution turns that back into 500.
            const uint32_t numerator = dpi * 50, denominator = 127;
            put16(box + 16, numerator); // vertical
            put16(box + 18, denominator);
            put16(box + 20, numerator); // horizontal
            put16(box + 22, denominator);
            box[24] = 2;
            box[25] = 2;
            // The new box goes at the end of the header box's content, and everything behind it
            // moves by 26 bytes.
            file->insert(file->begin() + static_cast<std::ptrdiff_t>(at + length), box, box + sizeof(box));
            // The enclosing length must grow as well, or readers would take the new box for a
            // top-level one. data() is fetched again because the insertion may have moved the
            // buffer.
            put32(file->data() + at, length + static_cast<uint32_t>(sizeof(box)));
            return true;
        }
        at += length;
    }
    return false;
}

} // namespace

bool jp2Supported() { return true; }

bool encodeJp2(const uint8_t* pixels, uint32_t width, uint32_t height, uint32_t dpi, std::vector<uint8_t>* out,
               std::string* error)
{
    if (width == 0 || height == 0 || width > 65535 || height > 65535) {
        *error = "JPEG 2000: image size out of range";
        return false;
    }
    if (dpi == 0 || dpi * 50 > 65535) {
        *error = "JPEG 2000: resolution must be from 1 to 1310 dpi";
        return false;
    }
    opj_cparameters_t parameters;
    opj_set_default_encoder_parameters(&parameters);
    parameters.tcp_numlayers = 1;
    parameters.tcp_rates[0] = 0; // no rate limit: lossless
    parameters.cp_disto_alloc = 1;
    parameters.irreversible = 0; // the reversible 5/3 wavelet
    // Each further resolution level halves the image; the smallest must keep a pixel.
    int levels = 1;
    while (levels < 6 && (std::min(width, height) >> levels) > 0) ++levels;
    // The count includes the full-size image. A shorter side of 5 gives 3 levels (5, 2, 1), a side
    // of 1 gives 1, and from 32 on the limit of 6 applies.
    parameters.numresolution = levels;

    Session session;
    opj_image_cmptparm_t component;
    std::memset(&component, 0, sizeof(component));
    component.dx = component.dy = 1;
    component.w = width;
    component.h = height;
    component.prec = 8;
    component.sgnd = 0;
    session.image = opj_image_create(1, &component, OPJ_CLRSPC_GRAY);
    if (!session.image) return session.fail(error, "JPEG 2000: no memory for the image");
    // opj_image_create sizes the component but not the image's own area, which has to be set to
    // match it.
    session.image->x0 = session.image->y0 = 0;
    session.image->x1 = width;
    session.image->y1 = height;
    OPJ_INT32* samples = session.image->comps[0].data;
    // OpenJPEG holds each sample as a 32-bit integer, so the bytes are widened one by one.
    for (size_t i = 0; i < size_t(width) * height; ++i) samples[i] = pixels[i];

    session.codec = opj_create_compress(OPJ_CODEC_JP2);
    if (!session.codec) return session.fail(error, "JPEG 2000: no encoder");
    // Comes before the setup so that the reason for a refusal reaches the error text.
    session.listen();
    if (!opj_setup_encoder(session.codec, &parameters, session.image)) {
        return session.fail(error, "JPEG 2000: the encoder refused its settings");
    }
    // Encoding goes into a local vector, so *out is unchanged whenever the call fails.
    std::vector<uint8_t> file;
    MemoryStream memory;
    memory.out = &file;
    session.stream = makeStream(&memory, false);
    if (!session.stream) return session.fail(error, "JPEG 2000: no stream");
    // The three calls must run in this order, and the file is complete only after the last.
    if (!opj_start_compress(session.codec, session.image, session.stream) ||
        !opj_encode(session.codec, session.stream) || !opj_end_compress(session.codec, session.stream)) {
        return session.fail(error, "JPEG 2000: encoding failed");
    }
    // Must wait until compression has ended: the encoder works with positions in the stream, and
    // an earlier insertion would shift them.
    if (!addResolution(&file, dpi)) {
        *error = "JPEG 2000: the encoder wrote no JP2 header box";
        return false;
    }
    *out = std::move(file);
    return true;
}

bool decodeJp2(const uint8_t* data, size_t size, std::vector<uint8_t>* pixels, uint32_t* width, uint32_t* height,
               std::string* error)
{
    Session session;
    session.codec = opj_create_decompress(OPJ_CODEC_JP2);
    if (!session.codec) return session.fail(error, "JPEG 2000: no decoder");
    session.listen();
    opj_dparameters_t parameters;
    opj_set_default_decoder_parameters(&parameters);
    if (!opj_setup_decoder(session.codec, &parameters)) return session.fail(error, "JPEG 2000: no decoder");
    // A codestream that ends early is an error, not a partly decoded image.
    opj_decoder_set_strict_mode(session.codec, OPJ_TRUE);
    MemoryStream memory;
    memory.in = data;
    memory.size = size;
    session.stream = makeStream(&memory, true);
    if (!session.stream) return session.fail(error, "JPEG 2000: no stream");
    if (!opj_read_header(session.stream, session.codec, &session.image)) {
        return session.fail(error, "JPEG 2000: the header is damaged");
    }
    // If an end lies before its start, the subtraction wraps, but the comparisons below then
    // refuse the image whatever the area came to. Checking here, before opj_decode, limits what
    // decoding can allocate.
    const uint64_t area = uint64_t(session.image->x1 - session.image->x0) * (session.image->y1 - session.image->y0);
    if (session.image->x1 <= session.image->x0 || session.image->y1 <= session.image->y0 ||
        area > kLargestDecodedImage) {
        *error = "JPEG 2000: image size out of range";
        return false;
    }
    if (!opj_decode(session.codec, session.stream, session.image) ||
        !opj_end_decompress(session.codec, session.stream)) {
        return session.fail(error, "JPEG 2000: the image data is damaged");
    }
    const opj_image_t* image = session.image;
    if (image->numcomps != 1) {
        *error = "JPEG 2000: the image has " + std::to_string(image->numcomps) + " components, not one grey one";
        return false;
    }
    const opj_image_comp_t& c = image->comps[0];
    // With a step of 1 and an origin of 0, the component's own width and height describe a full
    // grid, so the samples can be copied in sequence.
    if (c.prec != 8 || c.sgnd || c.dx != 1 || c.dy != 1 || !c.data || c.x0 != 0 || c.y0 != 0) {
        *error = "JPEG 2000: the image is not unsigned 8-bit grey at full size";
        return false;
    }
    // First change to the caller's output; every failure above leaves pixels, width and height as
    // they were.
    pixels->resize(size_t(c.w) * c.h);
    for (size_t i = 0; i < pixels->size(); ++i) {
        // Clamped because a plain conversion would wrap: 256 would turn from white into black.
        const OPJ_INT32 v = c.data[i];
        (*pixels)[i] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
    }
    *width = c.w;
    *height = c.h;
    return true;
}

#else

bool jp2Supported() { return false; }

// Callers can test jp2Supported() first. Without OpenJPEG both functions leave their outputs
// untouched and only set *error, which must not be null.
bool encodeJp2(const uint8_t*, uint32_t, uint32_t, uint32_t, std::vector<uint8_t>*, std::string* error)
{
    *error = "JPEG 2000 is not supported in this build";
    return false;
}

bool decodeJp2(const uint8_t*, size_t, std::vector<uint8_t>*, uint32_t*, uint32_t*, std::string* error)
{
    *error = "JPEG 2000 is not supported in this build";
    return false;
}

#endif

} // namespace zel
