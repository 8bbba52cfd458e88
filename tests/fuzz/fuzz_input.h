// Reading a fuzzer's input as a stream of small fields, and stopping with a
// message when a checked property fails (libFuzzer then keeps the input).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace zelfuzz {

class Input {
public:
    Input(const uint8_t* data, size_t size) : _data(data), _size(size) {}

    uint8_t byte() { return _pos < _size ? _data[_pos++] : 0; }
    uint16_t word() { return static_cast<uint16_t>(byte() | (byte() << 8)); }
    // A value from 0 to limit - 1 (limit > 0).
    uint32_t below(uint32_t limit) { return word() % limit; }
    bool flag() { return (byte() & 1) != 0; }

    // n bytes: the rest of the input repeated, or zeros when none is left.
    std::vector<uint8_t> fill(size_t n)
    {
        std::vector<uint8_t> out(n, 0);
        const size_t left = _size - _pos;
        if (left > 0) {
            for (size_t i = 0; i < n; ++i) out[i] = _data[_pos + i % left];
        }
        _pos = _size;
        return out;
    }

private:
    const uint8_t* _data;
    size_t _size;
    size_t _pos = 0;
};

inline void check(bool condition, const char* what)
{
    if (condition) return;
    std::fprintf(stderr, "property failed: %s\n", what);
    std::abort();
}

} // namespace zelfuzz
