/*
 * Checks MD5 digests of memory and of files against known values. In-memory data runs through
 * md5Init, md5Update and md5Final, while md5FileHex takes a path and writes hex text into a
 * caller's buffer. Generated data of chosen lengths tests splits around the block size and files
 * around 1024 bytes.
 */
#include "core/hash/MD5.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "TempDir.h"

namespace {

std::string hexDigest(const void* data, int64_t length) {
    MD5Context ctx;
    md5Init(ctx);
    md5Update(ctx, data, length);
    unsigned char digest[kMD5DigestSize];
    md5Final(ctx, digest);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : digest) {
        // The high half comes first, so the byte 0x90 gives "90".
        out.push_back(hex[b >> 4]);
        out.push_back(hex[b & 15]);
    }
    return out;
}

// Bytes (i * 7 + 3) & 0xFF, i from 0.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    // The values start 3, 10, 17 and wrap after 255 at i = 36. They repeat only every 256 bytes,
    // so neighbouring blocks differ and a swapped or repeated one changes the digest.
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + 3) & 0xFF);
    return s;
}

}  // namespace

TEST(MD5, ReproducesTheRfc1321TestSuite) {
    struct Case {
        const char* text;
        const char* digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"1234567890123456789012345678901234567890123456789012345678901234567890"
         "1234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(hexDigest(c.text, static_cast<int64_t>(std::strlen(c.text))), c.digest)
            << "\"" << c.text << "\"";
}

TEST(MD5, FeedingInPiecesGivesTheSameDigestAsOneUpdate) {
    const std::string data = pattern(1000);
    const std::string whole = hexDigest(data.data(), static_cast<int64_t>(data.size()));
    for (size_t piece : {1u, 3u, 55u, 56u, 63u, 64u, 65u, 127u}) {
        MD5Context ctx;
        md5Init(ctx);
        for (size_t at = 0; at < data.size(); at += piece) {
            // The last piece may be shorter: with 127, seven full pieces cover 889 bytes and 111
            // remain.
            size_t n = std::min(piece, data.size() - at);
            md5Update(ctx, data.data() + at, static_cast<int64_t>(n));
        }
        unsigned char digest[kMD5DigestSize];
        md5Final(ctx, digest);
        char hex[33];
        // Each call writes two digits and a terminator, which the next call overwrites; the last
        // one lands in hex[32].
        for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
        EXPECT_EQ(hex, whole) << "pieces of " << piece;
    }
}

TEST(MD5, UpdateWithACountOfZeroOrBelowChangesNothing) {
    MD5Context ctx;
    md5Init(ctx);
    md5Update(ctx, "abc", 3);
    MD5Context before = ctx;
    // Taken as unsigned, -5 would become a huge length and the read would run far past the three
    // letters.
    md5Update(ctx, "xyz", -5);
    md5Update(ctx, "xyz", 0);
    EXPECT_EQ(std::memcmp(&before, &ctx, sizeof ctx), 0);
    unsigned char digest[kMD5DigestSize];
    md5Final(ctx, digest);
    EXPECT_EQ(digest[0], 0x90);  // still MD5("abc")
}

TEST(MD5, FileHexMatchesMd5sumAroundTheReadSize) {
    // Digests computed with coreutils' md5sum over the same bytes.
    struct Case {
        size_t size;
        const char* digest;
    } cases[] = {
        {0, "d41d8cd98f00b204e9800998ecf8427e"},
        {1023, "6f8c42978a120e01a68357829a2d0d77"},
        {1024, "a66351d9c8f941b70a02eaf9c41e69c3"},
        {1025, "ee57403eb3428e1a0be41fad4a70b174"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        // The same file name is written again for each case, so each digest must come from the new
        // content alone.
        dir.write("f", pattern(c.size));
        char out[33];
        // Leaves no zero byte in the buffer, so the comparison also shows that md5FileHex ends its
        // text itself.
        std::memset(out, 'x', sizeof out);
        md5FileHex(dir.file("f").c_str(), out);
        EXPECT_STREQ(out, c.digest) << c.size << " bytes";
    }
}

TEST(MD5, FileHexOfAMissingFileOrNullPathLeavesTheOutputUntouched) {
    TempDir dir;
    // Recognisable text instead of a digest, so even a partial write or a cleared first byte would
    // show after either call.
    char out[33] = "previous content stays here....";
    md5FileHex(dir.file("missing").c_str(), out);
    EXPECT_STREQ(out, "previous content stays here....");
    md5FileHex(nullptr, out);
    EXPECT_STREQ(out, "previous content stays here....");
}
