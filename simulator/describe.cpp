// MorvaSimDescribeImpression: what the print and placement scenes draw for a
// finger and one of its impressions, for dataset manifests.
#include "simulator/generators/print.h"
#include "simulator/morva_control.h"

#include <cstring>
#include <string>

extern "C" MORVA_SIM_API int32_t MorvaSimDescribeImpression(uint32_t seed, uint32_t impression, char* text, int32_t size)
{
    const auto field = morva::RidgeField::forSeed(seed);
    const std::string description = std::string("pattern=") + morva::patternName(field->pattern) +
                                    " period_tenths=" + std::to_string(field->periodTenths) + " " +
                                    morva::Impression::of(seed, impression).describe();
    if (text != nullptr && size > 0) {
        const size_t n = description.size() < static_cast<size_t>(size) ? description.size() : static_cast<size_t>(size) - 1;
        std::memcpy(text, description.data(), n);
        text[n] = '\0';
    }
    return static_cast<int32_t>(description.size());
}
