// The peer packet writers: exact frame bytes of every message, the cases in
// which nothing is sent, and the frames reaching the wire through a real
// TCP connection.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "FakePeerConnection.h"
#include "NetTestKit.h"
#include "core/ids/Hash128.h"
#include "core/records/Meta.h"
#include "core/records/MetaTag.h"
#include "i4min/string/i4_str.h"
#include "net/frame/FrameFormat.h"
#include "net/frame/TCPConnection.h"
#include "net/frame/TCPPacket.h"
#include "net/peer/PeerOpcodes.h"
#include "net/peer/PeerPacketSink.h"
#include "net/peer/PeerPacketWriters.h"

namespace {

std::string hexOf(const uint8_t* bytes, size_t n) { return peerfake::hex(bytes, n); }

// Builds the expected length field, lowest byte first: 41 becomes 29000000.
std::string hexLE32(uint32_t v) {
    uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    return hexOf(b, 4);
}

std::string hexOf(const std::string& bytes) { return peerfake::hex(bytes); }

using peerfake::RecordingSink;

// All sixteen bytes differ, so a swapped, shifted or missing byte shows in the frame. H is the
// same hash as hex text and has to be changed together with it.
Hash128 sampleHash() {
    Hash128 h;
    for (int i = 0; i < 16; ++i) h[i] = static_cast<unsigned char>(i);
    return h;
}
const std::string H = "000102030405060708090a0b0c0d0e0f";

// The text depends on the hash passed in: a writer that hands over anything but the requested
// file's hash gets a question mark, and the frame no longer matches.
class NamedExtension : public RequestExtension {
public:
    const char* extensionName() override { return "ab"; }
    i4_str textForDownload(const Hash128& fileHash) override {
        return fileHash == sampleHash() ? i4_str("xyz") : i4_str("?");
    }
};

const uint32_t kStarts[3] = {1, 2, 3};
const uint32_t kEnds[3] = {4, 5, 6};
// The three starts come first and then the three ends, not pair by pair, each as four bytes with
// the lowest first.
const std::string kRanges = "010000000200000003000000040000000500000006000000";

// One table row: the revision the fake peer reports, the call to make and the expected body. The
// header is left out because the test derives it from the length of the body.
struct Case {
    const char* name;
    int32_t revision;
    std::function<bool(PeerPacketSink*)> write;
    std::string body;  // hex, opcode first
};

}  // namespace

TEST(PeerWriters, EachWriterSendsItsExactFrame) {
    const Hash128 h = sampleHash();
    NamedExtension extension;
    Meta record;
    // The name literal is split because a hex escape takes in every hex digit that follows.
    // Written in one piece, the b and e of beta would become part of the escape.
    record.addTag(MetaTag::makeTag(TAG_STRING, "\xFE\x01" "beta", "x"));

    // Numbers go out lowest byte first, so 0x04030201 appears as 01020304, and texts carry a
    // two-byte length, as in 02006869 for hi. Some rows differ only in revision or size: the hash
    // set request is opcode 51 for revision 0 and 69 for revision 1, and O is sent to revision 0
    // only above 9728000 bytes but to revision 1 even for 1000. The c and d rows without arguments
    // take the address from the sink.
    const std::vector<Case> cases = {
        {"G", 0, [&](PeerPacketSink* c) { return sendRequestParts(c, h, kStarts, kEnds); },
         "47" + H + kRanges},
        {"G extended", 0,
         [&](PeerPacketSink* c) { return sendRequestPartsWithExtension(c, h, kStarts, kEnds, &extension); },
         "47" + H + kRanges + "02006162" + "030078797a"},
        {"G no extension", 0,
         [&](PeerPacketSink* c) { return sendRequestPartsWithExtension(c, h, kStarts, kEnds, nullptr); },
         "47" + H + kRanges},
        {"H", 0, [&](PeerPacketSink* c) { return sendNoSuchFile(c, h); }, "48" + H},
        {"M", 0, [&](PeerPacketSink* c) { return sendOwnAddresses(c, 0x04030201, 0x08070605); },
         "4d0102030405060708"},
        {"N", 0, [&](PeerPacketSink* c) { return sendChatMessage(c, "hi"); }, "4e02006869"},
        {"N empty", 0, [&](PeerPacketSink* c) { return sendChatMessage(c, ""); }, "4e0000"},
        {"O two parts", 0,
         [&](PeerPacketSink* c) { return sendSetRequestFileId(c, h, 9'728'001, true); }, "4f" + H},
        {"O revision 1", 1,
         [&](PeerPacketSink* c) { return sendSetRequestFileId(c, h, 1000, true); }, "4f" + H},
        {"Q", 0, [&](PeerPacketSink* c) { return sendHashSetRequest(c, h); }, "51" + H},
        {"i", 1, [&](PeerPacketSink* c) { return sendHashSetRequest(c, h); }, "69" + H},
        {"T", 0, [&](PeerPacketSink* c) { return sendStartUploadRequest(c, h); }, "54" + H},
        {"U", 0, [&](PeerPacketSink* c) { return sendAcceptUpload(c); }, "55"},
        {"V", 0, [&](PeerPacketSink* c) { return sendCancelTransfer(c); }, "56"},
        {"W", 0, [&](PeerPacketSink* c) { return sendOutOfPartRequests(c); }, "57"},
        {"X", 0, [&](PeerPacketSink* c) { return sendRequestFileName(c, h); }, "58" + H},
        {"Z", 0, [&](PeerPacketSink* c) { return sendFlockConPacketZ(c, 0x04030201, 0x0605, 7); },
         "5a01020304050607"},
        {"Z without flag", 0, [&](PeerPacketSink* c) { return sendCallBackWithoutFlag(c, 0x04030201, 0x0605); },
         "5a010203040506"},
        {"[", 0, [&](PeerPacketSink* c) { return sendFileHashNotice(c, h); }, "5b" + H},
        {"rank", 0, [&](PeerPacketSink* c) { return sendQueueRank(c, 0x01020304); }, "5c04030201"},
        {"]", 0, [&](PeerPacketSink* c) { return sendAskSharedFiles(c, nullptr); }, "5d"},
        {"^", 0, [&](PeerPacketSink* c) { return sendAskSharedFiles(c, "dir"); }, "5e0300646972"},
        {"a", 0, [&](PeerPacketSink* c) { return sendSharedDenied(c); }, "61"},
        {"b", 0, [&](PeerPacketSink* c) { return sendPing(c); }, "62"},
        {"c", 0, [&](PeerPacketSink* c) { return sendCallbackAddress(c); }, "63" "0a000001" "2e12"},
        {"d", 0, [&](PeerPacketSink* c) { return sendBuddyPacketD(c); }, "64" "0a000001"},
        {"c given", 0, [&](PeerPacketSink* c) { return sendCallbackAddress(c, 0x04030201, 0x0605); },
         "63" "01020304" "0506"},
        {"d given", 0, [&](PeerPacketSink* c) { return sendBuddyPacketD(c, 0x04030201); }, "64" "01020304"},
        {"e", 0, [&](PeerPacketSink* c) { return sendSourceExtensionRequest(c, h); }, "65" + H},
        {"j", 0, [&](PeerPacketSink* c) { return sendPartRequestJ(c, h, 0x0A0B0C0D); },
         "6a" + H + "0d0c0b0a"},
        {"l", 0, [&](PeerPacketSink* c) { return sendPluginUploadNotice(c, h, "up"); },
         "6c" + H + "02007570"},
        {"m", 0,
         [&](PeerPacketSink* c) {
             // The record already holds beta and the null entry is skipped, so only alpha is
             // requested. That gives a count of 1 and a name length of 7, the two prefix bytes
             // plus five letters.
             return requestHandlerTags(c, h, &record, {"alpha", nullptr, "beta"});
         },
         "6d" + H + "0100" + "0700" + "fe01616c706861"},
        {"n", 0, [&](PeerPacketSink* c) { return sendHandlerTag(c, h, "k", "v"); },
         "6e" + H + "01006b" + "010076"},
        {"o", 0, [&](PeerPacketSink* c) { return sendFlockConPacketO(c, h, 0x04030201, 0x0605); },
         "6f" + H + "01020304" + "0506" + "01"},
        {"p", 0, [&](PeerPacketSink* c) { return sendFlockConPacketP(c, h, 0x04030201, 0x0605); },
         "70" + H + "01020304" + "0506"},
        {"q", 0, [&](PeerPacketSink* c) { return sendFlockConPacketQ(c, h); }, "71" + H},
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh sink for each row keeps the recorded sizes and frames of one writer apart from
        // the next.
        RecordingSink sink;
        sink.revision = c.revision;
        sink.ip = 0x0100000A;  // 10.0.0.1
        sink.port = 0x122E;    // 4654
        ASSERT_TRUE(c.write(&sink));
        // Two hex digits make one byte. The writer has to ask for exactly this size when it
        // requests its packet, since the size is fixed before anything is written.
        const uint32_t bodySize = static_cast<uint32_t>(c.body.size() / 2);
        ASSERT_EQ(sink.requestedSizes.size(), 1u);
        EXPECT_EQ(sink.requestedSizes[0], bodySize);
        // The whole frame is compared: protocol byte, length and body. For the G row the body is 1
        // + 16 + 24 = 41 bytes, so the frame starts with e329000000.
        EXPECT_EQ(hexOf(sink.onlyFrame()), "e3" + hexLE32(bodySize) + c.body);
    }
}

TEST(PeerWriters, FixedBodySizesMatchTheProtocolTable) {
    // The body size of each fixed-size message, opcode included.
    const Hash128 h = sampleHash();
    struct Fixed {
        uint32_t size;
        std::function<bool(PeerPacketSink*)> write;
    };
    // The sizes are sums of fields. The request for parts is 1 + 16 + 6 * 4 = 41, the O packet
    // with its address, port and last byte is 1 + 16 + 4 + 2 + 1 = 24, and the P packet without
    // that byte is 23.
    const std::vector<Fixed> fixed = {
        {41, [&](PeerPacketSink* c) { return sendRequestParts(c, h, kStarts, kEnds); }},
        {17, [&](PeerPacketSink* c) { return sendNoSuchFile(c, h); }},
        {9, [&](PeerPacketSink* c) { return sendOwnAddresses(c, 1, 2); }},
        {8, [&](PeerPacketSink* c) { return sendFlockConPacketZ(c, 1, 2, 3); }},
        {7, [&](PeerPacketSink* c) { return sendCallBackWithoutFlag(c, 1, 2); }},
        {5, [&](PeerPacketSink* c) { return sendQueueRank(c, 1); }},
        {7, [&](PeerPacketSink* c) { return sendCallbackAddress(c); }},
        {5, [&](PeerPacketSink* c) { return sendBuddyPacketD(c); }},
        {21, [&](PeerPacketSink* c) { return sendPartRequestJ(c, h, 1); }},
        {24, [&](PeerPacketSink* c) { return sendFlockConPacketO(c, h, 1, 2); }},
        {23, [&](PeerPacketSink* c) { return sendFlockConPacketP(c, h, 1, 2); }},
        {17, [&](PeerPacketSink* c) { return sendFlockConPacketQ(c, h); }},
        {1, [&](PeerPacketSink* c) { return sendAcceptUpload(c); }},
    };
    for (const Fixed& f : fixed) {
        RecordingSink sink;
        ASSERT_TRUE(f.write(&sink));
        ASSERT_EQ(sink.frames.size(), 1u);
        const auto* frame = reinterpret_cast<const uint8_t*>(sink.frames[0].data());
        // The length is put together from single bytes, so the host's byte order plays no part.
        // The top byte is made unsigned first because shifting an int by 24 could reach its sign
        // bit.
        const uint32_t length = frame[1] | frame[2] << 8 | frame[3] << 16 | uint32_t(frame[4]) << 24;
        EXPECT_EQ(length, f.size) << peerOpcodeName(frame[5]);
    }
}

TEST(PeerWriters, NothingIsSentWithoutConnectionOrForRefusedCases) {
    const Hash128 h = sampleHash();
    Meta record;
    NamedExtension extension;
    // The arguments are ones a writer would accept from a live connection, such as a file of
    // 20000000 bytes for O, so the null sink is the only cause for the refusal.
    const std::vector<std::function<bool(PeerPacketSink*)>> writers = {
        [&](PeerPacketSink* c) { return sendRequestParts(c, h, kStarts, kEnds); },
        [&](PeerPacketSink* c) { return sendRequestPartsWithExtension(c, h, kStarts, kEnds, &extension); },
        [&](PeerPacketSink* c) { return sendNoSuchFile(c, h); },
        [&](PeerPacketSink* c) { return sendOwnAddresses(c, 1, 2); },
        [&](PeerPacketSink* c) { return sendChatMessage(c, "x"); },
        [&](PeerPacketSink* c) { return sendSetRequestFileId(c, h, 20'000'000, true); },
        [&](PeerPacketSink* c) { return sendHashSetRequest(c, h); },
        [&](PeerPacketSink* c) { return sendStartUploadRequest(c, h); },
        [&](PeerPacketSink* c) { return sendAcceptUpload(c); },
        [&](PeerPacketSink* c) { return sendCancelTransfer(c); },
        [&](PeerPacketSink* c) { return sendOutOfPartRequests(c); },
        [&](PeerPacketSink* c) { return sendRequestFileName(c, h); },
        [&](PeerPacketSink* c) { return sendFlockConPacketZ(c, 1, 2, 3); },
        [&](PeerPacketSink* c) { return sendFileHashNotice(c, h); },
        [&](PeerPacketSink* c) { return sendQueueRank(c, 1); },
        [&](PeerPacketSink* c) { return sendAskSharedFiles(c, nullptr); },
        [&](PeerPacketSink* c) { return sendAskSharedFiles(c, "d"); },
        [&](PeerPacketSink* c) { return sendSharedDenied(c); },
        [&](PeerPacketSink* c) { return sendPing(c); },
        [&](PeerPacketSink* c) { return sendCallbackAddress(c); },
        [&](PeerPacketSink* c) { return sendBuddyPacketD(c); },
        [&](PeerPacketSink* c) { return sendCallbackAddress(c, 1, 2); },
        [&](PeerPacketSink* c) { return sendBuddyPacketD(c, 1); },
        [&](PeerPacketSink* c) { return sendSourceExtensionRequest(c, h); },
        [&](PeerPacketSink* c) { return sendPartRequestJ(c, h, 1); },
        [&](PeerPacketSink* c) { return sendPluginUploadNotice(c, h, "t"); },
        [&](PeerPacketSink* c) { return requestHandlerTags(c, h, &record, {"a"}); },
        [&](PeerPacketSink* c) { return sendHandlerTag(c, h, "k", "v"); },
        [&](PeerPacketSink* c) { return sendFlockConPacketO(c, h, 1, 2); },
        [&](PeerPacketSink* c) { return sendFlockConPacketP(c, h, 1, 2); },
        [&](PeerPacketSink* c) { return sendFlockConPacketQ(c, h); },
    };
    for (size_t i = 0; i < writers.size(); ++i) {
        EXPECT_FALSE(writers[i](nullptr)) << "writer #" << i;
    }

    // Refusals with a connection: one-part files to a revision-0 peer, no
    // partial file yet, null texts and records, every handler tag held.
    Meta holdsAll;
    // The prefix and the letter are separate literals for the same reason as with beta above: a is
    // a hex digit too.
    holdsAll.addTag(MetaTag::makeTag(TAG_STRING, "\xFE\x01" "a", "x"));
    // 65535 is the largest number two length bytes can express, and a text of that length is
    // already refused.
    const std::string tooLong(65'535, 'x');
    // The file sizes mark the edge from below: 9728000 bytes are refused here, while the table
    // above sends the request for 9728001. The last of the three O rows has that larger size, so
    // only the missing partial file can stop it. For m, a list with nothing left to ask for counts
    // as a refusal, and so does an empty one.
    const std::vector<std::pair<const char*, std::function<bool(PeerPacketSink*)>>> refused = {
        {"O one part", [&](PeerPacketSink* c) { return sendSetRequestFileId(c, h, 9'728'000, true); }},
        {"O small", [&](PeerPacketSink* c) { return sendSetRequestFileId(c, h, 1, true); }},
        {"O no partial file", [&](PeerPacketSink* c) { return sendSetRequestFileId(c, h, 9'728'001, false); }},
        {"N null", [&](PeerPacketSink* c) { return sendChatMessage(c, nullptr); }},
        {"N too long", [&](PeerPacketSink* c) { return sendChatMessage(c, tooLong.c_str()); }},
        {"l null", [&](PeerPacketSink* c) { return sendPluginUploadNotice(c, h, nullptr); }},
        {"n null", [&](PeerPacketSink* c) { return sendHandlerTag(c, h, nullptr, "v"); }},
        {"m null record", [&](PeerPacketSink* c) { return requestHandlerTags(c, h, nullptr, {"a"}); }},
        {"m all held", [&](PeerPacketSink* c) { return requestHandlerTags(c, h, &holdsAll, {"a", nullptr}); }},
        {"m no handlers", [&](PeerPacketSink* c) { return requestHandlerTags(c, h, &record, {}); }},
    };
    for (const auto& [name, write] : refused) {
        RecordingSink sink;
        EXPECT_FALSE(write(&sink)) << name;
        EXPECT_TRUE(sink.frames.empty()) << name;
        // A refusal must come before a packet is requested. A packet that was requested and then
        // not sent would be left without anyone to take it.
        EXPECT_TRUE(sink.requestedSizes.empty()) << name;
    }
}

namespace {

// Queues the writers' packets on a TCP connection, as the peer connection
// does.
class ConnectionSink : public PeerPacketSink {
public:
    explicit ConnectionSink(TCPConnection* connection) : connection_(connection) {}
    // The packet is created for the body size alone; the protocol byte is given to it here, so the
    // writers do not need to know it.
    TCPPacket* newPacket(uint32_t bodySize) override {
        return new TCPPacket(bodySize, frame::kPeerProtocol);
    }
    // Passes the packet on to the connection and keeps no pointer to it. The second argument has
    // no effect here.
    void send(TCPPacket* packet, int) override { connection_->queuePacket(packet); }
    // With revision 1 the hash set request uses its newer opcode, which is the one the expected
    // bytes below are built from. None of the three messages sent carries an address, so zeros are
    // enough for the other two answers.
    int32_t peerRevision() override { return 1; }
    uint32_t remoteIp() override { return 0; }
    uint16_t remotePort() override { return 0; }

private:
    // Not owned: the pool is given the connection, and the sink may be used only while it exists.
    TCPConnection* connection_;
};

}  // namespace

TEST(PeerWriters, FramesReachTheWireInOrderThroughAConnection) {
    nettest::TcpPair pair = nettest::makeTcpPair();
    SocketPool pool;
    auto* connection = new TCPConnection(pair.local, frame::kPeerProtocol);
    pool.addConnection(connection);
    ConnectionSink sink(connection);
    const Hash128 h = sampleHash();

    // All three packets are queued before the pool runs for the first time, so their order on the
    // wire depends on the connection's queue alone.
    ASSERT_TRUE(sendHashSetRequest(&sink, h));
    ASSERT_TRUE(sendQueueRank(&sink, 7));
    ASSERT_TRUE(sendAcceptUpload(&sink));

    std::string hashBytes(reinterpret_cast<const char*>(h.data()), 16);
    // The rank is built with an explicit length of 4 because its last three bytes are zero and
    // would end a plain C string. With five header bytes each, the three frames make 22 + 10 + 6 =
    // 38 bytes.
    const std::string expected = nettest::frameBytes(peer_op::hashSetRequestWithCrumbs, hashBytes) +
                                 nettest::frameBytes(peer_op::queueRank, std::string("\x07\0\0\0", 4)) +
                                 nettest::frameBytes(peer_op::acceptUpload, "");
    std::string received;
    ASSERT_TRUE(nettest::pumpUntil({&pool}, [&] {
        char buffer[256];
        // The receive call would block on an empty socket, and the pool could then never run again
        // on this thread. So it is made only when bytes are known to be waiting.
        while (nettest::pendingBytes(pair.peer) > 0) {
            const ssize_t n = ::recv(pair.peer, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            received.append(buffer, static_cast<size_t>(n));
        }
        // The bytes may arrive in pieces of any size, so the wait is for the total length. The
        // comparison after it covers the whole text, and surplus bytes read by then fail it as
        // well.
        return received.size() >= expected.size();
    }));
    EXPECT_EQ(received, expected);
    ::close(pair.peer);
}
