// Playback of recorded frames from a folder: binary PGM (P5, 8-bit) and
// uncompressed 8-bit BMP files, in byte order of their names, looping.
#pragma once

#include "simulator/generators/generator.h"

#include <string>
#include <vector>

namespace morva {

// Decodes one image file into 8-bit grey. False with a message for a file
// that is not a supported image; never reads outside `bytes`.
bool decodePgm(const std::vector<uint8_t>& bytes, std::vector<uint8_t>* pixels, int* width, int* height, std::string* message);
bool decodeBmp(const std::vector<uint8_t>& bytes, std::vector<uint8_t>* pixels, int* width, int* height, std::string* message);

// Centres an image of any size on a 248 x 292 frame: cropped where larger,
// padded with level 250 where smaller.
void fitFrame(const std::vector<uint8_t>& pixels, int width, int height, uint8_t* frame);

class PlaybackGenerator : public FrameGenerator {
public:
    static constexpr size_t kMaxFiles = 1000;
    static constexpr size_t kMaxFileBytes = 64u << 20;

    // Loads every usable file of `folder`; messages for skipped files go to
    // *messages. refuseSize: files not 248 x 292 are skipped, else fitted.
    PlaybackGenerator(const std::string& folder, bool refuseSize, std::vector<std::string>* messages);
    void render(uint8_t* frame, const FrameContext& context) override;

    size_t frameCount() const { return _frames.size(); }
    const std::vector<std::string>& names() const { return _names; }

private:
    std::vector<std::vector<uint8_t>> _frames;
    std::vector<std::string> _names;
};

} // namespace morva
