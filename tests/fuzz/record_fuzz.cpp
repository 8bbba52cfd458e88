// Any file as a finger image record: the reader refuses it with a message,
// or every view lies within the record and decodes to its own size or is
// refused with a message; a record of one view that the writer could have
// made is written again byte for byte. The same bytes go to the PNG
// decoder and the JP2 header readers on their own.
#include "export/image_codec.h"
#include "export/record.h"
#include "tests/fuzz/fuzz_input.h"

#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Filled by the reader only when it accepts the input, so the checks on its fields stay inside
    // the else branch below.
    zel::FingerRecord record;
    std::string error;
    if (!zel::parseRecord(data, size, &record, &error)) {
        zelfuzz::check(!error.empty(), "a refused record has a message");
    } else {
        zelfuzz::check(record.recordLength == size, "the record length is the input's");
        zelfuzz::check(record.views.size() == record.fingerCount, "one view per finger");
        // Running end of the bytes accounted for so far. It starts behind the record header, and
        // each view must begin exactly one finger header after it, which rules out gaps and
        // overlaps between views.
        size_t end = zel::kRecordHeaderSize;
        for (size_t i = 0; i < record.views.size(); ++i) {
            const zel::FingerView& v = record.views[i];
            zelfuzz::check(v.dataOffset == end + zel::kFingerHeaderSize, "views follow each other");
            // Checked before any of the view's bytes are read, because the comparison and the copy
            // further down index straight into the input.
            zelfuzz::check(v.dataOffset + v.dataSize <= size, "a view lies within the record");
            end = v.dataOffset + v.dataSize;
            std::vector<uint8_t> pixels;
            // Emptied for each view, so that a message left by an earlier view cannot stand in for
            // a missing one here.
            error.clear();
            if (zel::decodeRecordImage(data, record, i, &pixels, &error)) {
                // The width is widened to size_t first, so the product is not computed in a
                // narrower type.
                zelfuzz::check(pixels.size() == size_t(v.width) * v.height, "decoded to the view's size");
                if (record.compression == 0) {
                    zelfuzz::check(std::memcmp(pixels.data(), data + v.dataOffset, pixels.size()) == 0,
                                   "uncompressed pixels are the data");
                }
            } else {
                zelfuzz::check(!error.empty(), "a refused image has a message");
            }
        }
        // Together with the check on each start, this leaves no bytes behind the last view.
        zelfuzz::check(end == size, "the views fill the record");
        // Taken before the number of views is tested, so it relies on the reader accepting no
        // record without views.
        const zel::FingerView& first = record.views[0];
        // The writer takes one scan resolution and one image resolution for both axes, and builds
        // a single view. Only a record with equal X and Y values and one view can therefore come
        // back unchanged.
        if (record.views.size() == 1 && record.scaleUnits == zel::kScalePixelsPerInch &&
            record.scanResolutionX == record.scanResolutionY && record.imageResolutionX == record.imageResolutionY &&
            first.viewCount == 1) {
            zel::RecordFields fields;
            fields.captureDeviceId = record.captureDeviceId;
            fields.acquisitionLevel = record.acquisitionLevel;
            fields.scanResolution = record.scanResolutionX;
            fields.position = first.position;
            fields.impression = first.impression;
            fields.quality = first.quality;
            // With a single view its data runs to the end of the input, as the check on the end
            // has shown. The bytes are handed over still coded, not as decoded pixels.
            const std::vector<uint8_t> image(data + first.dataOffset, data + size);
            std::vector<uint8_t> again;
            const bool built = zel::buildRecord(fields, first.width, first.height, record.imageResolutionX,
                                                static_cast<zel::RecordCompression>(record.compression), image,
                                                &again, &error);
            zelfuzz::check(built, "a record that was read can be written");
            zelfuzz::check(again.size() == size && std::memcmp(again.data(), data, size) == 0,
                           "written again byte for byte");
        }
    }

    // Runs whether or not the input was accepted as a record, so the decoders also meet bytes that
    // the record reader refuses.
    std::vector<uint8_t> pixels;
    uint32_t width = 0, height = 0;
    if (zel::decodePng(data, size, &pixels, &width, &height, &error)) {
        zelfuzz::check(pixels.size() == size_t(width) * height, "a PNG image decodes to its size");
    }
    zel::CodedImageHeader header;
    // The results of the two JP2 readers are not looked at: the calls only have to return on any
    // input.
    zel::readJp2Header(data, size, &header, &error);
    double horizontal = 0, vertical = 0;
    zel::readJp2Resolution(data, size, &horizontal, &vertical);
    return 0;
}
