#include "imaging/warp_plan.h"

#include "imaging/warp_passes.h"

#include <cstring>

namespace zel {

namespace {

uint32_t groupCount(uint32_t n)
{
    return (n + 7u) / 8u;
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
    const uint32_t pairs = (groupCount(n) + 1u) / 2u;
    return n * (sizeof(int32_t) + 4 * sizeof(int16_t)) + pairs * static_cast<uint32_t>(sizeof(GroupPair));
}

void placePlan(ColumnPlan& plan, uint8_t* block, uint32_t n)
{
    plan.pairCount = (groupCount(n) + 1u) / 2u;
    plan.pairs = reinterpret_cast<GroupPair*>(block);
    plan.offsets = reinterpret_cast<int32_t*>(plan.pairs + plan.pairCount);
    plan.weights = reinterpret_cast<int16_t*>(plan.offsets + n);
}

ColumnPlan* KeptColumnPlan::take(uint16_t originX, uint32_t n, int32_t lineLength, const InterpolationTable& table)
{
    if (planBytes(n) > kBytes) return nullptr;
    if (_plan.offsets == nullptr || _n != n || _originX != originX || _lineLength != lineLength ||
        std::memcmp(&_table, &table, sizeof table) != 0) {
        placePlan(_plan, reinterpret_cast<uint8_t*>(_storage), n);
        _plan.built = false;
        _n = n;
        _originX = originX;
        _lineLength = lineLength;
        _table = table;
    }
    return &_plan;
}

void planColumns(ColumnPlan& plan, uint16_t originX, uint16_t startX, uint16_t endX, uint32_t n,
                 int32_t lineLength, const InterpolationTable& table)
{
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
    const uint32_t groups = groupCount(n);
    for (uint32_t pair = 0; pair < plan.pairCount && plan.grouped; ++pair) {
        GroupPair& gp = plan.pairs[pair];
        for (uint32_t lane = 0; lane < 2; ++lane) {
            // An odd last group shares its step with the group before it.
            uint32_t g = 2 * pair + lane;
            if (g >= groups) g = groups - 2;
            const int32_t first = static_cast<int32_t>(g * 8u < n - 8u ? g * 8u : n - 8u);
            const int32_t lo = plan.offsets[first];
            const int32_t hi = plan.offsets[first + 7] + 3;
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
                    gp.shuffles[half][16 * lane + b] = static_cast<uint8_t>(plan.offsets[pixel] + tap - load);
                    int8_t high;
                    int8_t low;
                    splitWeight(plan.weights[4 * pixel + tap], high, low);
                    gp.weights[half][16 * lane + b] = high;
                    gp.weights[2 + half][16 * lane + b] = low;
                }
            }
        }
    }
    plan.startX = startX;
    plan.endX = endX;
    plan.built = true;
}

VerticalSetup::VerticalSetup(const InterpolationTable& table)
{
    auto bytePair = [](int8_t a, int8_t b) {
        return static_cast<int16_t>((static_cast<uint16_t>(static_cast<uint8_t>(b)) << 8) | static_cast<uint8_t>(a));
    };
    for (int p = 0; p < 16; ++p) {
        const int16_t* w = table.weights[p];
        splits[p] = splitsIntoBytes(w);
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
