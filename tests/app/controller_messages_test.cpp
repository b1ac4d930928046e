// The controller protocol's bytes in both directions: what the client sends
// (built from plain values) and what it reads from a controller.
#include "app/controller/ControllerHandles.h"
#include "app/controller/ControllerMessages.h"
#include "app/controller/ControllerProtocol.h"
#include "app/controller/ControllerRequest.h"
#include "core/records/MetaList.h"
#include "core/records/MetaTag.h"
#include "core/records/Service.h"
#include "i4min/file/i4_ram_file.h"
#include "net/frame/TCPPacket.h"
#include "net/peer/UserMeta.h"
#include "share/records/FileList.h"
#include "share/records/FileMeta.h"
#include "share/search/Search.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Turns each byte into two lowercase digits, so a mismatch in a binary message shows up readable
// in the test output. Iterating as unsigned char matters: with a signed char, a byte such as 0xab
// would be negative and index kHex out of bounds.
std::string hex(const std::string& bytes)
{
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
    return out;
}


// Low byte first, and only the low 16 bits of v are kept; le32 relies on that when it passes the
// whole value for its first half. For example le16(10300), 0x283C, gives 3c 28.
std::string le16(uint32_t v) { return {char(v & 0xFF), char((v >> 8) & 0xFF)}; }
std::string le32(uint32_t v) { return le16(v) + le16(v >> 16); }
std::string f32(float v)
{
    // memcpy takes the float's bit pattern without breaking aliasing rules, and le32 then fixes
    // the byte order whatever the host's is.
    uint32_t bits = 0;
    std::memcpy(&bits, &v, 4);
    return le32(bits);
}
// A text on the wire is a 16-bit byte count followed by the bytes, with no terminator. Sizes above
// 65535 would wrap in le16, so expected values for longer texts can't be built with this.
std::string str(const std::string& s) { return le16(uint32_t(s.size())) + s; }

// Fills the hash with consecutive bytes, so hashOf(0x10) is 10 11 12 up to 1f. A swapped, shifted
// or truncated hash is then visible in a comparison, which a constant fill would hide.
Hash128 hashOf(uint8_t first)
{
    Hash128 h;
    for (size_t i = 0; i < Hash128::kSize; ++i) h.data()[i] = uint8_t(first + i);
    return h;
}
std::string raw(const Hash128& h) { return std::string(reinterpret_cast<const char*>(h.data()), Hash128::kSize); }

// Gives the bytes the record itself writes through toNetwork. Expected values built from it check
// how a message embeds a record, not the record's own layout.
template <typename Record>
std::string networkForm(Record& record)
{
    i4SelfCleaningRamFile file(64, 256);
    record.toNetwork(&file);
    // The bytes are copied out here because the buffer belongs to the local file object and ends
    // with it.
    return std::string(reinterpret_cast<const char*>(file.memoryAt(0)), size_t(file.size()));
}

}  // namespace

TEST(ControllerMessages, EveryFixedLayoutMatchesItsBytes)
{
    ctl::DiskStatus disk{1.5f, 2048.0f, 0x0100007F, 3, 4};
    // The second entry sits at the edges: 0xFFFFFFFF in the 32-bit field, 99 in the percent byte
    // and zero in the last one, so a narrowed or signed field would show.
    std::vector<ctl::DownloadEntry> downloads{{9, 3, 1.5f, 1000, 50, 2}, {11, 4, 0.0f, 0xFFFFFFFF, 99, 0}};
    std::vector<ctl::UploadEntry> uploads{{2, 0.25f}};
    // Each expected string starts with the opcode byte, for example 0xab for 171. Where a zero
    // byte is needed, it comes from le16, le32 or a std::string with an explicit length, since a
    // plain literal would end at the zero. In the 175 row, four zero bytes stand between 2048.0f
    // and 0x0100007F that match none of the five values given to disk.
    struct Case {
        const char* what;
        std::string body;
        std::string expected;
    } cases[] = {
        {"171", ctl::encodeEmpty(ctl_op::kFriendsChanged), "\xab"},
        {"172", ctl::encodeSharedDirs({"/a", "/bc"}), "\xac" + le16(2) + str("/a") + str("/bc")},
        {"172 empty", ctl::encodeSharedDirs({}), "\xac" + le16(0)},
        {"174", ctl::encodeAvailability(7, {{0, 972800, 2}, {972800, 1500000, 0xFFFF}}),
         "\xae" + le32(7) + le16(2) + le32(0) + le32(972800) + le16(2) + le32(972800) + le32(1500000) + le16(0xFFFF)},
        {"175", ctl::encodeDiskStatus(disk),
         "\xaf" + f32(1.5f) + f32(2048.0f) + le32(0) + le32(0x0100007F) + le16(3) + le16(4)},
        {"180 keeps percent signs", ctl::encodeLine(ctl_op::kLine, "50% done %s"), "\xb4" + str("50% done %s")},
        {"181", ctl::encodeLine(ctl_op::kLoggedLine, "x"), "\xb5" + str("x")},
        {"189", ctl::encodeDownloadGone(hashOf(1)), "\xbd" + raw(hashOf(1))},
        {"193", ctl::encodeSlotCount(5), "\xc1" + le32(5)},
        {"195", ctl::encodeHashing("file.mp3"), "\xc3" + str("file.mp3")},
        {"197", ctl::encodeDownloadStatus(downloads),
         "\xc5" + le16(2) + le32(9) + "\x03" + f32(1.5f) + le32(1000) + "\x32\x02" + le32(11) + "\x04" + f32(0.0f) +
             le32(0xFFFFFFFF) + std::string("\x63\x00", 2)},
        {"200", ctl::encodeUploadStatus(uploads), "\xc8" + le16(1) + le32(2) + f32(0.25f)},
    };
    for (const Case& c : cases) EXPECT_EQ(hex(c.body), hex(c.expected)) << c.what;
    // The 3 is the opcode plus the 16-bit entry count. A download entry is 4 + 1 + 4 + 4 + 1 + 1 =
    // 15 bytes, so two entries make 33 in all.
    EXPECT_EQ(ctl::encodeDownloadStatus(downloads).size(), 3u + 2 * ctl::kDownloadEntrySize);
    EXPECT_EQ(ctl::encodeUploadStatus(uploads).size(), 3u + ctl::kUploadEntrySize);
}

TEST(ControllerMessages, StatusBlockFieldsInOrder)
{
    ctl::StatusBlock s;
    s.version = 10300;
    s.maxDownload = 10.0f;
    s.maxUpload = 5.0f;
    s.peerPort = 4662;
    // Sent as 16 bits early in the message, while maxConnections goes out as 32 bits near the end;
    // both have to be filled in.
    s.maxConnectionsShort = 45;
    s.userName = "alice";
    s.tempDir = "/t";
    s.incomingDir = "/in";
    s.pmAllow = 2;
    s.saveCorrupted = 1;
    s.verifyCancel = 0;
    s.adminPort = 4663;
    s.maxConnections = 45;
    // The expected bytes hold the fixed value 329243, so this test also pins kBuildDate and fails
    // if that constant changes alone.
    s.buildDate = ctl::buildDateValue(ctl::kBuildDate);
    s.lineSpeed = 100.0f;
    s.processId = 1234;
    // Three zero bytes with no field set above stand between incomingDir and pmAllow. They and the
    // zero for verifyCancel are built with a count, because a "\0" literal would add nothing to
    // the string.
    const std::string expected = "\xc7" + le16(10300) + f32(10.0f) + f32(5.0f) + le16(4662) + le16(45) + str("alice") +
                                 str("/t") + str("/in") + std::string(3, '\0') + "\x02\x01" + std::string(1, '\0') +
                                 le16(4663) + le32(45) + le32(329243) + f32(100.0f) + le32(1234);
    EXPECT_EQ(hex(ctl::encodeStatus(s)), hex(expected));
}

TEST(ControllerMessages, RecordCarryingMessagesEmbedTheRecordForms)
{
    FileMeta file;
    file.setHash(hashOf(0x10));
    file.setName("song.mp3");
    file.setSize(1234567);
    EXPECT_EQ(hex(ctl::encodeDownload(file, 2, "/tmp/1.part.met", 42)),
              hex("\xbc" + networkForm(file) + "\x02" + str("/tmp/1.part.met") + le32(42)));

    UserMeta user(0x0100007F, 4662);
    user.setUserId(hashOf(0x40));
    user.setName("bob");
    EXPECT_EQ(hex(ctl::encodeUploadSlot(3, "song.mp3", user, hashOf(0x10))),
              hex("\xc9" + le32(3) + str("song.mp3") + networkForm(user) + raw(hashOf(0x10))));

    Service entry;
    entry.serviceId = hashOf(0x20);
    entry.descId = hashOf(0x30);
    entry.setOrAddTag("DLLE", "t", TAG_STRING);
    i4SelfCleaningRamFile wire(64, 256);
    // A Service is embedded in its toWire form, not through toNetwork as the other records are, so
    // networkForm can't be used here.
    entry.toWire(&wire);
    const std::string wireBytes(reinterpret_cast<const char*>(wire.memoryAt(0)), size_t(wire.size()));
    // Pins the start of the record independently of the encoder: serviceId first, then descId, 16
    // bytes each.
    EXPECT_EQ(wireBytes.substr(0, 32), raw(hashOf(0x20)) + raw(hashOf(0x30)));
    EXPECT_EQ(hex(ctl::encodeDhtResult(entry)), hex("\xba" + wireBytes));

    FileList list;
    // The list gets a heap copy, so the deleteAll below doesn't involve the local file, which
    // still serves to build the expected bytes.
    list.add(new FileMeta(file));
    EXPECT_EQ(hex(ctl::encodeSharedFiles(list)), hex("\xad" + le32(1) + networkForm(file)));
    list.deleteAll();
}

TEST(ControllerMessages, LongTextIsCutAndNeverExceedsTheStringLimit)
{
    const std::string line = ctl::encodeLine(ctl_op::kLine, std::string(5000, 'a'));
    // Skips the opcode to read the length field: it must state the cut length, not the original
    // 5000, or a reader would run past the text.
    EXPECT_EQ(line.substr(1, 2), le16(2047));
    EXPECT_EQ(line.size(), 3u + 2047);
    const std::string dirs = ctl::encodeSharedDirs({std::string(70000, 'd')});
    // Offset 3 passes the opcode and the 16-bit directory count. Without the cut, 70000 would wrap
    // in a 16-bit length to 4464 and the bytes after it would be misread.
    EXPECT_EQ(dirs.substr(3, 2), le16(65534));
}

TEST(ControllerMessages, FrameCarriesProtocolByteLengthAndBody)
{
    TCPPacket* packet = ctl::controllerFrame(ctl::encodeSlotCount(5));
    const std::string bytes(reinterpret_cast<const char*>(packet->data()), size_t(packet->stream().size()));
    // The length field counts the body alone: opcode plus a 32-bit value makes 5, although the
    // whole frame is 10 bytes.
    EXPECT_EQ(hex(bytes), hex("\xe3" + le32(5) + "\xc1" + le32(5)));
    // The caller owns the packet that controllerFrame returns.
    delete packet;
}

// The value packs years since 2000 above bit 16, the month in the next byte and the day in the
// lowest. Jun 27 2005 is 5 * 65536 + 6 * 256 + 27 = 329243. Full month names work too, and an
// unknown month, a day of 0 or 32, a year before 2000, or missing parts give 0.
TEST(ControllerMessages, BuildDateValues)
{
    struct Case {
        const char* text;
        uint32_t value;
    } cases[] = {
        {"Jun 27 2005", 329243},
        {"January 5 2010", 1u << 8 | 5 | 10u << 16},
        {"Dec 31 2000", 12u << 8 | 31},
        {"Foo 1 2005", 0},
        {"Jun 0 2005", 0},
        {"Jun 32 2005", 0},
        {"Jun 3 1999", 0},
        {"Jun 3", 0},
        {"", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(ctl::buildDateValue(c.text), c.value) << c.text;
    EXPECT_EQ(ctl::buildDateValue(nullptr), 0u);
}

// Rounds to the nearest percent but holds anything short of 1.0 at 99: 0.125 becomes 13, while
// 0.996 would round to 100 and stays 99. Negative fractions give 0.
TEST(ControllerMessages, PercentNeverClaimsCompleteBeforeItIs)
{
    struct Case {
        double fraction;
        uint8_t percent;
    } cases[] = {{0.0, 0}, {0.5, 50}, {0.125, 13}, {0.994, 99}, {0.996, 99}, {0.99999, 99}, {1.0, 100}, {-1.0, 0}};
    // The casts make a failure print numbers; gtest would show uint8_t values as characters.
    for (const Case& c : cases) EXPECT_EQ(int(ctl::availabilityPercent(c.fraction)), int(c.percent)) << c.fraction;
}

TEST(ControllerMessages, AvailabilityRunsJoinEqualNeighbours)
{
    using Runs = std::vector<ctl::AvailabilityRun>;
    // A part covers 486400 bytes, and a run's end is where the next one starts. A file smaller
    // than one part ends its run at the file size.
    EXPECT_EQ(ctl::availabilityRuns({5}, 1000), (Runs{{0, 1000, 5}}));
    EXPECT_EQ(ctl::availabilityRuns({}, 1000), (Runs{{0, 1000, 0}}));
    // The first two parts join into 0 to 972800, the third ends at 3 * 486400 = 1459200, and the
    // last is cut to the file size. The -1 becomes 0xFFFF and stays distinct from a count of 0.
    EXPECT_EQ(ctl::availabilityRuns({2, 2, 0, -1}, 1500000),
              (Runs{{0, 972800, 2}, {972800, 1459200, 0}, {1459200, 1500000, 0xFFFF}}));
    EXPECT_EQ(ctl::availabilityRuns({1, 1, 1}, 1400000), (Runs{{0, 1400000, 1}}));
}

// A length prefix larger than the bytes that remain makes the read fail, as does a hash shorter
// than 16 bytes. Extra bytes after a complete payload are accepted, and so is an opcode the reader
// doesn't know, so a true result doesn't mean that the opcode is a known one.
TEST(ControllerRequests, PayloadsAreReadOnlyWithinTheirBytes)
{
    const std::string hash = raw(hashOf(0x50));
    struct Case {
        const char* what;
        uint8_t opcode;
        std::string payload;
        bool ok;
    } cases[] = {
        {"login", 100, str("alice") + str("s3cret"), true},
        {"login with lying name length", 100, le16(9) + "alice", false},
        {"login without password", 100, str("alice"), false},
        {"login with half a length", 100, std::string("\x05", 1), false},
        {"empty login", 100, "", false},
        {"command", 102, str("echo hello"), true},
        {"command with lying length", 102, le16(200) + "echo", false},
        {"command with bytes after it", 102, str("vd") + "zz", true},
        {"pause", 208, hash, true},
        {"pause with 15 bytes", 208, hash.substr(0, 15), false},
        {"resume empty", 209, "", false},
        {"cancel", 210, hash, true},
        {"availability", 227, hash, true},
        {"priority", 211, hash + "\x02", true},
        {"priority without value", 211, hash, false},
        {"file priority", 229, hash + "\x01", true},
        {"file priority short", 229, hash.substr(0, 3), false},
        {"216", 216, le16(7), true},
        {"216 short", 216, "\x07", false},
        {"download result", 207, hash, true},
        {"download file garbage", 226, "\xff\xff\xff", false},
        {"download file empty", 226, "", false},
        {"search garbage", 202, "\xff\xff\xff\xff", false},
        {"search empty", 202, "", false},
        {"subscribe with extra bytes", 217, "abc", true},
        {"quit", 101, "", true},
        {"unknown opcode", 250, "\x01\x02", true},
    };
    for (const Case& c : cases) {
        // A fresh request for each row, so fields read by an earlier row can't affect a later one.
        ctl::ControllerRequest request;
        EXPECT_EQ(ctl::readControllerRequest(c.opcode, reinterpret_cast<const uint8_t*>(c.payload.data()),
                                             c.payload.size(), request),
                  c.ok)
            << c.what;
    }
}

TEST(ControllerRequests, FieldsArriveByteForByte)
{
    ctl::ControllerRequest login;
    // The explicit 5 keeps the zero byte inside the name; the reader must go by the length prefix
    // and not stop there as a C string would.
    const std::string payload = str(std::string("al\0ce", 5)) + str("s3cret");
    ASSERT_TRUE(ctl::readControllerRequest(100, reinterpret_cast<const uint8_t*>(payload.data()), payload.size(), login));
    EXPECT_EQ(login.name, std::string("al\0ce", 5));
    EXPECT_EQ(login.password, "s3cret");

    ctl::ControllerRequest priority;
    const std::string p2 = raw(hashOf(0x50)) + "\x03";
    ASSERT_TRUE(ctl::readControllerRequest(211, reinterpret_cast<const uint8_t*>(p2.data()), p2.size(), priority));
    EXPECT_TRUE(priority.hash == hashOf(0x50));
    // The single byte that follows the 16-byte hash.
    EXPECT_EQ(priority.value, 3);

    FileMeta file;
    file.setHash(hashOf(0x60));
    file.setName("a.txt");
    file.setSize(100);
    const std::string record = networkForm(file);
    ctl::ControllerRequest download;
    ASSERT_TRUE(ctl::readControllerRequest(226, reinterpret_cast<const uint8_t*>(record.data()), record.size(), download));
    // An ASSERT, because the lines below dereference record.
    ASSERT_NE(download.record, nullptr);
    EXPECT_TRUE(download.record->getHash() == hashOf(0x60));
    EXPECT_STREQ(download.record->getName(), "a.txt");
}

// Case and surrounding blanks are ignored, but q must be the whole line: "q now" and "quit" don't
// quit.
TEST(ControllerRequests, OnlyTheBareQuitWordQuits)
{
    struct Case {
        const char* line;
        bool quits;
    } cases[] = {{"q", true}, {" Q ", true}, {"q now", false}, {"quit", false}, {"", false}, {"echo q", false}};
    for (const Case& c : cases) EXPECT_EQ(ctl::isQuitLine(c.line), c.quits) << "'" << c.line << "'";
}

TEST(ControllerHandles, IdsAreStableUniqueAndNeverReused)
{
    // The two tables are set up with different first arguments and the same second one, which
    // keeps their ids apart even for the same object; those of slots are even.
    ctl::HandleTable downloads(1, 2);
    ctl::HandleTable slots(2, 2);
    // Only the addresses of these serve, as keys; their values play no part.
    int a = 0, b = 0, c = 0;
    const uint32_t idA = downloads.idFor(&a);
    const uint32_t idB = downloads.idFor(&b);
    EXPECT_NE(idA, 0u);
    EXPECT_NE(idA, idB);
    EXPECT_EQ(downloads.idFor(&a), idA);
    EXPECT_NE(slots.idFor(&a), idA);  // the two kinds never share an id
    EXPECT_EQ(slots.idFor(&c) % 2, 0u);

    downloads.forget(&a);
    // find returns 0 for an object without an id and doesn't assign one, which is why idFor must
    // never hand out 0.
    EXPECT_EQ(downloads.find(&a), 0u);
    const uint32_t again = downloads.idFor(&a);
    EXPECT_NE(again, idA);  // an object at a freed address is a new object
    EXPECT_NE(again, idB);

    // Drops whatever isn't listed, here the entry for a, while b keeps the id it already had.
    downloads.keepOnly({&b});
    EXPECT_EQ(downloads.size(), 1u);
    EXPECT_EQ(downloads.find(&b), idB);
}
