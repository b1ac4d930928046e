// The transfer peer messages: the exact answers the handler gives, the part
// map of a peer ('P', including the bit count of a 9,728,000-byte file),
// and hostile packets: wrong 'F' lengths, lying counts, out-of-range
// notices, huge string lengths, tags we never asked for, call-backs to low
// IDs and every opcode cut short.
#include "SourceTestKit.h"

#include <list>

#include "core/records/MetaTag.h"
#include "i4min/error/i4_error.h"
#include "i4min/file/i4_ram_file.h"
#include "OneFileStore.h"
#include "share/store/AccessGateway.h"
#include "transfer/download/DownloadStates.h"
#include "transfer/sources/FileSource.h"
#include "transfer/sources/FileSourceStates.h"
#include "transfer/handlers/HandlerSourceHandle.h"
#include "transfer/handlers/OtherFileSource.h"
#include "transfer/handlers/OtherUpload.h"
#include "transfer/upload/UploadPool.h"
#include "transfer/handlers/ProtocolManager.h"
#include "transfer/gateway/TransferConMessageHandler.h"
#include "transfer/gateway/TransferGateway.h"

using namespace srckit;

namespace {

constexpr uint64_t kPart = kPartSize;

std::string bytes(const std::string& hexText) {
    std::string out;
    for (size_t i = 0; i + 1 < hexText.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(hexText.substr(i, 2), nullptr, 16)));
    return out;
}
std::string text(const std::string& s) { return le16(static_cast<uint16_t>(s.size())) + hex(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

class HandlerTest : public DownloadFixture {
public:
    void SetUp() override {
        DownloadFixture::SetUp();
        // The shared file: two parts, with part and crumb hashes.
        sharedData = partialkit::makeData(kPart + 1, 3);
        store.file = partialkit::makeMeta("shared.bin", sharedData);
        store.file.setPath("/data/shared.bin");
        const char* artist = "Somebody";
        store.file.setOrAddTag("Artist", artist, TAG_STRING);
        gateway = std::make_unique<TransferGatewayImp>(&store, &service);
        pool = &gateway->downloads();
    }
    void TearDown() override {
        for (RecordingConnection& c : conns) service.removeConnection(&c);
        DownloadFixture::TearDown();
        gateway.reset();
    }

    RecordingConnection& connect(uint8_t seed, bool extended = true) {
        RecordingConnection& c = conns.emplace_back(peerUser(seed, extended));
        service.addConnection(&c);
        return c;
    }
    // Hands the packet to the handler as the connection service would; true
    // when it read without running out of bytes.
    bool deliver(RecordingConnection& c, uint8_t opcode, const std::string& payloadHex) {
        const std::string payload = bytes(payloadHex);
        i4SelfCleaningRamFile stream(0, static_cast<int64_t>(payload.size()) + 16);
        if (!payload.empty()) stream.write(payload.data(), static_cast<int64_t>(payload.size()));
        stream.seek(0);
        try {
            gateway->messageHandler().handleMessage(&c.peer, opcode, &stream);
        } catch (const i4_err&) {
            return false;
        }
        return true;
    }
    // A source of the download on c, waiting for the peer's part map.
    FileSource* sourceOn(RecordingConnection& c) {
        auto* s = static_cast<FileSource*>(download->addSourceForUser(c.peer, &c));
        s->connectionEstablished(&c);
        EXPECT_EQ(s->getStateCode(), fss::kWaitForChunksBQ);
        c.take();
        return s;
    }
    std::string sharedHex() const { return hex(store.file.getHash()); }

    ScriptedService service;
    OneFileStore store;
    std::vector<unsigned char> sharedData;
    std::unique_ptr<TransferGatewayImp> gateway;
    std::list<RecordingConnection> conns;
};

TEST_F(HandlerTest, AnswersToRequestsForASharedFileAreExactBytes) {
    RecordingConnection& c = connect(1);
    const std::string h = sharedHex();
    std::string set = "01";
    for (const Hash128& p : store.file.partHashes()) set += hex(p);
    set += "01";
    for (uint64_t crumb : store.file.crumbHashes()) {
        uint8_t b[8];
        for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(crumb >> (8 * i));
        set += hex(b, 8);
    }
    struct Case {
        const char* name;
        uint8_t opcode;
        std::string payload;
        std::vector<std::string> answers;
    };
    const Case cases[] = {
        {"file name", 'X', h, {frameHex("59" + h + text("shared.bin"))}},
        {"file status of a complete file: no bits", 'O', h, {frameHex("50" + h + "0000")}},
        {"part hashes", 'Q', h, {frameHex("52" + h + "0200" + hex(store.file.partHashes()[0]) + hex(store.file.partHashes()[1]))}},
        {"hash set with crumbs", 'i', h, {frameHex("68" + h + set)}},
        {"source extension", 'e', h, {frameHex("67" + h)}},
        {"a tag asked for by name", 'm', h + "0300" + text("Artist") + text("nothing") + text("Priority"),
         {frameHex("6e" + h + text("Artist") + text("Somebody"))}},
        {"name of a file we do not share", 'X', std::string(32, 'a'), {}},
        {"status of a file we do not share", 'O', std::string(32, 'a'), {frameHex("48" + std::string(32, 'a'))}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_TRUE(deliver(c, k.opcode, k.payload));
        EXPECT_EQ(c.take(), k.answers);
    }
}

TEST_F(HandlerTest, APacketFromAUserWithoutAConnectionIsDroppedUnread) {
    RecordingConnection stranger(peerUser(2, true));
    const std::string payload = bytes(sharedHex());
    i4SelfCleaningRamFile stream(0, 64);
    stream.write(payload.data(), static_cast<int64_t>(payload.size()));
    stream.seek(0);
    gateway->messageHandler().handleMessage(&stranger.peer, 'X', &stream);
    EXPECT_EQ(stream.tell(), 0);
    EXPECT_TRUE(stranger.frames.empty());
}

// The part map of a 9,728,000-byte file (20 crumbs): parts are counted as
// floor(size / 9,728,000) + 1 = 2.
TEST_F(HandlerTest, PartMapBitCountsOfANineMillionByteFile) {
    makeDownload(kPart, 7, true);
    ASSERT_EQ(download->numCrumbs(), 20u);
    struct Case {
        const char* name;
        std::string bits;  // u16 count and bytes, as hex
        bool taken;
        uint32_t offered;  // crumbs offered after it
    };
    const Case cases[] = {
        {"no bits: the whole file", "0000", true, 20},
        {"2 part bits, the first set", "0200" "01", true, 20},
        {"2 part bits, none set", "0200" "00", true, 0},
        {"20 crumb bits, 3 set", "1400" "070000", true, 3},
        {"1 bit", "0100" "01", false, 0},
        {"21 bits", "1500" "ffff1f", false, 0},
    };
    uint8_t seed = 10;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        RecordingConnection& c = connect(seed++);
        FileSource* s = sourceOn(c);
        ui.all.clear();
        EXPECT_TRUE(deliver(c, 'P', hashHex() + k.bits));
        EXPECT_EQ(s->partMapKnown(), k.taken);
        uint32_t offered = 0;
        for (uint32_t i = 0; i < 20; ++i) offered += s->getCrumbMap()->get(i) ? 1 : 0;
        EXPECT_EQ(offered, k.offered);
        const std::string bad = "Peer sent bad file gaps: " + std::string(c.peer.getName().c_str()) + " (";
        EXPECT_EQ(ui.printed(bad), !k.taken) << ui.all;
        if (!k.taken) {
            EXPECT_TRUE(ui.printed("[2 or 20])")) << ui.all;
        }
        s->toBadSource();
        queue.runAll();
    }
}

TEST(PeerPartMap, ExpandsPartBitsToCrumbs) {
    struct Case {
        uint64_t size;
        uint32_t count;
        std::vector<uint32_t> set;
        bool ok;
        std::vector<uint32_t> crumbsSet;
    };
    const Case cases[] = {
        {9'728'001, 2, {1}, true, {20}},               // 21 crumbs: crumb 20 takes part bit 1
        {9'728'001, 21, {0, 20}, true, {0, 20}},       // a crumb map as it is
        {19'456'000, 3, {0, 2}, true, {}},             // parts 3 (2 + 1): bit 2 has no crumb
        {486'400, 1, {0}, true, {0}},                  // parts and crumbs both 1
        {19'456'000, 2, {0}, false, {}},               // 2 bits: neither 3 nor 40
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.size);
        boolarray bits(k.count);
        for (uint32_t i : k.set) bits.set(i, true);
        const auto crumbs = static_cast<uint32_t>((k.size + 486'399) / 486'400);
        boolarray out;
        ASSERT_EQ(TransferConMessageHandler::crumbMapFromPeer(bits, k.size, crumbs, out), k.ok);
        if (!k.ok) continue;
        ASSERT_EQ(out.count(), crumbs);
        std::vector<uint32_t> got;
        for (uint32_t i = 0; i < crumbs; ++i)
            if (out.get(i)) got.push_back(i);
        if (k.size == 19'456'000) {
            EXPECT_EQ(got.size(), 20u) << "part 0's twenty crumbs";
        } else {
            EXPECT_EQ(got, k.crumbsSet);
        }
    }
}

// 'F' is read by the handler: a packet shorter than its fixed fields (hash,
// start, end) or whose data is not exactly its range is refused with a
// verbose line, closes its connection and never reaches the download; a
// well-formed block the download does not want is dropped silently.
TEST_F(HandlerTest, DataPacketsThatAreNotWhatTheySayAreRefusedBeforeTheDownload) {
    makeDownload(3 * 486'400, 7, true);
    download->setState(std::make_unique<DLS_Downloading>(*download));
    ui.setVerbose(true);
    RecordingConnection& c = connect(20, false);
    FileSource* s = sourceOn(c);
    s->partMapReceived(&c, [&] { boolarray all(3); all.fill(true); return all; }());
    ASSERT_TRUE(s->startTransfer(&c));
    uint64_t starts[3], ends[3];
    s->getRequests(starts, ends);
    ASSERT_EQ(starts[0], 0u);
    const auto block = [&](uint32_t start, uint32_t end, size_t n, const std::string& hash) {
        std::string payload(n, '\0');
        for (size_t i = 0; i < n && start + i < data.size(); ++i) payload[i] = static_cast<char>(data[start + i]);
        return hash + le32(start) + le32(end) + hex(reinterpret_cast<const uint8_t*>(payload.data()), n);
    };
    const std::string good = block(0, 100, 100, hashHex());
    RecordingConnection& other = connect(21, false);

    struct Case {
        const char* name;
        RecordingConnection* from;
        std::string payload;  // hex
        bool closed;
        std::string line;  // the verbose line's reason; empty: none
    };
    const Case cases[] = {
        {"empty", &c, "", true, "0 payload bytes, 24 needed"},
        {"part of the hash", &c, good.substr(0, 2 * 15), true, "15 payload bytes, 24 needed"},
        {"the hash alone", &c, good.substr(0, 2 * 16), true, "16 payload bytes, 24 needed"},
        {"no end", &c, good.substr(0, 2 * 20), true, "20 payload bytes, 24 needed"},
        {"one byte of the end missing", &c, good.substr(0, 2 * 23), true, "23 payload bytes, 24 needed"},
        {"no data", &c, good.substr(0, 2 * 24), true, "0 data bytes for the range 0-100"},
        {"one data byte short", &c, block(0, 100, 99, hashHex()), true, "99 data bytes for the range 0-100"},
        {"one data byte over", &c, block(0, 100, 101, hashHex()), true, "101 data bytes for the range 0-100"},
        {"start = end", &c, block(100, 100, 0, hashHex()), true, "0 data bytes for the range 100-100"},
        {"end before start", &c, block(200, 100, 0, hashHex()), true, "0 data bytes for the range 200-100"},
        {"over-long for a file we do not download", &c, block(0, 100, 101, std::string(32, 'a')), true,
         "101 data bytes for the range 0-100"},
        {"well-formed, a file we do not download", &c, block(0, 100, 100, std::string(32, 'a')), false, ""},
        {"well-formed, not a source of the download", &other, good, false, ""},
        {"well-formed, beyond the size", &c, block(3 * 486'400 - 10, 3 * 486'400 + 10, 20, hashHex()), false, ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        ui.all.clear();
        k.from->closed = false;
        EXPECT_TRUE(deliver(*k.from, 'F', k.payload));
        EXPECT_EQ(k.from->closed, k.closed);
        if (k.line.empty()) {
            EXPECT_FALSE(ui.printed("Refused")) << ui.all;
        } else {
            EXPECT_TRUE(ui.printed("Refused fileData from ")) << ui.all;
            EXPECT_TRUE(ui.printed(": " + k.line + "\n")) << ui.all;
        }
        EXPECT_EQ(download->transferred(), 0);
    }
    c.closed = false;
    EXPECT_TRUE(deliver(c, 'F', block(0, 1000, 1000, hashHex())));
    EXPECT_EQ(download->transferred(), 1000);
    EXPECT_FALSE(c.closed);
}

// Every other opcode with fixed fields: a packet one byte short of them is
// refused (a verbose line) before anything is read, and its connection stays.
TEST_F(HandlerTest, PacketsShorterThanTheirFixedFieldsAreRefusedUnread) {
    makeDownload(3 * 486'400, 7, true);
    ui.setVerbose(true);
    RecordingConnection& c = connect(22);
    sourceOn(c);
    int refused = 0;
    for (const uint8_t opcode : TransferGatewayImp::kOpcodes) {
        const int64_t needed = TransferConMessageHandler::minPayload(opcode);
        if (needed == 0 || opcode == 'F') continue;
        SCOPED_TRACE(testing::Message() << "opcode " << int(opcode));
        ui.all.clear();
        const std::string payload = (hashHex() + std::string(2 * 64, '0')).substr(0, 2 * static_cast<size_t>(needed - 1));
        EXPECT_TRUE(deliver(c, opcode, payload)) << "nothing read, nothing raised";
        EXPECT_TRUE(ui.printed(std::to_string(needed - 1) + " payload bytes, " + std::to_string(needed) + " needed"))
            << ui.all;
        EXPECT_FALSE(c.closed);
        EXPECT_TRUE(c.take().empty());
        ++refused;
    }
    EXPECT_EQ(refused, 21);
    EXPECT_EQ(TransferConMessageHandler::minPayload('M'), 8);
    EXPECT_EQ(TransferConMessageHandler::minPayload('Z'), 6) << "the flag byte is optional";
    EXPECT_EQ(TransferConMessageHandler::minPayload('j'), 20);
}

TEST_F(HandlerTest, HostileNoticesChangeNothing) {
    makeDownload(3 * 486'400, 7, true);
    RecordingConnection& c = connect(30);
    FileSource* s = sourceOn(c);
    // 'j' beyond the crumb count.
    EXPECT_TRUE(deliver(c, 'j', hashHex() + le32(3)));
    EXPECT_TRUE(deliver(c, 'j', hashHex() + le32(0xFFFFFFFF)));
    for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(weight(i), 0);
    EXPECT_TRUE(deliver(c, 'j', hashHex() + le32(2)));
    EXPECT_EQ(weight(2), 1);

    // 'n' for tags we never asked for, the state file's own among them.
    FileMeta before(download->partialFile()->meta());
    EXPECT_TRUE(deliver(c, 'n', hashHex() + text("dd") + text("/etc")));
    EXPECT_TRUE(deliver(c, 'n', hashHex() + text(std::string(1, '\x12')) + text("../../x")));
    EXPECT_TRUE(deliver(c, 'n', hashHex() + text("tempFileName") + text("../../x")));
    EXPECT_EQ(download->partialFile()->meta().tagCount(), before.tagCount());
    EXPECT_EQ(download->partialFile()->subDirectory(), "");

    // A string that claims 65,535 bytes but brings 5 runs out of bytes (the
    // dispatch closes the connection); nothing is kept.
    EXPECT_FALSE(deliver(c, 'Y', hashHex() + "ffff" + "6162636465"));
    EXPECT_EQ(s->getFileName(), "");
    // A long name is cut to 300 bytes.
    EXPECT_TRUE(deliver(c, 'Y', hashHex() + text(std::string(400, 'n'))));
    EXPECT_EQ(s->getFileName(), std::string(300, 'n'));
}

TEST_F(HandlerTest, CallBacksGoOnlyToRoutableAddresses) {
    RecordingConnection& c = connect(40);
    EXPECT_TRUE(deliver(c, 'Z', le32(0x00FFFFFF) + le16(4662) + "01"));
    EXPECT_TRUE(deliver(c, 'Z', le32(16'777'215) + le16(4662)));
    EXPECT_TRUE(deliver(c, 'Z', le32(0x0A01A8C1) + le16(0)));
    // Private networks are no place a call-back may be sent to.
    EXPECT_TRUE(deliver(c, 'Z', le32(0x0A01A8C0) + le16(4662)));
    EXPECT_TRUE(deliver(c, 'Z', le32(0x0100000A) + le16(4662)));
    EXPECT_EQ(service.calls, 0);
    EXPECT_TRUE(deliver(c, 'Z', le32(0x0A01A8C1) + le16(4662)));
    EXPECT_EQ(service.calls, 1) << "a missing flag byte counts as 0";
}

// 'M': the peer tells its own address and a second word; the address
// becomes the connection's peer address (0: where the connection comes
// from) and the second word the record's third address word.
TEST_F(HandlerTest, OwnAddressesSetThePeerAddressAndKeepTheSecondWord) {
    struct SocketConnection : RecordingConnection {
        using RecordingConnection::RecordingConnection;
        uint32_t remoteIp() override { return 0x0401A8C1; }  // 193.168.1.4
    };
    SocketConnection c(peerUser(60, true));
    service.addConnection(&c);
    struct Case {
        const char* name;
        uint32_t a, b;
        uint32_t address, third;
    } const cases[] = {
        {"both words", 0x0302A8C1, 0x0A0B0C0D, 0x0302A8C1, 0x0A0B0C0D},
        {"address 0: the socket's", 0, 0x01020304, 0x0401A8C1, 0x01020304},
        {"second word 0", 0x0502A8C1, 0, 0x0502A8C1, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_TRUE(deliver(c, 'M', le32(k.a) + le32(k.b)));
        EXPECT_EQ(c.peer.address(), k.address);
        EXPECT_EQ(c.peer.thirdAddress(), k.third);
    }
    EXPECT_TRUE(c.take().empty()) << "'M' is not answered";
    // Cut short: refused before a field is read, nothing of it is taken.
    EXPECT_TRUE(deliver(c, 'M', le32(0x0602A8C1)));
    EXPECT_EQ(c.peer.address(), 0x0502A8C1u);
    // Copies of the record keep the word.
    UserMeta copy(c.peer);
    c.peer.setThirdAddress(7);
    copy.copyFrom(&c.peer);
    EXPECT_EQ(copy.thirdAddress(), 7u);
    service.removeConnection(&c);
}

TEST_F(HandlerTest, EveryOpcodeCutShortLeavesTheClientWhole) {
    makeDownload(3 * 486'400, 7, true);
    download->setState(std::make_unique<DLS_Downloading>(*download));
    RecordingConnection& c = connect(50);
    sourceOn(c);
    const std::string full = hashHex() + "0300" + text("Artist") + text("abc") + text("def") + "00112233";
    for (const uint8_t opcode : TransferGatewayImp::kOpcodes) {
        for (size_t n = 0; n <= full.size(); n += 2) {
            SCOPED_TRACE(testing::Message() << "opcode " << int(opcode) << " bytes " << n / 2);
            const bool withOurHash = n >= 32;
            deliver(c, opcode, withOurHash ? full.substr(0, n) : sharedHex().substr(0, n));
            queue.runAll();
        }
    }
    EXPECT_EQ(download->transferred(), 0);
    EXPECT_TRUE(deliver(c, 0x07, ""));
    EXPECT_TRUE(ui.printed("Whats TransferConMessageHandler doing here? 7"));
}

TEST(PartHashList, AOnePartFilesAnswerMayCarryNoHashOrTheFileHash) {
    const std::vector<unsigned char> content = partialkit::makeData(3 * 486'400, 9);
    FileMeta meta = partialkit::makeMeta("one.bin", content);
    const std::string h = hex(meta.getHash());
    struct Case {
        const char* name;
        std::string list;
        bool taken;
    };
    const Case cases[] = {
        {"no hash", "0000", true},
        {"the file hash", "0100" + h, true},
        {"one hash that is not the file hash", "0100" + std::string(32, '1'), false},
        {"two hashes", "0200" + h + h, false},
        {"cut short", "0100" + h.substr(0, 20), false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const std::string b = bytes(k.list);
        i4SelfCleaningRamFile stream(0, 64);
        stream.write(b.data(), static_cast<int64_t>(b.size()));
        stream.seek(0);
        EXPECT_EQ(meta.readPartHashes(&stream), k.taken);
        EXPECT_FALSE(meta.holdsPartHashes());
        EXPECT_TRUE(meta.hasPartHashes());
    }
}

}  // namespace

namespace {

// A protocol handler named "web" that makes a source for every "web://"
// link.
class WebHandler : public IProtocolHandler {
public:
    const char* getName() override { return "web"; }
    const char* getSourceName() override { return "web"; }
    IOtherSourceHandler* makeSource(IDownloadHandle* download, const char* link) override {
        return handlerLinkRest(link, "web") != nullptr ? new IOtherSourceHandler(download) : nullptr;
    }
};

OtherFileSource* handlerSourceOf(Download& d, const char* link) {
    Download::Guard guard(d.mutex());
    return findHandlerSource(d, link);
}

}  // namespace

// With a handler registered: a connecting source asks the peer for the
// handler's link tag ('m'); the answer ('n') joins the record and becomes a
// source, tags of no handler are dropped; a peer's plug-in notice ('l')
// replaces its own source with a handler source; a link given as a source
// is kept in the record, once.
TEST_F(HandlerTest, HandlerRoutesOnTheDownloadSide) {
    WebHandler web;
    theProtocolManager().registerHandler(&web);
    makeDownload(3 * 486'400, 7, true);
    const std::string tag = "\xFE\x01web";
    RecordingConnection& c = connect(40);
    download->addSourceForUser(c.peer, &c);
    EXPECT_EQ(c.take(), (std::vector<std::string>{frameHex("58" + hashHex()),
                                                  frameHex("6d" + hashHex() + "0100" + text(tag))}));

    EXPECT_TRUE(deliver(c, 'n', hashHex() + text("\xFE\x01other") + text("web://elsewhere/f")));
    EXPECT_EQ(handlerSourceOf(*download, "web://elsewhere/f"), nullptr) << "no handler asked for that tag";
    EXPECT_TRUE(deliver(c, 'n', hashHex() + text(tag) + text("web://host/f")));
    char held[64] = "";
    EXPECT_STREQ(download->partialFile()->meta().getTagText(tag.c_str(), held, sizeof held), "web://host/f");
    EXPECT_NE(handlerSourceOf(*download, "web://host/f"), nullptr);

    EXPECT_TRUE(deliver(c, 'l', hashHex() + text("web://peer/f")));
    OtherFileSource* fromPeer = handlerSourceOf(*download, "web://peer/f");
    ASSERT_NE(fromPeer, nullptr);
    EXPECT_EQ(download->findSourceFor(&c.peer), fromPeer) << "the handler source replaced the peer's own";
    EXPECT_EQ(download->sourceCount(), 2u);

    EXPECT_TRUE(download->addSourceByLocator("web://third/f"));
    EXPECT_FALSE(download->addSourceByLocator("web://third/f")) << "a link is a source once";
    EXPECT_STREQ(download->partialFile()->meta().getTagText(tag.c_str(), held, sizeof held), "web://third/f");
    EXPECT_FALSE(download->addSourceByLocator("ftp://nobody/f"));
    EXPECT_EQ(download->sourceCount(), 3u);
    theProtocolManager().unregisterHandler(&web);
}


namespace {

// A handler that also serves uploads: its upload moves nothing and tells
// the peer where to fetch the file.
class ServingHandler : public IProtocolHandler, public IHandlerConnection {
public:
    struct Served : IHandlerUpload {
        void getPeer(UserMeta&) override {}
        bool moveData(int32_t, int64_t, int64_t& moved) override {
            moved = 0;
            return true;
        }
        const char* getNoticeText() override { return "web://me/f"; }
    };
    const char* getName() override { return "web"; }
    IHandlerUpload* openUpload(UploadInterface*, const char* argument) override {
        arguments.push_back(argument);
        return new Served;
    }
    std::vector<std::string> arguments;
};

}  // namespace

// A range request that names a handler which serves uploads makes that
// handler's upload of our partial file, and the peer is told the handler's
// link ('l'); a handler that serves no uploads makes none.
TEST_F(HandlerTest, ARangeRequestNamingAHandlerMakesAHandlerUpload) {
    ServingHandler serving;
    theProtocolManager().registerHandler(&serving);
    makeDownload(2 * 486'400, 7, true);
    ASSERT_TRUE(download->partialFile()->write(data.data(), 0, 486'400));
    RecordingConnection& c = connect(42);
    const uint32_t starts[3] = {0, 0, 0};
    const uint32_t ends[3] = {1000, 0, 0};
    Upload* made = theUploadPool().makeUpload(meta.getHash(), starts, ends, &c, &serving, "arg");
    ASSERT_NE(dynamic_cast<PartOtherUpload*>(made), nullptr);
    EXPECT_EQ(serving.arguments, std::vector<std::string>{"arg"});
    EXPECT_EQ(c.take(), std::vector<std::string>{frameHex("6c" + hashHex() + text("web://me/f"))});
    // As a slot lets go of it: the handler's upload ends with it.
    made->closeFile(true);
    made->release();

    WebHandler web;  // makes sources, serves no uploads
    EXPECT_EQ(makePeerHandlerUpload(&web, "arg", &c, meta.getHash(), "file.bin", 2 * 486'400, nullptr,
                                    download->partialFile(), &theUploadPool()),
              nullptr);
    EXPECT_TRUE(c.take().empty());
    theProtocolManager().unregisterHandler(&serving);
}
