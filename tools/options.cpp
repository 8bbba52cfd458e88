// zelcap's command-line parsing: numbers, the table-driven option parser,
// and the options every command takes.
#include "tools/commands.h"
#include "tools/zelcap.h"

#include <cstring>
#include <string>
#include <vector>

namespace zelcap {

// Takes plain decimal digits only: a sign, a space or a hex prefix is refused. Both bounds are
// inclusive, and *out is written only on success.
bool parseNumber(const char* text, uint32_t lo, uint32_t hi, uint32_t* out)
{
    const size_t n = std::strlen(text);
    // 4294967295 has ten digits, and any ten digits fit in the 64-bit sum, so it cannot overflow.
    // Leading zeros count towards the ten.
    if (n == 0 || n > 10) return false;
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        v = v * 10 + static_cast<uint64_t>(text[i] - '0');
    }
    if (v < lo || v > hi) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

// Applies each option as it is met, so those before a bad one have already taken effect when an
// error code comes back.
int parseOptions(const std::vector<std::string>& args, size_t first, const std::vector<Option>& table, size_t* stoppedAt)
{
    for (size_t i = first; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // A lone "-" counts as an operand, not an option. If no operand turns up, *stoppedAt keeps
        // the caller's value.
        if (stoppedAt != nullptr && (arg.size() < 2 || arg[0] != '-')) {
            *stoppedAt = i;
            return 0;
        }
        const Option* option = nullptr;
        std::string value;
        bool haveValue = false;
        for (const Option& candidate : table) {
            const std::string longName = candidate.longName;
            if (arg == longName || (candidate.shortName != nullptr && arg == candidate.shortName)) {
                // The comparison includes the equals sign, so "--mode=1" matches "--mode" but
                // "--modes=1" does not. "--mode=" supplies an empty value, which still counts as
                // given.
                option = &candidate;
            } else if (arg.compare(0, longName.size() + 1, longName + "=") == 0) {
                option = &candidate;
                value = arg.substr(longName.size() + 1);
                haveValue = true;
            } else if (candidate.shortName != nullptr && candidate.takesValue &&
                       arg.compare(0, std::strlen(candidate.shortName), candidate.shortName) == 0) {
                option = &candidate; // "-n3", "-ox.png"
                value = arg.substr(std::strlen(candidate.shortName));
                haveValue = true;
            }
            if (option != nullptr) break;
        }
        if (option == nullptr) return usageError("unknown option \"" + arg + "\"");
        const std::string name = haveValue && arg.compare(0, 2, "--") == 0 ? option->longName : arg;
        if (!option->takesValue && haveValue) return usageError(name + " takes no value");
        if (option->takesValue && !haveValue) {
            if (i + 1 >= args.size()) return usageError(name + " needs a value");
            // The next argument is taken whole even when it starts with a dash, and the increment
            // keeps it from being parsed as an option.
            value = args[++i];
        }
        if (const int rc = option->apply(value)) return rc;
    }
    return 0;
}

std::vector<Option> commonOptions(CommonOptions* o)
{
    // The lambda keeps the pointer, so *o must outlive the returned table.
    return {
        {"-v", "--verbose", false, [o](const std::string&) { o->verbose = true; return 0; }},
    };
}

} // namespace zelcap
