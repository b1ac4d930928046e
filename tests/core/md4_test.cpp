/*
 * Checks MD4 digests against known values, through the one-call functions and through the begin,
 * update, final sequence. Binary digests pass through hexOf, so failures print readable text. The
 * tests vary how the input is split, since a context must carry a partly filled block from one
 * update to the next, and also look at copying a context and at its state after md4Final.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/hash/MD4.h"
#include "core/ids/Hash128.h"

namespace {

std::string hexOf(const unsigned char* digest) {
    // Borrows the hex formatting of Hash128; digest must point to at least Hash128::kSize bytes.
    Hash128 h;
    std::memcpy(h.data(), digest, Hash128::kSize);
    return h.toHexString();
}

// Digest of `data` fed to md4Update in pieces of the given sizes, cycling.
std::string digestInPieces(const std::string& data, const std::vector<size_t>& pieces) {
    MD4Context ctx;
    md4Begin(ctx);
    size_t pos = 0;
    for (size_t k = 0; pos < data.size(); ++k) {
        // pieces must not be empty and needs a size above zero, or the loop would never advance.
        // With 65 bytes and {7, 64, 3}, the updates take 7 and then the remaining 58.
        size_t n = pieces[k % pieces.size()];
        if (n > data.size() - pos) n = data.size() - pos;
        md4Update(ctx, data.data() + pos, n);
        pos += n;
    }
    unsigned char digest[kMD4DigestSize];
    md4Final(ctx, digest);
    return hexOf(digest);
}

}  // namespace

TEST(MD4, ReproducesTheRfc1320Suite) {
    struct Case {
        const char* text;
        const char* digest;
    };
    const Case cases[] = {
        {"", "31d6cfe0d16ae931b73c59d7e0c089c0"},
        {"a", "bde52cb31de33e46245e05fbdbd6fb24"},
        {"abc", "a448017aaf21d8525fc10ae87aa6729d"},
        {"message digest", "d9130a8164549fe818874806e1c7014b"},
        {"abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "043f8582f241db351ce627e153e7f0e4"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "e33b4ddc9c38f2199c3e7b164fcc0536"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(md4HashString(c.text).toHexString(), c.digest) << '"' << c.text << '"';
        unsigned char raw[kMD4DigestSize];
        md4HashBuffer(raw, c.text, std::strlen(c.text));
        EXPECT_EQ(hexOf(raw), c.digest) << '"' << c.text << '"';
    }
    // A null string must hash like the empty one.
    EXPECT_EQ(md4HashString(nullptr), md4HashString(""));
}

// Lengths around the padding boundaries (56 and 64 bytes modulo 64), checked
// against digests made by an independent implementation, each fed whole and in
// uneven pieces that straddle block edges.
TEST(MD4, PaddingBoundariesMatchAtAnyUpdateSplit) {
    struct Case {
        size_t length;
        const char* digest;
    };
    // Padding adds at least one byte and an eight-byte length: 55 bytes still fit into one block
    // of 64, while 56 need a second.
    const Case cases[] = {
        {55, "c889c81dd86c4d2e025778944ea02881"},  {56, "d5f9a9e9257077a5f08b0b92f348b0ad"},
        {57, "872097e6f78e3b53f890459d03bc6fb7"},  {63, "7ea3da77432d44c323671097d1348fc8"},
        {64, "52f5076fabd22680234a3fa9f9dc5732"},  {65, "330e377bf231f3cacfecc2c182fe7e5b"},
        {119, "e65dd227ccef97fa1d34d70189120f76"}, {120, "b03ddbd470b47c013e0c7ab2ddd763db"},
        {128, "cb4a20a561558e29460190c91dced59f"}, {1000, "5f1bf26a8067c9159b91f1440f7c9e8a"},
    };
    // 1000000 exceeds every length, so the data goes in whole. {63, 65} stops one byte short of a
    // block, then fills it and completes another; 130 covers two blocks and leaves two bytes over.
    const std::vector<std::vector<size_t>> splits = {{1000000}, {1}, {7, 64, 3}, {63, 65}, {130}};
    for (const Case& c : cases) {
        const std::string data(c.length, 'a');
        for (const auto& pieces : splits)
            EXPECT_EQ(digestInPieces(data, pieces), c.digest)
                << c.length << " bytes, first piece " << pieces[0];
    }
}

TEST(MD4, CrumbOfZeroBytesGivesTheKnownCrumbHash) {
    const std::vector<unsigned char> zeros(486'400, 0);
    Hash128 digest;
    md4HashBuffer(digest, zeros.data(), zeros.size());
    // Only the first 8 of the 16 digest bytes are compared.
    EXPECT_EQ(digest.toHexString().substr(0, 16), "4f0a29cf70a7a4bc");
}

TEST(MD4, ACopiedContextForksTheDigest) {
    MD4Context ctx;
    md4Begin(ctx);
    md4Update(ctx, "message ", 8);
    // Copied in the middle of a block, so the eight buffered bytes and the length must come along.
    // The updates then alternate, which would mix the digests if the two shared any state.
    MD4Context fork = ctx;
    md4Update(ctx, "digest", 6);
    md4Update(fork, "digesT", 6);

    Hash128 a, b;
    md4Final(ctx, a);
    md4Final(fork, b);
    EXPECT_EQ(a, md4HashString("message digest"));
    EXPECT_EQ(b, md4HashString("message digesT"));
}

TEST(MD4, FinalWipesTheContext) {
    MD4Context ctx;
    md4Begin(ctx);
    md4Update(ctx, "secret", 6);
    Hash128 digest;
    md4Final(ctx, digest);

    MD4Context zero;
    std::memset(&zero, 0, sizeof zero);
    // Compares the whole object byte by byte, so anything left in the state, the length or the
    // buffer fails the test.
    EXPECT_EQ(std::memcmp(&ctx, &zero, sizeof ctx), 0);
}
