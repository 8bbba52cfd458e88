// zelcap's finger image records (.fir) and lossless JPEG 2000 files (.jp2):
// the capture options that shape a record, the encoders that image_file
// calls, and the inspect command that checks a record or JP2 file.
#pragma once

#include "tools/image_file.h"
#include "tools/zelcap.h"

#include <cstdint>
#include <string>
#include <vector>

namespace zelcap {

// How zelcap writes a record; set by the options of recordOptions().
struct RecordSettings {
    uint8_t compression = 5; // png
    uint8_t position = 0;    // unknown finger
    uint8_t impression = 0;  // live-scan plain
    bool given = false;      // an option above was given
};
extern RecordSettings recordSettings;

// True when this build writes JPEG 2000 (.jp2 files, jpeg2000 records).
bool jp2Supported();
// True when the build can write `format` as the settings ask; else false
// with the reason in *why.
bool formatSupported(ImageFormat format, std::string* why);
// A lossless JP2 file of a grey image, its resolution in the file.
bool encodeJp2File(const uint8_t* pixels, int width, int height, int dpi, std::vector<uint8_t>* out,
                   std::string* error);
// A finger image record of a grey image taken by the 500 dpi sensor,
// shaped by recordSettings.
bool encodeRecordFile(const uint8_t* pixels, int width, int height, int dpi, std::vector<uint8_t>* out,
                      std::string* error);

// The options and command below are in record_command.cpp.
// --record-compression, --finger, --impression.
std::vector<Option> recordOptions();
// 0 when the build can write the output `option`'s format; else says why
// and answers kExitUnsupported.
int checkOutputFormat(const std::string& option, ImageFormat format);
// The record options shape .fir outputs only: given without one, a usage
// error.
int checkRecordOptions(bool recordWanted);
// zelcap inspect FILE...: every field of a record (or the header of a JP2
// file), checked; exit kExitDamaged at the first damaged file.
int inspect(const std::vector<std::string>& args);

} // namespace zelcap
