#include "imaging/warp_plan.h"

#include "imaging/warp_passes.h"

#include <cstring>

namespace zel {

namespace {

// Pairs of groups that cover n >= 16 columns: two for each whole block of
// 32 from the left, then a tail that ends at the last column: one pair
// (n - 16, n - 8) for up to 16 columns left, else two: the block of 32
// ending there, or for fewer than 32 columns in all (0, 8) and (n - 16, n - 8).
// The vertical pass ends its rows the same way, so that it reads each ring
// line back in the blocks that stored it.
uint32_t wholePairs(uint32_t n)
{
    return 2u * (n / 32u);
}

uint32_t pairCountOf(uint32_t n)
{
    const uint32_t rest = n - 16u * wholePairs(n);
    return wholePairs(n) + (rest == 0 ? 0u : rest <= 16u ? 1u : 2u);
}

// The first column of group lane (0 or 1) of pair pair. The two pairs of a
// block of 32 columns from k hold the groups at k and k + 16, then k + 8
// and k + 24: packed together, their lanes come out in column order.
int32_t groupStart(uint32_t n, uint32_t pair, uint32_t lane)
{
    const uint32_t whole = wholePairs(n);
    uint32_t first;
    if (pair < whole) {
        first = 32u * (pair / 2u) + 8u * (pair % 2u) + 16u * lane;
    } else if (n - 16u * whole <= 16u) {
        first = n - 16u + 8u * lane;
    } else if (n >= 32u) {
        first = n - 32u + 8u * ((pair - whole) % 2u) + 16u * lane;
    } else {
        first = pair == whole ? 8u * lane : n - 16u + 8u * lane;
    }
    return static_cast<int32_t>(first);
}

} // namespace

void splitWeight(int16_t w, int8_t& high, int8_t& low)
{
    const int h = w >= 0 ? w / 64 : -((-w + 63) / 64);
    high = static_cast<int8_t>(h);
    low = static_cast<int8_t>(w - 64 * h);
}

bool splitsIntoBytes(const int16_t* w)
{
    int32_t high = 0;
    int32_t low = 0;
    for (int m = 0; m < 4; ++m) {
        const int32_t h = w[m] >= 0 ? w[m] / 64 : -((-w[m] + 63) / 64);
        if (h < -128 || h > 127) return false;
        high += (h < 0 ? -h : h) * 255;
        low += (w[m] - 64 * h) * 255;
    }
    return high <= 32767 - 1024 && low <= 65535 - 512;
}

uint32_t planBytes(uint32_t n)
{
    const uint32_t pairs = n >= 16u ? pairCountOf(n) : 0u;
    return n * (sizeof(int32_t) + 4 * sizeof(int16_t)) + pairs * static_cast<uint32_t>(sizeof(GroupPair));
}

void placePlan(ColumnPlan& plan, uint8_t* block, uint32_t n)
{
    plan.pairCount = n >= 16u ? pairCountOf(n) : 0u;
    plan.pairs = reinterpret_cast<GroupPair*>(block);
    plan.offsets = reinterpret_cast<int32_t*>(plan.pairs + plan.pairCount);
    plan.weights = reinterpret_cast<int16_t*>(plan.offsets + n);
}

ColumnPlan* KeptColumnPlan::take(uint16_t originX, uint32_t n, int32_t lineLength, const InterpolationTable& table)
{
    if (std::memcmp(&_table, &table, sizeof table) != 0) {
        _table = table;
        _setup = VerticalSetup(table);
        _plan.offsets = nullptr;  // built for the old table
    }
    if (planBytes(n) > kBytes) return nullptr;
    if (_plan.offsets == nullptr || _n != n || _originX != originX || _lineLength != lineLength) {
        placePlan(_plan, reinterpret_cast<uint8_t*>(_storage), n);
        _plan.built = false;
        _n = n;
        _originX = originX;
        _lineLength = lineLength;
    }
    return &_plan;
}

bool KeptSchedule::holds(const MeshCell& other) const
{
    return valid && std::memcmp(&cell, &other, sizeof cell) == 0;
}

void planColumns(ColumnPlan& plan, uint16_t originX, uint16_t startX, uint16_t endX, uint32_t n,
                 int32_t lineLength, const InterpolationTable& table, bool mirrored)
{
    // Where the line read holds byte o of the planned line.
    auto read = [&](int32_t o) { return mirrored ? lineLength - 1 - o : o; };
    // The stepping of horizontalPass, recorded instead of applied.
    EvenSteps steps(static_cast<uint16_t>(endX - startX), n);
    const int32_t baseIndex = static_cast<uint16_t>(startX - originX) / 16;
    uint32_t pos = startX % 16u;
    for (uint32_t k = 0; k < n; ++k) {
        plan.offsets[k] = baseIndex + static_cast<int32_t>(pos / 16u) - 1;
        std::memcpy(plan.weights + 4 * k, table.weights[pos % 16u], 4 * sizeof(int16_t));
        steps.advance(pos);
    }
    plan.grouped = n >= 16 && lineLength >= 16;
    for (uint32_t k = 0; k < n && plan.grouped; ++k) plan.grouped = splitsIntoBytes(plan.weights + 4 * k);
    for (uint32_t pair = 0; pair < plan.pairCount && plan.grouped; ++pair) {
        GroupPair& gp = plan.pairs[pair];
        for (uint32_t lane = 0; lane < 2; ++lane) {
            const int32_t first = groupStart(n, pair, lane);
            const int32_t lo = minOf(read(plan.offsets[first]), read(plan.offsets[first + 7] + 3));
            const int32_t hi = maxOf(read(plan.offsets[first]), read(plan.offsets[first + 7] + 3));
            // The load never reaches past the copied line: near its end it starts earlier.
            const int32_t load = lo < lineLength - 16 ? lo : lineLength - 16;
            plan.grouped = plan.grouped && hi - load <= 15 && load >= 0;
            gp.load[lane] = load;
            gp.start[lane] = first;
            for (int half = 0; half < 2; ++half) {
                // Taps 2 half and 2 half + 1 of the eight pixels.
                for (int b = 0; b < 16; ++b) {
                    const int pixel = first + b / 2;
                    const int tap = 2 * half + b % 2;
                    gp.shuffles[half][16 * lane + b] = static_cast<uint8_t>(read(plan.offsets[pixel] + tap) - load);
                    int8_t high;
                    int8_t low;
                    splitWeight(plan.weights[4 * pixel + tap], high, low);
                    gp.weights[half][16 * lane + b] = high;
                    gp.weights[2 + half][16 * lane + b] = low;
                }
            }
        }
    }
    // Two by two, pairs that hold 32 columns in a row, for one store each.
    plan.rowPairs = 0;
    while (plan.grouped && plan.rowPairs + 1 < plan.pairCount) {
        const GroupPair* gp = plan.pairs + plan.rowPairs;
        const int32_t start = gp[0].start[0];
        if (gp[0].start[1] != start + 16 || gp[1].start[0] != start + 8 || gp[1].start[1] != start + 24) break;
        plan.rowPairs += 2;
    }
    plan.mirrored = mirrored;
    plan.startX = startX;
    plan.endX = endX;
    plan.built = true;
}

VerticalSetup::VerticalSetup(const InterpolationTable& table)
{
    auto bytePair = [](int8_t a, int8_t b) {
        return static_cast<int16_t>((static_cast<uint16_t>(static_cast<uint8_t>(b)) << 8) | static_cast<uint8_t>(a));
    };
    allSplit = true;
    for (int p = 0; p < 16; ++p) {
        const int16_t* w = table.weights[p];
        splits[p] = splitsIntoBytes(w);
        allSplit = allSplit && splits[p];
        int8_t high[4];
        int8_t low[4];
        for (int m = 0; m < 4; ++m) splitWeight(w[m], high[m], low[m]);
        pairs[p][0] = bytePair(high[0], high[1]);
        pairs[p][1] = bytePair(high[2], high[3]);
        pairs[p][2] = bytePair(low[0], low[1]);
        pairs[p][3] = bytePair(low[2], low[3]);
    }
}

} // namespace zel
