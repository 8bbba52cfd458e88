#include "imaging/kernels.h"

#include "imaging/raster.h"
#include "imaging/simd/simd.h"
#include "platform/assert.h"

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace zel {
namespace kernels {

namespace {

// The best level this processor offers. SSE2 is the baseline of both
// builds; AVX2 is asked for.
VectorLevel processorLevel()
{
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return kAvx2;
    return kSse2;
}

// The highest level that ZEL_SIMD allows: the level it names, or kAvx2 when
// it is unset or names none.
VectorLevel environmentLevel()
{
    const char* value = std::getenv("ZEL_SIMD");
    if (value == nullptr) return kAvx2;
    if (std::strcmp(value, "plain") == 0) return kScalar;
    if (std::strcmp(value, "sse2") == 0) return kSse2;
    return kAvx2;
}

VectorLevel lower(VectorLevel a, VectorLevel b)
{
    return a < b ? a : b;
}

// The vector level: decided on first use from the processor and ZEL_SIMD,
// and the further limit that a test may set.
struct VectorChoice {
    VectorChoice() : decided(lower(processorLevel(), environmentLevel())), limit(kAvx2) {}

    const VectorLevel decided;
    std::atomic<int> limit;
};

VectorChoice& vectorChoice()
{
    static VectorChoice choice;
    return choice;
}

} // namespace

VectorLevel vectorLevel()
{
    VectorChoice& choice = vectorChoice();
    return lower(choice.decided, static_cast<VectorLevel>(choice.limit.load(std::memory_order_relaxed)));
}

void limitVectorLevel(VectorLevel highest)
{
    vectorChoice().limit.store(highest, std::memory_order_relaxed);
}

void reverseBytes(uint8_t* bytes, uint32_t n)
{
    const VectorLevel level = vectorLevel();
    uint32_t i = 0;
    uint32_t j = n;  // one past the upper block
    if (level >= kAvx2) avx2::reverseBlocks(bytes, i, j);
    if (level >= kSse2) sse2::reverseBlocks(bytes, i, j);
    while (j - i >= 2) {
        const uint8_t t = bytes[i];
        bytes[i] = bytes[j - 1];
        bytes[j - 1] = t;
        ++i;
        --j;
    }
}

void fillRuns(uint8_t* first, uint32_t pitch, uint32_t runs, uint32_t length, uint8_t value)
{
    const VectorLevel level = vectorLevel();
    if (length >= 32 && level >= kAvx2) {
        avx2::fillRuns(first, pitch, runs, length, value);
    } else if (level >= kSse2) {
        sse2::fillRuns(first, pitch, runs, length, value);
    } else {
        for (; runs > 0; --runs, first += pitch) std::memset(first, value, length);
    }
}

namespace {

void addParts(const uint32_t part[4][256], uint32_t* histogram)
{
    for (int level = 0; level < 256; ++level) {
        histogram[level] = part[0][level] + part[1][level] + part[2][level] + part[3][level];
    }
}

} // namespace

void countRows(const uint8_t* first, uint32_t width, uint32_t stride, uint32_t rows, uint32_t* histogram)
{
    // Four partial histograms (counting::raiseEight). With the sixteen
    // registers of x86-64 the next eight pixels are read while the counters
    // of the current eight are raised; with the seven of 32-bit x86 that
    // spills and runs slower.
    constexpr bool kReadAhead = simd::kSixteenRegisters;
    uint32_t part[4][256];
    std::memset(part, 0, sizeof part);
    const uint8_t* row = first;
    for (uint32_t r = 0; r < rows; ++r, row += stride) {
        uint32_t k = 0;
        uint32_t a;
        uint32_t b;
        if (kReadAhead && width >= 16) {
            std::memcpy(&a, row, 4);
            std::memcpy(&b, row + 4, 4);
            for (; k + 16 <= width; k += 8) {
                uint32_t nextA;
                uint32_t nextB;
                std::memcpy(&nextA, row + k + 8, 4);
                std::memcpy(&nextB, row + k + 12, 4);
                counting::raiseEight(a, b, part);
                a = nextA;
                b = nextB;
            }
        }
        for (; k + 8 <= width; k += 8) {
            std::memcpy(&a, row + k, 4);
            std::memcpy(&b, row + k + 4, 4);
            counting::raiseEight(a, b, part);
        }
        for (; k < width; ++k) ++part[0][row[k]];
    }
    addParts(part, histogram);
}

namespace {

uint32_t rowScatter(const uint8_t* row, uint32_t width, VectorLevel level)
{
    // Filtered value at k + 2: (6 p[k+2] - 2 (p[k+1] + p[k+3]) - (p[k] + p[k+4])) >> 3,
    // within -192..191. Sums wrap modulo 2^32 exactly as the plain form's do.
    const uint32_t count = width - 4u;  // filtered values; the four end zeros add nothing
    uint32_t sum = 0;
    uint32_t squares = 0;
    uint32_t k = 0;
    if (level >= kAvx2) avx2::textureSums(row, count, k, sum, squares);
    if (level >= kSse2 && k < count) sse2::textureSums(row, count, k, sum, squares);
    for (; k < count; ++k) {
        const int32_t f = rules::textureTap(row + k);
        sum += static_cast<uint32_t>(f);
        squares += static_cast<uint32_t>(f * f);
    }
    return rules::scatterFromSums(width, sum, squares);
}

} // namespace

uint32_t textureRowScatter(const uint8_t* row, uint32_t width)
{
    return rowScatter(row, width, vectorLevel());
}

uint32_t largestTextureScatter(const uint8_t* first, uint32_t width, uint32_t stride, uint32_t rows)
{
    const VectorLevel level = vectorLevel();
    uint32_t largest = 0;
    const uint8_t* row = first;
    for (uint32_t r = 0; r < rows; ++r, row += stride) {
        const uint32_t scatter = rowScatter(row, width, level);
        if (scatter > largest) largest = scatter;
    }
    return largest;
}

uint32_t countRowsAndLargestScatter(const uint8_t* first, uint32_t width, uint32_t stride, uint32_t rows,
                                    uint32_t* histogram)
{
    if (vectorLevel() < kAvx2 || width < 36) {
        countRows(first, width, stride, rows, histogram);
        return largestTextureScatter(first, width, stride, rows);
    }
    // One pass: the scalar counting fills the gaps of the vector filter.
    uint32_t part[4][256];
    std::memset(part, 0, sizeof part);
    uint32_t largest = 0;
    const uint8_t* row = first;
    for (uint32_t r = 0; r < rows; ++r, row += stride) {
        uint32_t sum = 0;
        uint32_t squares = 0;
        avx2::countAndTextureSums(row, width, part, sum, squares);
        const uint32_t scatter = rules::scatterFromSums(width, sum, squares);
        if (scatter > largest) largest = scatter;
    }
    addParts(part, histogram);
    return largest;
}

uint8_t LevelMap::linearLevel(uint32_t level, uint32_t black, uint32_t white)
{
    if (level > kWhite) return static_cast<uint8_t>(level);
    if (level >= white) return kWhite;
    if (level <= black) return 0;
    const uint32_t span = white - black;
    return static_cast<uint8_t>(((level - black) * 255u + span / 2u) / span);
}

namespace {

// The levels 0..255 in order, the input of the stretch's table.
struct Ramp {
    constexpr Ramp() : levels()
    {
        for (uint32_t k = 0; k < 256; ++k) levels[k] = static_cast<uint8_t>(k);
    }
    uint8_t levels[256];
};
constexpr Ramp kRamp;

// The linear stretch of map's points for every level, from its constants
// (nothing of its table): by the vector forms, or between the points with
// the quotient stepping by 255 / span and the remainder carried, instead of
// a division per level.
void writeLinear(const LevelMap& map, uint8_t* out)
{
    const VectorLevel level = vectorLevel();
    uint32_t i = 0;
    if (map.span > 0 && level >= kAvx2) avx2::mapLinear(map, kRamp.levels, out, 256, i);
    if (level >= kSse2) sse2::mapLinear(map, kRamp.levels, out, 256, i);
    if (i == 256) return;
    const uint32_t black = map.black;
    const uint32_t white = map.white;
    const uint32_t s = map.span != 0 ? map.span : 1u;
    const uint32_t stepQuotient = 255u / s;
    const uint32_t stepRest = 255u % s;
    uint32_t quotient = map.half / s;  // at level = black
    uint32_t rest = map.half % s;
    for (uint32_t k = 0; k < 256; ++k) {
        if (k > kWhite) {
            out[k] = static_cast<uint8_t>(k);
        } else if (k >= white) {
            out[k] = kWhite;
        } else if (k <= black) {
            out[k] = 0;
        } else {
            quotient += stepQuotient;
            rest += stepRest;
            if (rest >= s) {
                ++quotient;
                rest -= s;
            }
            out[k] = static_cast<uint8_t>(quotient);
        }
    }
}

} // namespace

namespace {

// The multiply-high constants of a span, packed: magic in bits 0..15, the
// shift in 16..19, the low byte in 20..27, bit 31 set once found. Searched
// for every span when the library is compiled.
constexpr uint32_t kMagicFound = 1u << 31;

constexpr bool magicHolds(uint32_t span, uint32_t multiplier, uint32_t shift, uint32_t low)
{
    for (uint32_t d = 0; d <= span; ++d) {
        const uint32_t q = (((d << 8 | low) * multiplier) >> 16) >> shift;
        if (q != (255u * d + span / 2u) / span) return false;
    }
    return true;
}

constexpr uint32_t searchMagic(uint32_t span)
{
    // The finest shift first; multipliers around 255 * 2^(8 + shift) / span.
    for (int shift = 15; shift >= 0; --shift) {
        const uint32_t near = (255u << (8 + shift)) / span;
        for (uint32_t multiplier = near < 2 ? 1 : near - 2; multiplier <= near + 5 && multiplier <= 65535u;
             ++multiplier) {
            for (uint32_t low = 0; low < 256; ++low) {
                if (magicHolds(span, multiplier, static_cast<uint32_t>(shift), low)) {
                    return kMagicFound | low << 20 | static_cast<uint32_t>(shift) << 16 | multiplier;
                }
            }
        }
    }
    return 0;
}

// One constant per span, each its own compile-time evaluation (a single one
// for all 255 would pass the compilers' step limits).
template <uint32_t Span>
constexpr uint32_t kSpanMagic = searchMagic(Span);

template <uint32_t... Spans>
constexpr std::array<uint32_t, 256> magicTable(std::integer_sequence<uint32_t, Spans...>)
{
    return {{0, kSpanMagic<Spans + 1>...}};
}

// Entry span for the spans 1..255; entry 0 unused.
constexpr std::array<uint32_t, 256> kStretchMagic = magicTable(std::make_integer_sequence<uint32_t, 255>{});

constexpr bool everySpanFound()
{
    for (uint32_t span = 1; span < 256; ++span) {
        if ((kStretchMagic[span] & kMagicFound) == 0) return false;
    }
    return true;
}
static_assert(everySpanFound(), "a span without multiply-high constants");

} // namespace

uint32_t stretchMagic(uint32_t span)
{
    ZEL_ASSERT(span >= 1 && span <= 255);
    return kStretchMagic[span];
}

LevelMap::LevelMap(const uint8_t* levels, uint8_t blackPoint, uint8_t whitePoint)
    : table(levels), linear(false), black(blackPoint), white(whitePoint), span(0), half(0), reciprocal(0), lanes(),
      magic(0), magicShift(0), magicLow(0)
{
    span = white > black ? static_cast<uint16_t>(white - black) : 0;
    half = static_cast<uint16_t>(span / 2u);
    reciprocal = span >= 2 ? static_cast<uint16_t>(65536u / span) : 65535;
    if (span > 0) {
        const uint32_t found = stretchMagic(span);
        magic = static_cast<uint16_t>(found & 0xFFFFu);
        magicShift = static_cast<uint8_t>((found >> 16) & 0xFu);
        magicLow = static_cast<uint8_t>((found >> 20) & 0xFFu);
    }
    lanes.black = static_cast<int16_t>(black);
    lanes.span = static_cast<int16_t>(span);
    lanes.spanLess1 = static_cast<int16_t>(span - 1);
    lanes.half = static_cast<int16_t>(half);
    lanes.reciprocal = static_cast<int16_t>(reciprocal);
    lanes.crossed = span == 0;
    // d = L - B stops at the level 250; crossed points give 250 for every
    // level when the white point is 0 and for none when it lies above 250.
    const int32_t top = kWhite - static_cast<int32_t>(black);
    lanes.cap = static_cast<int16_t>(top < 0 ? 0 : (span < top ? span : top));
    lanes.whiteLess1 = static_cast<int16_t>(white - 1);
    if (white == 0) lanes.whiteLess1 = -32768;
    if (white > kWhite) lanes.whiteLess1 = 32767;
    // The table against the stretch that the constants give, all 256 levels at once.
    if (levels != nullptr) {
        uint8_t stretch[256];
        writeLinear(*this, stretch);
        linear = std::memcmp(levels, stretch, sizeof stretch) == 0;
    }
}

const uint8_t* identityLevels()
{
    return kRamp.levels;
}

void linearTable(uint8_t black, uint8_t white, uint8_t* out)
{
    writeLinear(LevelMap(nullptr, black, white), out);
}

void mapBytes(const LevelMap& map, const uint8_t* source, uint8_t* destination, uint32_t n)
{
    const VectorLevel level = vectorLevel();
    uint32_t i = 0;
    if (map.linear && map.span > 0 && level >= kAvx2) avx2::mapLinear(map, source, destination, n, i);
    if (map.linear && level >= kSse2) sse2::mapLinear(map, source, destination, n, i);
    const uint8_t* table = map.table;
    for (; i < n; ++i) destination[i] = table[source[i]];
}

void reverseAndMap(const LevelMap& map, uint8_t* bytes, uint8_t* mapped, uint32_t n)
{
    // With the eight vector registers of 32-bit x86 the one pass spills its
    // constants and runs slower than the two passes.
    uint32_t i = 0;
    uint32_t j = n;  // one past the upper block
    if (simd::kSixteenRegisters && map.linear && map.span > 0 && vectorLevel() >= kAvx2) {
        avx2::reverseAndMap(map, bytes, mapped, i, j);
    }
    // The middle that the blocks left (everything without them), in two passes.
    reverseBytes(bytes + i, j - i);
    mapBytes(map, bytes + i, mapped + i, j - i);
}

bool mapReversed(const LevelMap& map, const uint8_t* source, uint8_t* destination, uint32_t n)
{
    if (!map.linear || map.span == 0 || vectorLevel() < kAvx2) return false;
    uint32_t i = 0;
    avx2::mapReversed(map, source, destination, n, i);
    const uint8_t* table = map.table;
    for (; i < n; ++i) destination[i] = table[source[n - 1 - i]];
    return true;
}

} // namespace kernels
} // namespace zel
