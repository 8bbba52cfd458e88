#include "session/session_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace session {

namespace {

// What a file that is not a regular one is, for the message.
const char* kindOf(mode_t mode)
{
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISSOCK(mode)) return "a socket";
    return "of an unknown kind";
}

FileRead notRegular(mode_t mode, std::string* why)
{
    *why = std::string("is not a regular file (") + kindOf(mode) + ")";
    return FileRead::kNotRegular;
}

FileRead failed(int error, std::string* why)
{
    *why = std::string("cannot be read (") + std::strerror(error) + ")";
    return FileRead::kFailed;
}

class Descriptor {
public:
    explicit Descriptor(int fd) : _fd(fd) {}
    ~Descriptor()
    {
        if (_fd >= 0) ::close(_fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int fd() const { return _fd; }

private:
    int _fd;
};

} // namespace

FileRead readRegularFile(const std::string& path, uint64_t maxBytes, std::string* bytes, std::string* why)
{
    // Looked at before it is opened, so that no device is ever opened; then
    // opened without following a link or waiting on a FIFO, and looked at
    // again in case it was replaced in between.
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            *why = "is missing";
            return FileRead::kMissing;
        }
        return failed(errno, why);
    }
    if (!S_ISREG(st.st_mode)) return notRegular(st.st_mode, why);
    const Descriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.fd() < 0) {
        if (errno == ELOOP) return notRegular(S_IFLNK, why);
        if (errno == ENOENT) {
            *why = "is missing";
            return FileRead::kMissing;
        }
        return failed(errno, why);
    }
    if (::fstat(file.fd(), &st) != 0) return failed(errno, why);
    if (!S_ISREG(st.st_mode)) return notRegular(st.st_mode, why);
    const int flags = ::fcntl(file.fd(), F_GETFL);
    if (flags < 0 || ::fcntl(file.fd(), F_SETFL, flags & ~O_NONBLOCK) != 0) return failed(errno, why);
    if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > maxBytes) {
        *why = "is larger than " + std::to_string(maxBytes) + " bytes";
        return FileRead::kTooLarge;
    }
    // The size may change while it is read: at most one byte more than
    // allowed is read, which tells a file that grew.
    bytes->assign(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    for (;;) {
        if (got == bytes->size()) {
            if (got > maxBytes) break;
            bytes->resize(got + 1);
        }
        const ssize_t n = ::read(file.fd(), &(*bytes)[got], bytes->size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failed(errno, why);
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    bytes->resize(got);
    if (got > maxBytes) {
        *why = "is larger than " + std::to_string(maxBytes) + " bytes";
        return FileRead::kTooLarge;
    }
    return FileRead::kOk;
}

} // namespace session
