/*
 * Finds a module's machine from two small pieces: the first 64 bytes, which hold the MZ mark and
 * the PE header's offset, and the six bytes at that offset. peMachineOf takes them from a buffer
 * and peMachineOfFile from two short reads of a file, and both leave the verdict to machineOfHead.
 * A missing, short or unreadable file gives kNotPe, with no separate error.
 */
#include "platform/pe_machine.h"

#include <cstdio>

namespace zel {
namespace platform {

namespace {

// The DOS header's "MZ" and its offset of the PE header; the PE header's
// signature "PE\0\0" and then its machine field.
constexpr size_t kPeOffsetField = 0x3C;
constexpr size_t kDosHeaderBytes = kPeOffsetField + 4;
constexpr size_t kPeSignatureBytes = 4;
constexpr size_t kPeHeadBytes = kPeSignatureBytes + 2;
constexpr uint16_t kMachineI386 = 0x014C;
constexpr uint16_t kMachineAmd64 = 0x8664;

// Built byte by byte, so the host's byte order and the alignment of p do not matter: 80 00 00 00
// gives 128. Each byte is widened first, as shifting a promoted int by 24 could overflow.
uint32_t little32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

bool isDosHeader(const uint8_t* bytes) { return bytes[0] == 'M' && bytes[1] == 'Z'; }

// Reads six bytes without a check; the caller must have made sure of them.
PeMachine machineOfHead(const uint8_t* head)
{
    if (head[0] != 'P' || head[1] != 'E' || head[2] != 0 || head[3] != 0) return PeMachine::kNotPe;
    const uint16_t machine = static_cast<uint16_t>(head[4] | head[5] << 8);
    if (machine == kMachineI386) return PeMachine::kI386;
    if (machine == kMachineAmd64) return PeMachine::kAmd64;
    return PeMachine::kOther;
}

} // namespace

PeMachine peMachineOf(const uint8_t* bytes, size_t size)
{
    if (bytes == nullptr || size < kDosHeaderBytes || !isDosHeader(bytes)) return PeMachine::kNotPe;
    const uint32_t offset = little32(bytes + kPeOffsetField);
    // Subtracting after the first test cannot wrap, as offset + 6 could where size_t has 32 bits.
    // With size 100, offset 94 passes and 95 fails.
    if (offset > size || size - offset < kPeHeadBytes) return PeMachine::kNotPe;
    return machineOfHead(bytes + offset);
}

PeMachine peMachineOfFile(const std::string& path)
{
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return PeMachine::kNotPe;
    uint8_t dos[kDosHeaderBytes];
    uint8_t head[kPeHeadBytes];
    PeMachine machine = PeMachine::kNotPe;
    if (std::fread(dos, 1, sizeof(dos), file) == sizeof(dos) && isDosHeader(dos)) {
        const uint32_t offset = little32(dos + kPeOffsetField);
        // fseek takes a long: an offset past its range is no header of ours.
        if (offset <= 0x7FFFFFFFu && std::fseek(file, static_cast<long>(offset), SEEK_SET) == 0 &&
            std::fread(head, 1, sizeof(head), file) == sizeof(head)) {
            machine = machineOfHead(head);
        }
    }
    std::fclose(file);
    return machine;
}

const char* peMachineName(PeMachine machine)
{
    switch (machine) {
    case PeMachine::kNotPe: return "not a Windows module";
    case PeMachine::kI386: return "32-bit x86";
    case PeMachine::kAmd64: return "64-bit x86-64";
    case PeMachine::kOther: return "built for another machine";
    }
    return "unknown";
}

} // namespace platform
} // namespace zel
