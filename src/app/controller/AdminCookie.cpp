/*
 * Creates a random cookie, writes it to a file with owner-only permissions and compares offered
 * texts with it. createAdminCookie finishes the file before it replaces the remembered text and
 * path, so a failure leaves the remembered ones unchanged. isAdminCookie checks against that
 * memory, not the file, until removeAdminCookie clears both. One mutex guards the remembered pair.
 */
#include "app/controller/AdminCookie.h"

#include "app/StartupOptions.h"
#include "app/controller/ControllerProtocol.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ctl {

namespace {

constexpr mode_t kCookieMode = 0600;

std::mutex cookieLock;
std::string cookieText;  // empty: no cookie
std::string cookieFile;  // empty: no file made

void wipe(std::string& text)
{
    // Volatile writes keep the compiler from dropping the zeroing as useless; clear alone would
    // only reset the length.
    volatile char* p = text.data();
    for (size_t i = 0; i < text.size(); ++i) p[i] = 0;
    text.clear();
}

std::string temporaryDirectory()
{
    // The first variable that is set wins, in this order.
    for (const char* name : {"TMPDIR", "TMP", "TEMP"}) {
        if (const char* value = std::getenv(name)) return value;
    }
    return "/tmp";
}

bool randomHex(std::string& out)
{
    unsigned char bytes[kCookieBytes];
    size_t got = 0;
    while (got < sizeof bytes) {
        // A call may deliver fewer bytes than asked or be interrupted, so the loop continues
        // behind the bytes it already has.
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        got += size_t(n);
    }
    static const char kHex[] = "0123456789abcdef";
    out.clear();
    for (unsigned char b : bytes) {
        // High half first: byte 0x3f becomes "3f", so the text is twice kCookieBytes long.
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
    }
    volatile unsigned char* wipeBytes = bytes;
    for (size_t i = 0; i < sizeof bytes; ++i) wipeBytes[i] = 0;
    return true;
}

bool writeAll(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        // A write may take only part of the text; the next round sends the rest.
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += size_t(n);
    }
    return true;
}

void report(const char* format, const std::string& path, int error)
{
    std::printf(format, path.c_str(), std::strerror(error));
    std::fflush(stdout);
}

}  // namespace

std::string adminCookiePath(uint32_t port)
{
    return temporaryDirectory() + "/.bw-auth-cookie-" + std::to_string(port);
}

bool createAdminCookie(uint32_t port)
{
    const std::string path = adminCookiePath(port);
    std::string cookie;
    if (!randomHex(cookie)) {
        report("Could not create cookie file '%s': %s\n", path, errno);
        return false;
    }

    // Only a regular file of our own is a leftover of ours.
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid())
        ::unlink(path.c_str());

    // O_EXCL makes the open fail if anything still has this name, so an existing file is never
    // written into.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kCookieMode);
    if (fd < 0) {
        report("Could not create cookie file '%s': %s\n", path, errno);
        wipe(cookie);
        return false;
    }
    // The umask can remove bits from the mode given to open, for example 0600 to 0400 under umask
    // 0200; this sets it exactly.
    if (::fchmod(fd, kCookieMode) != 0) {
        const int error = errno;
        ::close(fd);
        ::unlink(path.c_str());
        std::printf("Could not set cookie file permissions to 0600: %s\n", std::strerror(error));
        std::fflush(stdout);
        wipe(cookie);
        return false;
    }
    std::string content = cookie + "\n" + std::to_string(unsigned(::getpid())) + "\n";
    const bool written = writeAll(fd, content) && ::fsync(fd) == 0;
    // Saved at once, because the calls that follow may change errno before the message is printed.
    const int error = errno;
    wipe(content);
    ::close(fd);
    if (!written) {
        ::unlink(path.c_str());
        report("Could not create cookie file '%s': %s\n", path, error);
        wipe(cookie);
        return false;
    }

    ::setenv(kAdminCookieVariable, cookie.c_str(), 1);
    std::lock_guard<std::mutex> guard(cookieLock);
    // A second "-g" replaces the first cookie; its file goes.
    if (!cookieFile.empty() && cookieFile != path) ::unlink(cookieFile.c_str());
    // Wiped before the assignment, which might otherwise move to a new buffer and leave the old
    // text in freed memory.
    wipe(cookieText);
    cookieText = cookie;
    cookieFile = path;
    wipe(cookie);
    return true;
}

void removeAdminCookie()
{
    std::lock_guard<std::mutex> guard(cookieLock);
    if (!cookieFile.empty()) ::unlink(cookieFile.c_str());
    cookieFile.clear();
    wipe(cookieText);
}

bool isAdminCookie(const std::string& text)
{
    std::lock_guard<std::mutex> guard(cookieLock);
    // Needed because sameSecret finds two empty strings equal: without a minimum length, empty
    // text would match while no cookie exists.
    if (int64_t(cookieText.size()) < kMinCookieLength) return false;
    return sameSecret(text, cookieText);
}

bool sameSecret(const std::string& a, const std::string& b)
{
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    // Collects differences over the full length instead of stopping at the first, so the time does
    // not show where the texts part. "abc" and "abd" leave 7 in diff, which gives false.
    for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

}  // namespace ctl
