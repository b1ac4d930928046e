// A file still being downloaded is offered to other peers: its file status
// ('P') carries the verified parts or crumbs, and another client downloads
// it from the partial file only, receiving nothing that was not yet there.
#include "ClientProcess.h"
#include "ScriptedPeer.h"
#include "TempDir.h"
#include "TransferClientKit.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using transferkit::freePort;
using transferkit::kGreeting;
using transferkit::readFile;
using transferkit::writeRandomFile;

constexpr uint64_t kPart = 9'728'000;

// One client process with its own HOME and door port, optionally sharing a
// file from its incoming directory.
using Peer = transferkit::ServingClient;

std::string hashBytes(const Hash128& h) { return std::string(reinterpret_cast<const char*>(h.data()), 16); }

// A link with the part hashes ("p="), so that parts verify as they fill.
std::string linkFor(const scripted::FileHashes& hashes, const std::vector<std::string>& locators) {
    return transferkit::fileLink(hashes, locators, "big.bin", hashes.parts.size() > 1);
}

std::string hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

// Asks once more for the file's status over the asker's session ('O') and
// waits up to 2 s for the answer ('P', or 'H' while the download is not yet
// registered with the share store). The newest 'P' so far in hex (the file
// hash, then the map); empty when none came.
std::string askStatus(scripted::ScriptedPeer& asker, scripted::Session& session, const Hash128& fileHash) {
    const size_t before = asker.count('P') + asker.count('H');
    session.sendFrame('O', hashBytes(fileHash));
    waitFor([&] { return asker.count('P') + asker.count('H') > before; }, 2s, 10ms);
    std::string last;
    for (const scripted::Packet& p : asker.packets())
        if (p.opcode == 'P') last = hex(p.payload);
    return last;
}

// Whether the client at door answers a peer asking for the file's name.
bool offersFile(uint16_t door, const std::string& path, const scripted::FileHashes& hashes, uint8_t seed) {
    return transferkit::sharesFile(door, path, hashes, seed, [](scripted::Session&, const scripted::Packet&) { return true; });
}

}  // namespace

// The exact 'P' a downloading client sends for its partial file: a part map
// of floor(size / 9,728,000) + 1 bits to a peer of revision 0, the crumb map
// to a peer of revision 1; only verified parts and crumbs are set.
TEST(PartialServing, FileStatusOfAPartialFileIsExactBytes) {
    struct Case {
        const char* name;
        uint64_t size;
        bool servePartZero;  // the source serves part 0 and nothing else
        int32_t revision;    // of the peer asking
        std::string status;  // hex after the file hash
    };
    const Case cases[] = {
        {"9,728,000 bytes, nothing yet, part map", kPart, false, 0, "0200" "00"},
        {"9,728,000 bytes, nothing yet, crumb map", kPart, false, 1, "1400" "000000"},
        {"two parts, the first verified, part map", 2 * kPart, true, 0, "0300" "01"},
        {"two parts, the first verified, crumb map", 2 * kPart, true, 1, "2800" "ffff0f000000"},
    };
    TempDir data;
    uint32_t seed = 40;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const std::string path = data.file("f" + std::to_string(seed) + ".bin");
        writeRandomFile(path, k.size, seed++);
        const scripted::FileHashes hashes = scripted::FileHashes::of(path);

        // The source: part 0 when asked to, never anything else.
        scripted::PeerOptions sourceOptions;
        sourceOptions.path = path;
        sourceOptions.hashes = &hashes;
        sourceOptions.idSeed = 1;
        scripted::ScriptedPeer* source = nullptr;
        const bool servePartZero = k.servePartZero;
        sourceOptions.hook = [&source, servePartZero](scripted::Session& s, const scripted::Packet& p) {
            if (p.opcode != 'G') return false;
            if (!servePartZero || p.payload.size() < 40 || source == nullptr) return true;
            for (int r = 0; r < 3; ++r) {
                const uint64_t start = scripted::get32(p.payload, 16 + 4 * r);
                const uint64_t end = scripted::get32(p.payload, 28 + 4 * r);
                if (start < end && end <= kPart) source->serveRange(s, start, end);
            }
            return true;
        };
        // Its part map offers part 0 only.
        if (servePartZero) sourceOptions.statusBits = {true, false, false};
        scripted::ScriptedPeer sourcePeer(sourceOptions);
        source = &sourcePeer;

        Peer client;
        ASSERT_TRUE(client.process->waitForOutput(kGreeting)) << client.tail();
        client.process->send("dllink " + linkFor(hashes, {sourcePeer.locator()}) + "\n");
        ASSERT_TRUE(client.process->waitForOutput("Downloading: big.bin")) << client.tail();

        // A second peer that never answers asks for the file status until
        // the answer shows what the case expects.
        scripted::PeerOptions askerOptions;
        askerOptions.path = path;
        askerOptions.hashes = &hashes;
        askerOptions.idSeed = 2;
        askerOptions.revision = k.revision;
        askerOptions.hook = [](scripted::Session&, const scripted::Packet&) { return true; };
        scripted::ScriptedPeer asker(askerOptions);
        scripted::Session* session = asker.connectTo(client.door, 10s);
        ASSERT_NE(session, nullptr) << client.tail();
        const std::string expected = hex(hashBytes(hashes.fileHash)) + k.status;
        std::string last;
        const bool matched = waitFor(
            [&] {
                last = askStatus(asker, *session, hashes.fileHash);
                return last == expected;
            },
            60s, 200ms);
        bool status = false;
        bool noFileAfterStatus = false;
        for (const scripted::Packet& p : asker.packets()) {
            if (p.opcode == 'P')
                status = true;
            else if (p.opcode == 'H' && status)
                noFileAfterStatus = true;
        }
        if (!matched) {
            client.process->send("vd\nm 1 v\n");
            client.process->waitForOutput("file name:", 5s);
        }
        std::string seen;
        for (const scripted::Packet& p : sourcePeer.packets()) seen += static_cast<char>(p.opcode);
        EXPECT_TRUE(matched) << "last 'P' " << last << "\nexpected " << expected << "\nsource saw " << seen << "\n"
                             << client.tail();
        EXPECT_FALSE(noFileAfterStatus) << "the partial file was reported as not shared after its status";
        client.quit();
    }
}

// B downloads from A, which offers the first part only, while C downloads
// the same file from B alone: C gets that part from B's partial file. Then
// B finds a source of the whole file and finishes; C, asking B again, gets
// the rest, finishing no earlier than B; both files are byte-identical with
// the original. B stays partial until the test lets it finish, so nothing
// here hangs on a transfer rate.
TEST(PartialServing, AClientDownloadsFromAnotherClientsPartialFile) {
    TempDir data;
    const std::string original = data.file("original.bin");
    constexpr uint64_t kSize = kPart + 1'000'000;
    writeRandomFile(original, kSize, 11);
    const scripted::FileHashes hashes = scripted::FileHashes::of(original);

    scripted::PeerOptions firstPartOptions = transferkit::servingPeer(original, hashes, 1);
    firstPartOptions.statusBits = {true, false};
    scripted::ScriptedPeer a(firstPartOptions);
    Peer b;
    Peer c;
    for (Peer* p : {&b, &c}) ASSERT_TRUE(p->process->waitForOutput(kGreeting)) << p->tail();

    b.process->send("dllink " + linkFor(hashes, {a.locator()}) + "\n");
    ASSERT_TRUE(b.process->waitForOutput("Downloading: big.bin")) << b.tail();
    // B offers the file as soon as its partial file exists.
    ASSERT_TRUE(offersFile(b.door, original, hashes, 31)) << b.tail();

    // C starts once B's part map shows the first part verified.
    scripted::PeerOptions askerOptions;
    askerOptions.path = original;
    askerOptions.hashes = &hashes;
    askerOptions.idSeed = 32;
    askerOptions.revision = 0;
    askerOptions.hook = [](scripted::Session&, const scripted::Packet&) { return true; };
    scripted::ScriptedPeer asker(askerOptions);
    scripted::Session* session = asker.connectTo(b.door, 10s);
    ASSERT_NE(session, nullptr) << b.tail();
    const std::string firstPartVerified = hex(hashBytes(hashes.fileHash)) + "0200" "01";
    std::string bStatus;
    ASSERT_TRUE(waitFor([&] { return (bStatus = askStatus(asker, *session, hashes.fileHash)) == firstPartVerified; },
                        60s, 200ms))
        << "B's part map " << bStatus << "\n" << b.tail();
    c.process->send("dllink " + linkFor(hashes, {b.locator()}) + "\n");
    ASSERT_TRUE(c.process->waitForOutput("Downloading: big.bin")) << c.tail();

    // B is C's only source and cannot finish yet: bytes C holds came from
    // B's partial file. (B's "vu" is no proof: a part crosses the loopback
    // faster than a poll sees the upload.)
    bool servedWhilePartial = false;
    const bool served = waitFor(
        [&] {
            servedWhilePartial = transferkit::transferredKiB(*c.process, "big.bin") > 0 && !b.holds(kSize);
            return servedWhilePartial;
        },
        60s, 300ms);
    if (!served) {
        c.process->send("vd\nm 1 v\n");
        c.process->waitForOutput("file name:", 5s);
    }
    EXPECT_TRUE(servedWhilePartial) << "C got nothing from B's partial file\nC:\n" << c.tail() << "\nB:\n" << b.tail();

    // A source of the whole file lets B finish.
    scripted::ScriptedPeer whole(transferkit::servingPeer(original, hashes, 2));
    b.process->send("dllink " + linkFor(hashes, {whole.locator()}) + "\n");

    bool bDone = false;
    bool cDoneFirst = false;
    const bool done = waitFor(
        [&] {
            // C first: when C holds the whole file, B must already hold it.
            const bool cDone = c.holds(kSize);
            if (!bDone) bDone = b.holds(kSize);
            if (cDone && !bDone) cDoneFirst = true;
            return cDone;
        },
        120s, 300ms);
    if (!done) {
        c.process->send("vd\nm 1 v\n");
        c.process->waitForOutput("file name:", 5s);
        b.process->send("vd\nvq\n");
        b.process->waitForOutput("file name:", 5s);
    }
    ASSERT_TRUE(done) << "C:\n" << c.tail() << "\nB:\n" << b.tail();
    EXPECT_FALSE(cDoneFirst) << "C finished before B had the file";
    EXPECT_TRUE(readFile(b.incoming()) == readFile(original)) << "B's file differs";
    EXPECT_TRUE(readFile(c.incoming()) == readFile(original)) << "C's file differs";
    // Nothing C received failed its hashes.
    EXPECT_EQ(c.process->output().find("Corruption found in"), std::string::npos) << c.tail();
    EXPECT_EQ(c.process->output().find("Corrupted Download"), std::string::npos) << c.tail();

    c.quit();
    b.quit();
}

// A download limit slows a client-to-client download but never stalls it: a
// 30,000,000-byte file at 3,000 KB/s arrives in about ten seconds, far
// within the deadline (a stall would idle a source for 180 s).
TEST(DownloadLimit, ADownloadUnderALimitKeepsFlowing) {
    TempDir data;
    const std::string original = data.file("original.bin");
    constexpr uint64_t kSize = 30'000'000;
    writeRandomFile(original, kSize, 12);
    const scripted::FileHashes hashes = scripted::FileHashes::of(original);

    Peer a(original);
    Peer b;
    for (Peer* p : {&a, &b}) ASSERT_TRUE(p->process->waitForOutput(kGreeting)) << p->tail();
    ASSERT_TRUE(offersFile(a.door, original, hashes, 32)) << a.tail();
    b.process->send("dumax 3000 0\n");
    b.process->send("dllink " + linkFor(hashes, {a.locator()}) + "\n");
    ASSERT_TRUE(b.process->waitForOutput("Downloading: big.bin")) << b.tail();
    const auto begin = std::chrono::steady_clock::now();
    const bool done = waitFor([&] { return b.holds(kSize); }, 120s, 300ms);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    if (!done) {
        b.process->send("vd\nm 1 v\n");
        b.process->waitForOutput("file name:", 5s);
    }
    ASSERT_TRUE(done) << b.tail() << "\nA:\n" << a.tail();
    std::printf("30 MB under 3000 KB/s took %.1f s\n", seconds);
    EXPECT_TRUE(readFile(b.incoming()) == readFile(original));
    b.quit();
    a.quit();
}
