#include "imaging/work_area.h"

#include <cstring>
#include <new>

namespace zel {

namespace {
// The arena starts on a cache line, and with it the warp's ring (its first block).
constexpr size_t kArenaAlignment = 64;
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
    auto* block = new (std::align_val_t(kArenaAlignment), std::nothrow) uint8_t[arenaBytes];
    if (block != nullptr) {
        std::memset(block, 0, arenaBytes);
        arena = Arena{block, block, arenaBytes, arenaBytes};
    }
    initInterpolation(interpolation, 1024);
    return block != nullptr;
}

void WorkArea::release()
{
    if (arena.base != nullptr) ::operator delete[](arena.base, std::align_val_t(kArenaAlignment));
    arena = Arena{nullptr, nullptr, 0, 0};
}

WorkArea& libraryWorkArea()
{
    return gLibraryWorkArea;
}

} // namespace zel
