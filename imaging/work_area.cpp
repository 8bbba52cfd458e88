#include "imaging/work_area.h"

#include <cstdlib>

namespace zel {

namespace {
// Made empty when the library is loaded, filled by every device
// initialisation, freed by its destructor when the library is unloaded.
WorkArea gLibraryWorkArea;
} // namespace

WorkArea::WorkArea() : arena{nullptr, nullptr, 0, 0}, interpolation(builtinInterpolation)
{
}

WorkArea::~WorkArea()
{
    release();
}

bool WorkArea::init(uint32_t arenaBytes)
{
    release();
    auto* block = static_cast<uint8_t*>(std::calloc(arenaBytes, 1));
    if (block != nullptr) arena = Arena{block, block, arenaBytes, arenaBytes};
    initInterpolation(interpolation, 1024);
    return block != nullptr;
}

void WorkArea::release()
{
    std::free(arena.base);
    arena = Arena{nullptr, nullptr, 0, 0};
}

WorkArea& libraryWorkArea()
{
    return gLibraryWorkArea;
}

} // namespace zel
