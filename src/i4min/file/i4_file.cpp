/*
 * Builds typed values, formatting and opening on top of the virtual read and write that a derived
 * stream supplies. Multi-byte values pass through a byte array, least significant byte first, so
 * the stored form does not depend on the machine's byte order. A short typed read raises an error,
 * while a typed write passes back the count from write for the caller to check. i4_open turns flag
 * bits into a descriptor and wraps it in a new stream object.
 */
#include "i4min/file/i4_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "i4min/error/i4_error.h"
#include "i4min/file/i4_format.h"
#include "i4min/file/linux/i4_unix_file.h"
#include "i4min/string/i4_text.h"

namespace {

constexpr const char* kSource = "i4min/file/file";
constexpr int64_t kFillPiece = 1024;

// Reads exactly n bytes (n <= 8) or raises with the given text.
void readExactly(i4_file* f, void* buffer, int64_t n, const char* error)
{
    // One read call must deliver all n bytes. A stream that hands over 2 of 4 raises here, whereas
    // readAll would ask again.
    if (f->read(buffer, n) != n) I4_RAISE(kSource, "%s", error);
}

template <int N>
uint64_t decode(const uint8_t (&b)[N])
{
    uint64_t v = 0;
    // Starts at the last byte, the most significant: for 34 12 (hex), v becomes 12, then 1234.
    for (int i = N - 1; i >= 0; --i) v = (v << 8) | b[i];
    return v;
}

template <int N>
int64_t encodeAndWrite(i4_file* f, uint64_t v)
{
    uint8_t b[N];
    for (int i = 0; i < N; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
    return f->write(b, N);
}

}  // namespace

i4_file::~i4_file() = default;

bool i4_file::fill(uint8_t byte, int64_t count)
{
    uint8_t piece[kFillPiece];
    std::memset(piece, byte, sizeof piece);
    // A count of 2500 goes out as 1024, 1024 and 452 bytes; zero or less writes nothing and counts
    // as success.
    while (count > 0) {
        int64_t n = count < kFillPiece ? count : kFillPiece;
        if (write(piece, n) != n) return false;
        count -= n;
    }
    return true;
}

uint8_t* i4_file::memoryAt(int64_t)
{
    return nullptr;
}

bool i4_file::hasMemory()
{
    return false;
}

uint8_t i4_file::read_8()
{
    uint8_t b[1];
    readExactly(this, b, 1, "read_8 error");
    return b[0];
}

uint16_t i4_file::read_16()
{
    uint8_t b[2];
    readExactly(this, b, 2, "read_16 error");
    return static_cast<uint16_t>(decode(b));
}

uint32_t i4_file::read_32()
{
    uint8_t b[4];
    readExactly(this, b, 4, "read_32 error");
    return static_cast<uint32_t>(decode(b));
}

uint64_t i4_file::read_64()
{
    uint8_t b[8];
    // Goes through readAll, so the 8 bytes may arrive in several pieces.
    readAll(b, 8);
    return decode(b);
}

float i4_file::read_float()
{
    uint32_t bits = read_32();
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

void i4_file::readAll(void* buffer, int64_t n)
{
    uint8_t* p = static_cast<uint8_t*>(buffer);
    while (n > 0) {
        int64_t r = read(p, n);
        // An error (-1) ends the read like the end of the stream.
        if (r <= 0) I4_RAISE(kSource, "readAll error");
        // Clamps a count larger than the request, so p stays inside the buffer and n ends at
        // exactly 0.
        if (r > n) r = n;
        p += r;
        n -= r;
    }
}

int64_t i4_file::write_8(uint8_t v)
{
    return write(&v, 1);
}

int64_t i4_file::write_16(uint16_t v)
{
    return encodeAndWrite<2>(this, v);
}

int64_t i4_file::write_32(uint32_t v)
{
    return encodeAndWrite<4>(this, v);
}

int64_t i4_file::write_64(uint64_t v)
{
    return encodeAndWrite<8>(this, v);
}

int64_t i4_file::write_float(float v)
{
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return write_32(bits);
}

int64_t i4_file::printf(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int64_t n = vprintf(format, args);
    va_end(args);
    return n;
}

int64_t i4_file::vprintf(const char* format, va_list args)
{
    return i4_vformat(this, format, args);
}

i4_file* i4_open(const char* name, int flags)
{
    if (!name) return nullptr;
    // The extra byte holds the terminator: i4_native_path copies at most size-1 characters, so
    // without it the last character would be lost.
    std::string path(static_cast<size_t>(i4_strlen(name)) + 1, '\0');
    i4_native_path(name, path.data(), static_cast<int64_t>(path.size()));

    bool readFlag = flags & I4_READ;
    bool writeFlag = flags & I4_WRITE;
    int mode;
    if (readFlag && writeFlag)
        mode = O_RDWR;
    else if (writeFlag)
        mode = O_WRONLY;
    else
        mode = O_RDONLY;
    if (!(readFlag && !writeFlag)) {
        mode |= O_CREAT;
        if (flags & I4_TRUNCATE)
            mode |= O_TRUNC;
        else if (flags & I4_APPEND)
            mode |= O_APPEND;
    }
    int fd;
    // A signal can interrupt open before it finishes; that is no failure, so the call is repeated.
    do {
        fd = ::open(path.c_str(), mode | O_LARGEFILE | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return nullptr;
    return new i4_unix_file_class(fd);
}

char* i4_native_path(const char* path, char* buffer, int64_t size)
{
    return i4_strncpy(buffer, path ? path : "", size);
}

int64_t i4_fileSize(const char* name)
{
    struct stat st;
    if (!name || ::stat(name, &st) != 0) {
        // With a null name stat was not called and errno would be left over from something else,
        // hence the fixed code.
        int err = name ? errno : ENOENT;
        I4_RAISE(kSource, "i4_fileSize error: %s", std::strerror(err));
    }
    return static_cast<int64_t>(st.st_size);
}
