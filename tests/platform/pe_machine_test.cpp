// The machine field of a module's PE header, which decides whether a driver
// runs in process or in the 32-bit host: made-up headers, well formed and
// broken, read from memory and from files, and the test program's own file.
#include "platform/pe_machine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#if defined(_WIN32)
#  include <windows.h>
#endif

namespace zel {
namespace platform {
namespace {

// A DOS header whose offset field points at `peOffset`, and there the PE
// signature and `machine`; `size` cuts the bytes (0: as long as needed).
std::vector<uint8_t> module(uint16_t machine, uint32_t peOffset = 0x80, size_t size = 0, bool mz = true,
                            const char* signature = "PE")
{
    std::vector<uint8_t> bytes(std::max<size_t>(0x40, static_cast<size_t>(peOffset) + 6), 0);
    if (mz) {
        bytes[0] = 'M';
        bytes[1] = 'Z';
    }
    for (int i = 0; i < 4; ++i) bytes[0x3C + i] = static_cast<uint8_t>(peOffset >> (8 * i));
    if (peOffset + 6 <= bytes.size()) {
        bytes[peOffset] = static_cast<uint8_t>(signature[0]);
        bytes[peOffset + 1] = static_cast<uint8_t>(signature[1]);
        bytes[peOffset + 4] = static_cast<uint8_t>(machine);
        bytes[peOffset + 5] = static_cast<uint8_t>(machine >> 8);
    }
    if (size != 0) bytes.resize(size);
    return bytes;
}

// The same bytes with another offset in the DOS header.
std::vector<uint8_t> pointedAt(std::vector<uint8_t> bytes, uint32_t peOffset)
{
    for (int i = 0; i < 4; ++i) bytes[0x3C + i] = static_cast<uint8_t>(peOffset >> (8 * i));
    return bytes;
}

struct HeaderCase {
    const char* name;
    std::vector<uint8_t> bytes;
    PeMachine expected;
};

std::vector<HeaderCase> headerCases()
{
    return {
        {"32-bit x86", module(0x014C), PeMachine::kI386},
        {"x86-64", module(0x8664), PeMachine::kAmd64},
        {"ARM64", module(0xAA64), PeMachine::kOther},
        {"PE header far into the file", module(0x8664, 0x2000), PeMachine::kAmd64},
        {"no MZ", module(0x014C, 0x80, 0, false), PeMachine::kNotPe},
        {"no PE signature", module(0x014C, 0x80, 0, true, "NE"), PeMachine::kNotPe},
        {"cut inside the machine field", module(0x014C, 0x80, 0x85), PeMachine::kNotPe},
        {"cut before the offset field", module(0x014C, 0x80, 0x3E), PeMachine::kNotPe},
        {"offset past the end", module(0x014C, 0x80, 0x80), PeMachine::kNotPe},
        {"offset at the top of the range", pointedAt(module(0x014C), 0xFFFFFFFEu), PeMachine::kNotPe},
        {"offset past the sign of a long", pointedAt(module(0x014C), 0x80000080u), PeMachine::kNotPe},
        {"offset into the DOS header", module(0x014C, 0x00), PeMachine::kNotPe},
        {"empty", {}, PeMachine::kNotPe},
    };
}

TEST(PeMachine, HeadersInMemory)
{
    for (const HeaderCase& c : headerCases()) {
        EXPECT_EQ(peMachineOf(c.bytes.data(), c.bytes.size()), c.expected) << c.name;
    }
    EXPECT_EQ(peMachineOf(nullptr, 0), PeMachine::kNotPe);
}

TEST(PeMachine, FilesAgreeWithMemory)
{
    const std::string path = ::testing::TempDir() + "zel-pe-machine.bin";
    for (const HeaderCase& c : headerCases()) {
        std::FILE* file = std::fopen(path.c_str(), "wb");
        ASSERT_NE(file, nullptr);
        if (!c.bytes.empty()) {
            ASSERT_EQ(std::fwrite(c.bytes.data(), 1, c.bytes.size(), file), c.bytes.size());
        }
        std::fclose(file);
        EXPECT_EQ(peMachineOfFile(path), c.expected) << c.name;
    }
    std::remove(path.c_str());
    EXPECT_EQ(peMachineOfFile(path), PeMachine::kNotPe) << "a missing file";
}

TEST(PeMachine, OnlyA32BitModuleInA64BitProcessNeedsTheHost)
{
    const bool wide = sizeof(void*) == 8;
    EXPECT_EQ(runsOnlyInThe32BitHost(PeMachine::kI386), wide);
    EXPECT_FALSE(runsOnlyInThe32BitHost(PeMachine::kAmd64));
    EXPECT_FALSE(runsOnlyInThe32BitHost(PeMachine::kOther));
    EXPECT_FALSE(runsOnlyInThe32BitHost(PeMachine::kNotPe));
}

// The program's own file: a module of this process's machine on Windows,
// an ELF file elsewhere.
TEST(PeMachine, ThisProgram)
{
#if defined(_WIN32)
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    ASSERT_TRUE(length > 0 && length < MAX_PATH);
    EXPECT_EQ(peMachineOfFile(path), sizeof(void*) == 8 ? PeMachine::kAmd64 : PeMachine::kI386);
#else
    EXPECT_EQ(peMachineOfFile("/proc/self/exe"), PeMachine::kNotPe);
#endif
}

} // namespace
} // namespace platform
} // namespace zel
