/*
 * Reads a whole disk file into a string through Win32 calls, after turning away links, folders,
 * devices and pipes. The path's attributes are checked first, then the file is opened and the same
 * check is repeated on the open handle, whose answer holds for the very file that is read. Each
 * refusal goes through a helper that sets the message and the result together.
 */
#include "session/session_file.h"

#include <windows.h>

#include <algorithm>

namespace session {

namespace {

FileRead notRegular(const char* kind, std::string* why)
{
    *why = std::string("is not a regular file (") + kind + ")";
    return FileRead::kNotRegular;
}

// A file that disappears between the attribute query and the open also ends here, so it is still
// reported as missing.
FileRead failed(DWORD error, std::string* why)
{
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
        *why = "is missing";
        return FileRead::kMissing;
    }
    *why = "cannot be read (Windows error " + std::to_string(error) + ")";
    return FileRead::kFailed;
}

// A link (any reparse point) or a folder, by its attributes.
const char* irregularKind(DWORD attributes)
{
    // Tested before the directory bit because a junction carries both, and is to be named a link.
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return "a link";
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return "a directory";
    return nullptr;
}

class Handle {
public:
    explicit Handle(HANDLE h) : _h(h) {}
    ~Handle()
    {
        // CreateFileA reports failure with this value, not with null.
        if (_h != INVALID_HANDLE_VALUE) CloseHandle(_h);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return _h; }

private:
    HANDLE _h;
};

} // namespace

FileRead readRegularFile(const std::string& path, uint64_t maxBytes, std::string* bytes, std::string* why)
{
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return failed(GetLastError(), why);
    if (const char* kind = irregularKind(attributes)) return notRegular(kind, why);
    // The link itself, never its target, should one have been put in place
    // since; a device or pipe name is told by its handle's type.
    const Handle file(CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE) return failed(GetLastError(), why);
    if (GetFileType(file.get()) != FILE_TYPE_DISK) return notRegular("a device or pipe", why);
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(file.get(), &info)) return failed(GetLastError(), why);
    if (const char* kind = irregularKind(info.dwFileAttributes)) return notRegular(kind, why);
    // Widened before the shift, since the high half would be lost in 32 bits: high 1, low 0 gives
    // 4294967296.
    const uint64_t size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    if (size > maxBytes) {
        *why = "is larger than " + std::to_string(maxBytes) + " bytes";
        return FileRead::kTooLarge;
    }
    // One byte more than the size is asked for, which tells a file that grew.
    bytes->assign(static_cast<size_t>(size) + 1, '\0');
    size_t got = 0;
    while (got < bytes->size()) {
        // ReadFile takes a 32-bit count, so a request is capped at 16 MiB.
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes->size() - got, 1u << 24));
        DWORD n = 0;
        if (!ReadFile(file.get(), &(*bytes)[got], chunk, &n, nullptr)) return failed(GetLastError(), why);
        // End of file: with size 10 the buffer holds 11, the first read typically gives 10 and the
        // next 0.
        if (n == 0) break;
        got += n;
    }
    bytes->resize(got);
    // Reached when size equalled the limit: at 100 allowed, a 101st byte read lands here.
    if (got > maxBytes) {
        *why = "is larger than " + std::to_string(maxBytes) + " bytes";
        return FileRead::kTooLarge;
    }
    return FileRead::kOk;
}

} // namespace session
