// The peer hello on real loopback sockets: the check trailer, the bytes of
// the hello, what a scripted peer's first packet does to the connection, the
// idle rules, the connection limit and the door's bound.
#include "NetTestKit.h"

#include <atomic>
#include <cstdarg>
#include <memory>
#include <string>
#include <vector>

#include "core/ui/AppUI.h"
#include "i4min/file/i4_ram_file.h"
#include "i4min/net/i4_address.h"
#include "net/ConnectionOptions.h"
#include "net/IPv4.h"
#include "net/frame/FrameBudget.h"
#include "net/peer/BWConnection.h"
#include "net/peer/BWConnectionService.h"
#include "net/peer/BWDoor.h"
#include "net/peer/ConnectionInterface.h"
#include "net/peer/HelloFormat.h"
#include "net/peer/PeerDoorPlaces.h"
#include "net/peer/QZPAnnex.h"
#include "net/peer/QZPPacket.h"
#include "net/peer/UserMeta.h"
#include "net/pool/STSocketPool.h"

using namespace nettest;

namespace {

// The record is written by its own toNetwork, so the expected bytes in the tests come from the
// same writer the hello uses. The length is taken from the file size because the data is binary
// and may hold zero bytes.
std::string bytesOf(UserMeta& record)
{
    i4SelfCleaningRamFile file(0, 256);
    EXPECT_TRUE(record.toNetwork(&file));
    return std::string(reinterpret_cast<const char*>(file.memoryAt(0)), size_t(file.size()));
}

// Least significant byte first, whatever the host's byte order: 1000 becomes E8 03 00 00.
void put32(std::string& s, uint32_t v)
{
    for (int i = 0; i < 4; i++) s.push_back(char((v >> (8 * i)) & 0xFF));
}
void put16(std::string& s, uint16_t v)
{
    s.push_back(char(v & 0xFF));
    s.push_back(char(v >> 8));
}
// Reads what put32 writes. There is no bounds check, so the caller must know that four bytes
// follow `at`. The uint8_t cast keeps a char of 0x80 or above from being sign-extended into the
// higher bytes.
uint32_t get32(const std::string& s, size_t at)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; i--) v = (v << 8) | uint8_t(s[at + i]);
    return v;
}

// Builds a record whose user id depends on idByte, so that tests can have distinct users. The loop
// writes bits 7, 15, up to 127, clearing some and setting others, so the two fixed bits must come
// after it: for idByte 63 the loop clears bit 63 and the last call sets it again. idByte has to
// stay below 128.
UserMeta peerRecord(uint8_t idByte, uint32_t address, uint16_t port, const char* name)
{
    UserMeta record(address, port);
    Hash128 id;
    for (int i = 0; i < 16; i++) id.setBit(uint32_t(i * 8 + 7), ((idByte + i) & 1) != 0);
    id.setBit(0, true);
    id.setBit(uint32_t(idByte), true);
    record.setUserId(id);
    record.setName(name);
    return record;
}

// A hello body: opcode, id size, record, server field, trailer.
std::string helloBody(UserMeta& who, bool trailer = true, uint8_t idSize = 16)
{
    std::string body;
    body.push_back(char(hello::kHello));
    body.push_back(char(idSize));
    body += bytesOf(who);
    put32(body, kDefaultServerIp);
    put16(body, kDefaultServerPort);
    if (trailer) {
        // The four zero bytes are the room helloCheck fills in. Its result is ignored, since on a
        // blank trailer it reports a mismatch and writes the right value. The seed is the sender's
        // own port, which the receiver finds in the record.
        body.append(4, '\0');
        helloCheck(reinterpret_cast<uint8_t*>(body.data()), int64_t(body.size()), who.port());
    }
    return body;
}

// The length field counts the body with its opcode but not the five header bytes, which is also
// how bodies() takes the stream apart.
std::string frameOf(const std::string& body)
{
    return header(0xE3, uint32_t(body.size())) + body;
}

// Splits complete frames off the front of a byte stream.
std::vector<std::string> bodies(const std::string& stream)
{
    std::vector<std::string> out;
    size_t at = 0;
    // Five bytes are a whole header: the protocol byte, which is not compared here, and the
    // length. An unfinished frame at the end is left out, so a caller that is still reading can
    // call this again on the longer stream.
    while (at + 5 <= stream.size()) {
        uint32_t length = get32(stream, at + 1);
        if (at + 5 + length > stream.size()) break;
        out.push_back(stream.substr(at + 5, length));
        at += 5 + length;
    }
    return out;
}

// The pointers are kept without taking a reference, so they may be used only while something else
// keeps the connection alive. The Holder further down shows the other way.
struct CountingListener : ConnectionEventHandler {
    std::vector<ConnectionInterface*> added;
    int removed = 0;
    int failed = 0;
    void onConnectionAdded(ConnectionInterface* c) override { added.push_back(c); }
    void onConnectionRemoved(ConnectionInterface*) override { removed++; }
    void onConnectionEvent(UserMeta*) override { failed++; }
};

// Collects normal and verbose lines in one string for searching. Verbose lines count only after
// setVerbose(true), and a line longer than 511 characters is cut.
class CapturingUI : public AppUI {
public:
    std::string lines;
    void vprintLine(const char* format, va_list args) override
    {
        char text[512];
        vsnprintf(text, sizeof text, format, args);
        lines += text;
        lines += '\n';
    }
    void vprintVerbose(const char* format, va_list args) override
    {
        if (isVerbose()) vprintLine(format, args);
    }
};

// A service with its door on a port from the system and a known own record.
class HelloFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The options are one object for the whole process, so the limit and the own record are
        // set afresh here and do not depend on what an earlier test left behind.
        ConnectionOptions& options = theConnectionOptions();
        options.setMaxCon(45);
        UserMeta own = peerRecord(90, 0x04030201, 4662, "self");
        options.you().copyFrom(&own);
        service = std::make_unique<BWConnectionService>(0xE3, 4662);
        service->addListener(&listener);
        ASSERT_TRUE(service->listenOnAnyPort());
        // The condition never becomes true, so this runs the pool for the full 20 ms, and the
        // result is of no interest.
        pump([] { return false; }, std::chrono::milliseconds(20));
        port = uint16_t(service->doorPort());
    }
    void TearDown() override
    {
        for (int fd : clients) ::close(fd);
        // The listener is declared after the service and would be destroyed before it. Resetting
        // here ends the service while the listener it knows still exists.
        service.reset();
    }

    // The service has no thread of its own in these tests: nothing is accepted, read or sent
    // unless the pool is pumped. A condition that stays false costs ten seconds and then shows as
    // a failed expectation in the caller.
    bool pump(const std::function<bool()>& done,
              std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        return pumpUntil({service->pool()}, done, timeout);
    }

    // The blocking connect returns without any pumping, because the kernel completes the handshake
    // for a listening socket. The service learns of the client at the next pump. TearDown closes
    // the descriptor, so a test that closes it itself must take it out of `clients`.
    int connectClient()
    {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa = loopback(port);
        EXPECT_EQ(0, ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa));
        clients.push_back(fd);
        return fd;
    }

    // Reads what has arrived on fd while pumping, until `frames` frames are
    // there or the peer closed.
    std::string readFrames(int fd, size_t frames, bool* closed = nullptr)
    {
        std::string in;
        bool gone = false;
        // The read must not block, as the same thread has to run the service between two attempts.
        // A result of 0 is the peer's orderly close; a negative one, such as nothing there yet,
        // just leads to another round. The result may hold more than the wanted number of frames.
        pump([&] {
            char buffer[4096];
            ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) in.append(buffer, size_t(n));
            if (n == 0) gone = true;
            return gone || bodies(in).size() >= frames;
        });
        if (closed) *closed = gone;
        return in;
    }

    std::unique_ptr<BWConnectionService> service;
    CountingListener listener;
    uint16_t port = 0;
    std::vector<int> clients;
};

}  // namespace

TEST(HelloCheck, WorkedExampleWritesTheKnownTrailerAndThenPasses)
{
    uint8_t bytes[7] = {0x61, 0x62, 0x63, 0, 0, 0, 0};
    // The check covers everything but the last four bytes and works in place: on a mismatch it
    // returns false and leaves the right trailer in the buffer. The second call on the same bytes
    // therefore passes.
    EXPECT_FALSE(helloCheck(bytes, 7, 4662));
    EXPECT_EQ(0xD3, bytes[3]);
    EXPECT_EQ(0x41, bytes[4]);
    EXPECT_EQ(0xDB, bytes[5]);
    EXPECT_EQ(0x2A, bytes[6]);
    EXPECT_TRUE(helloCheck(bytes, 7, 4662));

    // A new array is needed because a failed call writes to its buffer. The trailer is the right
    // one for seed 4662, so only the changed seed can make it fail.
    uint8_t other[7] = {0x61, 0x62, 0x63, 0xD3, 0x41, 0xDB, 0x2A};
    EXPECT_FALSE(helloCheck(other, 7, 4663)) << "the seed is covered";
    // A buffer shorter than a trailer has nothing to compare and passes.
    uint8_t one[1] = {0x42};
    EXPECT_TRUE(helloCheck(one, 1, 0));
}

TEST_F(HelloFixture, OutgoingHelloCarriesTheOwnRecordServerFieldAndTrailer)
{
    TcpPair pair = makeTcpPair();
    // The connection goes to the pool and is not deleted here. The hello is started before the
    // pool knows the connection, so it is already waiting when the first pump comes.
    auto* connection = new BWConnection(pair.local, 0xE3);
    connection->startHello();
    service->addToPool(connection);
    std::string in = readFrames(pair.peer, 1);
    ::close(pair.peer);
    std::vector<std::string> frames = bodies(in);
    ASSERT_EQ(1u, frames.size());
    const std::string& body = frames[0];

    UserMeta& own = theConnectionOptions().you();
    const std::string record = bytesOf(own);
    // The 12 extra bytes are the opcode, the id size, six bytes of server field and four of
    // trailer. The record itself begins at offset 2 of the body, which is why every record offset
    // below is shifted by two.
    ASSERT_EQ(record.size() + 12, body.size());
    EXPECT_EQ(0x01, uint8_t(body[0]));
    EXPECT_EQ(16, uint8_t(body[1]));
    EXPECT_EQ(record.substr(0, 16), body.substr(2, 16));            // user id
    // The own address 0x04030201 goes out lowest byte first.
    EXPECT_EQ(std::string("\x01\x02\x03\x04", 4), body.substr(18, 4));  // address
    const uint16_t ownPort = own.port();
    std::string portBytes;
    put16(portBytes, ownPort);
    EXPECT_EQ(portBytes, body.substr(22, 2));  // port
    EXPECT_EQ(record.substr(22), body.substr(24, record.size() - 22));  // tags
    // The id, address and port take 22 bytes of the record, and n is the rest, the tag part. The
    // server address then starts at 24 + n, its port at 28 + n and the trailer at 30 + n, which
    // ends the body at 34 + n.
    const size_t n = record.size() - 22;
    EXPECT_EQ(std::string("\xC0\x00\x02\x01", 4), body.substr(24 + n, 4));  // 192.0.2.1
    EXPECT_EQ(std::string("\x35\x12", 2), body.substr(28 + n, 2));  // 4661
    // The trailer is blanked in a copy and computed again. Comparing the two tails shows which
    // bytes differ, where a plain pass or fail from helloCheck would not.
    std::string check = body;
    check.replace(30 + n, 4, std::string(4, '\0'));
    helloCheck(reinterpret_cast<uint8_t*>(check.data()), int64_t(check.size()), ownPort);
    EXPECT_EQ(check.substr(30 + n), body.substr(30 + n)) << "trailer";
}

TEST_F(HelloFixture, CorrectHelloIsAnsweredRegisteredOnceAndReportedTheAddress)
{
    int fd = connectClient();
    // The announced address of 0 must not survive: the registered record and the report frame
    // below both have to carry the address the socket shows.
    UserMeta peer = peerRecord(1, 0, 5000, "alice");  // announces address 0
    sendAll(fd, frameOf(helloBody(peer)));
    std::string in = readFrames(fd, 2);
    std::vector<std::string> frames = bodies(in);
    ASSERT_EQ(2u, frames.size()) << in.size();
    EXPECT_EQ(hello::kAnswer, uint8_t(frames[0][0]));
    // The answer passes the check at our end.
    std::string answer = frames[0];
    // The answer has no id size byte, so the port follows the opcode, 16 id bytes and 4 address
    // bytes, at 21 and 22. It is the seed needed to check the answer, just as a real peer would
    // have to fetch it.
    const uint16_t answerPort = uint16_t(uint8_t(answer[21]) | (uint8_t(answer[22]) << 8));
    EXPECT_EQ(theConnectionOptions().you().port(), answerPort);
    EXPECT_TRUE(helloCheck(reinterpret_cast<uint8_t*>(answer.data()), int64_t(answer.size()), answerPort));
    // 'k' with the socket's address.
    ASSERT_EQ(5u, frames[1].size());
    EXPECT_EQ(hello::kAddressReport, uint8_t(frames[1][0]));
    EXPECT_EQ(kLoopbackIp, get32(frames[1], 1));

    ASSERT_EQ(1u, listener.added.size());
    ASSERT_EQ(1u, service->registeredCount());
    UserMeta* registered = listener.added[0]->getPeer();
    // Flag 1 stands for a matching trailer. It also decides how the server field is read: here the
    // default server becomes buddy address 0, while the bad trailer cases below keep the address.
    EXPECT_EQ(1, registered->trailerFlag());
    EXPECT_EQ(kLoopbackIp, registered->address());
    EXPECT_EQ(0u, registered->buddyAddress()) << "the default server is not a buddy";
    EXPECT_STREQ("alice", registered->getName().c_str());
}

TEST_F(HelloFixture, BadTrailerKeepsTheConnectionWithFlagZero)
{
    // The negative values of flip are markers: -2 changes the last byte of the trailer, -3 the
    // last byte in front of it. The latter is the high byte of the server port, so 4661 (0x1235)
    // turns into 4917 (0x1335) while the server address stays as it was.
    struct Case {
        const char* what;
        bool trailer;
        int flip;  // index of a covered byte to change, -1 none
    } cases[] = {{"missing trailer", false, -1}, {"flipped server port byte", true, -3},
                 {"flipped trailer byte", true, -2}};
    // Each case needs its own user id, because the earlier connections stay registered and a
    // repeated id would be turned away as already connected. The ports follow along: 5011, 5012,
    // 5013.
    uint8_t idByte = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int fd = connectClient();
        UserMeta peer = peerRecord(idByte, 0x04040404, uint16_t(5001 + idByte), "bob");
        idByte++;
        std::string body = helloBody(peer, c.trailer);
        if (c.flip == -2) body[body.size() - 1] ^= 1;
        else if (c.flip == -3) body[body.size() - 5] ^= 1;  // last byte before the trailer
        else if (c.flip >= 0) body[size_t(c.flip)] ^= 1;
        size_t before = listener.added.size();
        sendAll(fd, frameOf(body));
        // Waiting for the answer frame is what gives the service time to handle the hello; the
        // listener is looked at only afterwards.
        std::string in = readFrames(fd, 1);
        ASSERT_EQ(before + 1, listener.added.size());
        EXPECT_EQ(0, listener.added.back()->getPeer()->trailerFlag());
        // Without a matching trailer the server field is kept as sent.
        EXPECT_EQ(kDefaultServerIp, listener.added.back()->getPeer()->buddyAddress());
    }
    EXPECT_EQ(3u, service->registeredCount());
}

TEST_F(HelloFixture, BadFirstPacketsDropTheConnectionWithOneVerboseLine)
{
    UserMeta peer = peerRecord(20, 0x05050505, 5002, "carol");
    std::string good = helloBody(peer);
    std::string record = bytesOf(peer);

    // Each variant breaks one thing in a good hello, so the reason in the log line can be tied to
    // that one check.
    std::string idSize15 = good;
    idSize15[1] = 15;
    std::string otherOpcode = good;
    otherOpcode[0] = 0x47;
    // These 26 bytes end after two of the four bytes of the tag count.
    std::string truncated = good.substr(0, 2 + 16 + 4 + 2 + 2);  // cut in the tag count
    // Here the record is complete and three of the six server field bytes follow, so the failure
    // has to come from the hello reader and not from the record reader.
    std::string noServerField = good.substr(0, 2 + record.size() + 3);
    // The count follows the 24 bytes of opcode, id size, id, address and port. The server field is
    // put directly behind it, so the reader meets six bytes where it expects a thousand tags.
    std::string lyingCount = good.substr(0, 2 + 22);
    put32(lyingCount, 1000);  // a thousand tags announced, none there
    put32(lyingCount, kDefaultServerIp);
    put16(lyingCount, kDefaultServerPort);

    struct Case {
        const char* what;
        std::string body;
        std::string reason;
        std::string before = "";  // what the record reader itself says
    } cases[] = {{"second byte 15", idSize15, "bad hello (opcode 0x01): hello with a wrong user id size"},
                 {"another first opcode", otherOpcode, "bad hello (opcode 0x47): first packet is not a hello"},
                 {"truncated record", truncated, "bad hello (opcode 0x01): unreadable user record"},
                 {"no server field", noServerField, "bad hello (opcode 0x01): hello cut short"},
                 {"lying tag count", lyingCount, "bad hello (opcode 0x01): unreadable user record",
                  "ERROR: Meta::fromNetwork()\n"}};
    AppUI ui;
    // The same user record serves all ten connections. That works only because none of them is
    // ever registered; otherwise a later one would be dropped for a different reason.
    for (bool verbose : {true, false}) {
        ui.setVerbose(verbose);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (verbose ? ", verbose" : ", quiet"));
            int fd = connectClient();
            // Capturing has to start before the pump inside readFrames, since that is where the
            // service handles the packet and prints its line.
            testing::internal::CaptureStdout();
            sendAll(fd, frameOf(c.body));
            bool closed = false;
            std::string in = readFrames(fd, 1, &closed);
            const std::string output = testing::internal::GetCapturedStdout();
            EXPECT_TRUE(closed);
            EXPECT_TRUE(in.empty()) << "nothing is answered";
            // The port the service sees is the client's local one, which boundPort reads from the
            // still open descriptor.
            const std::string line =
                "Closing connection to 127.0.0.1:" + std::to_string(boundPort(fd)) + ": " + c.reason + "\n";
            // In quiet mode even the record reader's own error line has to be missing, so the
            // expected output is empty for every case.
            EXPECT_EQ(verbose ? c.before + line : "", output);
        }
    }
    EXPECT_TRUE(listener.added.empty());
    EXPECT_EQ(0u, service->registeredCount());
}

TEST_F(HelloFixture, SecondConnectionOfARegisteredUserIsDroppedTheFirstStays)
{
    UserMeta peer = peerRecord(30, 0x06060606, 5003, "dave");
    int first = connectClient();
    sendAll(first, frameOf(helloBody(peer)));
    // The first user must be registered before the second connection arrives, and seeing the
    // answer ensures that the hello was handled.
    readFrames(first, 1);
    ASSERT_EQ(1u, listener.added.size());

    AppUI ui;
    ui.setVerbose(true);
    int second = connectClient();
    testing::internal::CaptureStdout();
    sendAll(second, frameOf(helloBody(peer)));
    bool closed = false;
    readFrames(second, 1, &closed);
    EXPECT_EQ("Closing connection to 127.0.0.1:" + std::to_string(boundPort(second)) +
                  ": bad hello (opcode 0x01): user already connected\n",
              testing::internal::GetCapturedStdout());
    EXPECT_TRUE(closed);
    EXPECT_EQ(1u, listener.added.size());
    EXPECT_EQ(0, listener.removed);

    // The first one still carries packets.
    struct Handler : MessageHandler {
        int seen = 0;
        bool handleMessage(UserMeta*, uint8_t, i4_file*) override { return ++seen, true; }
    } handler;
    service->setHandler(0x55, &handler);
    // The first connection's hello is done, so this frame goes to the handler set for its opcode.
    // Receiving it shows that dropping the duplicate did not touch the first connection or its
    // registration.
    sendAll(first, frameBytes(0x55, ""));
    EXPECT_TRUE(pump([&] { return handler.seen == 1; }));
    EXPECT_EQ(1u, service->registeredCount());
}

// The second case ends one short of 120000 because the packet leaves the idle count at 1: 1 +
// 119999 is still allowed, one more closes. From birth 60000 ms are allowed and the next one
// closes.
TEST(PeerIdle, ClosesAfterTheLimitOnlyWhileUnused)
{
    struct Case {
        const char* what;
        bool packet;
        bool inUse;
        int32_t allowedMs;
    } cases[] = {{"from birth", false, false, 60000},
                 {"after a packet", true, false, 120000 - 1},
                 {"in use", false, true, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // This connection is never given to a pool, so the test drives its clock by hand and
        // deletes it itself.
        auto* connection = new BWConnection(0x0100007F, 4662, 0xE3, true);
        if (c.packet) {
            i4_ram_file_class empty(nullptr, 0, 16);
            connection->processMessage(0x99, &empty);  // idle = 1
        }
        if (c.inUse) connection->beginUse();
        // A negative limit marks the in-use case. A hundred ticks add up to 1000000 ms, far beyond
        // both limits, and the connection must still be open. endUse then balances beginUse before
        // the delete.
        if (c.allowedMs < 0) {
            for (int i = 0; i < 100; i++) connection->clockTick(10000);
            EXPECT_FALSE(connection->closeRequested());
            connection->endUse();
        } else {
            connection->clockTick(c.allowedMs);
            EXPECT_FALSE(connection->closeRequested());
            connection->clockTick(1);
            EXPECT_TRUE(connection->closeRequested());
        }
        delete connection;
    }
}

namespace {
// A socket connected to the port from the address of 127.0.0.0/8 (host
// byte order); -1 on failure.
int connectFrom(uint32_t address, uint16_t port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed structure leaves the port at 0, so bind fixes the source address and the system
    // picks the port. If bind fails, connect is not tried.
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(address);
    sockaddr_in sa = loopback(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// True only for an orderly close with no unread data in front of it. Nothing to read gives -1 and
// waiting data gives 1, and both count as open. Peeking leaves the data in place, so the question
// can be asked again and again.
bool closedByPeer(int fd)
{
    char b;
    return ::recv(fd, &b, 1, MSG_DONTWAIT | MSG_PEEK) == 0;
}

// An endpoint that only takes a place in the pool.
class Placeholder : public Connection {
public:
    bool doTask() override { return false; }
};
}  // namespace

TEST(ConnectionLimit, RoomUpToTheLimitThenDroppableIdlePeersThenNone)
{
    theConnectionOptions().setMaxCon(45);
    UserMeta own = peerRecord(91, 0x04030201, 4662, "self");
    theConnectionOptions().you().copyFrom(&own);
    BWConnectionService service(0xE3, 4662);
    std::vector<Placeholder*> placeholders;
    // Only ever adds, so the cases must come in rising order. The pool gets the objects; the
    // vector serves as a counter.
    auto fill = [&](int n) {
        while (int(placeholders.size()) < n) {
            placeholders.push_back(new Placeholder);
            service.addToPool(placeholders.back());
        }
    };
    // The two statuses tell how far a request came. This target is refused after the room check,
    // so kConnectRefused means that there was room and kConnectNoRoom that there was none, all
    // without opening a socket.
    UserMeta lowId = peerRecord(40, 0x00001234, 4662, "low");  // asks the DHT: refused

    struct Case {
        int pooled;
        int status;
    } cases[] = {{44, kConnectRefused}, {45, kConnectRefused}, {46, kConnectNoRoom}, {47, kConnectNoRoom}};
    // With a limit of 45, a pool of 45 still has room and 46 is the first size without. The status
    // starts at -1 so that a call which fails to set it is noticed.
    for (const Case& c : cases) {
        fill(c.pooled);
        int status = -1;
        EXPECT_EQ(nullptr, service.newConnection(&lowId, status, true, 0));
        EXPECT_EQ(c.status, status) << c.pooled << " pooled";
    }

    // Two idle kept peers are registered: they are dropped (closed) to make
    // room, and once closing they count as freed, never dropped again.
    std::vector<BWConnection*> idle;
    // The two are registered but not pooled, so the pool stays at 47. Dropping both counts as
    // freeing two places, and 47 - 2 = 45 is within the room found above.
    for (int i = 0; i < 2; i++) {
        idle.push_back(new BWConnection(0x0100007F, 4662, 0xE3, true));
        idle.back()->clockTick(1);  // idle since birth: well past 5999 ms
        UserMeta who = peerRecord(uint8_t(50 + i), 0x07070707 + i, 4662, "idle");
        idle.back()->getPeer()->copyFrom(&who);
        service.addConnection(idle.back());
    }
    int status = -1;
    service.newConnection(&lowId, status, true, 0);
    EXPECT_EQ(kConnectRefused, status) << "room made";
    EXPECT_TRUE(idle[0]->isClosing());
    EXPECT_TRUE(idle[1]->isClosing());
    // A closing peer must not be droppable, or the next request would free the same place again.
    EXPECT_FALSE(idle[0]->isIdleDroppable());
    status = -1;
    service.newConnection(&lowId, status, true, 0);
    EXPECT_EQ(kConnectRefused, status) << "closing peers are freed";

    // The own user is refused at once.
    status = -1;
    EXPECT_EQ(nullptr, service.newConnection(&theConnectionOptions().you(), status, true, 0));
    EXPECT_EQ(kConnectRefused, status);

    for (BWConnection* c : idle) delete c;  // never pooled
}

// Peers that came in at the door count neither against the client's own
// connections nor are dropped to make room for them: the door bounds them.
TEST(ConnectionLimit, PeersAtTheDoorLeaveTheOwnConnectionsTheirRoom)
{
    theConnectionOptions().setMaxCon(3);
    UserMeta own = peerRecord(92, 0x04030201, 4662, "self");
    theConnectionOptions().you().copyFrom(&own);
    BWConnectionService service(0xE3, 4662);
    std::vector<int> peerEnds;
    std::vector<BWConnection*> strangers;
    for (int i = 0; i < 5; i++) {
        // Each stranger gets a socket pair with an address of its own, as peers at the door would
        // have. They are idle, pooled and registered, so nothing but their origin keeps them from
        // being dropped for room.
        TcpPair pair = makeTcpPair(0x7F000020u + uint32_t(i));
        peerEnds.push_back(pair.peer);
        strangers.push_back(new BWConnection(pair.local, 0xE3));
        strangers.back()->clockTick(1);  // idle since birth
        UserMeta who = peerRecord(uint8_t(60 + i), 0x08080808 + uint32_t(i), 4662, "stranger");
        strangers.back()->getPeer()->copyFrom(&who);
        service.addToPool(strangers.back());
        service.addConnection(strangers.back());
    }
    UserMeta lowId = peerRecord(41, 0x00001234, 4662, "low");  // asks the DHT: refused
    struct Case {
        int placeholders;
        int status;
    } cases[] = {{3, kConnectRefused}, {4, kConnectNoRoom}};  // (the limit itself still has room)
    // Kept outside the loop, so the second case adds one placeholder to the three already there.
    // With a limit of 3 the fourth is the first to leave no room, although the pool holds five
    // strangers more.
    int pooled = 0;
    for (const Case& c : cases) {
        for (; pooled < c.placeholders; pooled++) service.addToPool(new Placeholder);
        EXPECT_EQ(c.placeholders, service.ownConnectionCount());
        int status = -1;
        EXPECT_EQ(nullptr, service.newConnection(&lowId, status, true, 0));
        EXPECT_EQ(c.status, status) << c.placeholders << " own";
        // Checked in the full case too, where dropping an idle stranger would otherwise be the way
        // to make room.
        for (BWConnection* stranger : strangers) EXPECT_FALSE(stranger->isClosing());
    }
    for (int fd : peerEnds) ::close(fd);
    // The limit lives in the shared options, so it is put back for the tests that follow.
    theConnectionOptions().setMaxCon(45);
}

TEST(PeerDoor, HoldsNoMoreThanItsBoundAndLetsANewAddressInForTheOldest)
{
    // With a limit of 2 the bound is 4, and that includes the door itself, which leaves three
    // places for peers.
    EXPECT_EQ(55, BWDoor::acceptBound(45));
    EXPECT_EQ(4, BWDoor::acceptBound(2));

    CapturingUI ui;
    setTheAppUI(&ui);
    ui.setVerbose(true);
    theConnectionOptions().setMaxCon(2);
    BWConnectionService service(0xE3, 4662);
    ASSERT_TRUE(service.listenOnAnyPort());
    pumpUntil({service.pool()}, [] { return false; }, std::chrono::milliseconds(20));
    const uint16_t port = uint16_t(service.doorPort());

    // 3 x maxCon one after the other, each from its own address: the door
    // holds three; each newcomer, its address holding none, takes the place
    // of the oldest.
    std::vector<int> clients;
    // Each client is waited for before the next one connects. Without that the order of arrival,
    // and with it the meaning of oldest, would not be fixed.
    for (int i = 0; i < 6; i++) {
        int fd = connectFrom(0x7F000010u + uint32_t(i), port);
        ASSERT_GE(fd, 0);
        clients.push_back(fd);
        // The socket keeps the address in network order, so on a little-endian host the last octet
        // is the top byte. For i = 3 this gives 0x1300007F, which is 127.0.0.19.
        const uint32_t from = 0x1000007Fu + (uint32_t(i) << 24);  // as the socket tells it
        ASSERT_TRUE(pumpUntil({service.pool()}, [&] { return PeerDoorPlaces::shared().takenBy(from) == 1; }));
    }
    const auto closedOnes = [&] {
        std::string closed;
        for (int fd : clients) closed += closedByPeer(fd) ? 'x' : '-';
        return closed;
    };
    EXPECT_TRUE(pumpUntil({service.pool()}, [&] { return closedOnes() == "xxx---"; })) << closedOnes();
    EXPECT_EQ(4, service.connectionCount()) << "the door and three peers";
    EXPECT_NE(std::string::npos,
              ui.lines.find("Peer connection from 127.0.0.16 gives way to one from 127.0.0.19: the door is full and "
                            "that address held 1 of its places"))
        << ui.lines;

    // One more from an address that holds as many as any: closed at once.
    clients.push_back(connectFrom(0x7F000015u, port));
    EXPECT_TRUE(pumpUntil({service.pool()}, [&] { return closedOnes() == "xxx---x"; })) << closedOnes();
    EXPECT_EQ(4, service.connectionCount());
    for (int fd : clients) ::close(fd);
    theConnectionOptions().setMaxCon(45);
    // The UI is a local object, so the global pointer to it has to be cleared before the test
    // returns.
    setTheAppUI(nullptr);
}

TEST(PeerDoor, OneAddressHoldsOnlyItsShareOfThePlaces)
{
    // The values fit an eighth of the bound, rounded down, with at least two: 55 gives 6 and 110
    // gives 13, while 20 and 4 both give 2.
    struct Share {
        int32_t bound;
        int32_t share;
    } shares[] = {{4, 2}, {20, 2}, {55, 6}, {110, 13}};
    for (const Share& c : shares) EXPECT_EQ(c.share, PeerDoorPlaces::shareOf(c.bound)) << c.bound;

    CapturingUI ui;
    setTheAppUI(&ui);
    ui.setVerbose(true);
    theConnectionOptions().setMaxCon(45);  // 55 places, 6 an address
    BWConnectionService service(0xE3, 4662);
    ASSERT_TRUE(service.listenOnAnyPort());
    const uint16_t port = uint16_t(service.doorPort());
    PeerDoorPlaces& places = PeerDoorPlaces::shared();
    // The places are shared by the whole process, so the totals below are compared with this
    // starting value and not with zero.
    const int32_t before = places.taken();
    const uint32_t kFromTwo = 0x0200007Fu, kFromThree = 0x0300007Fu;  // as the sockets tell them

    // Ten from 127.0.0.2: six stay, four are closed at once.
    std::vector<int> crowd;
    for (int i = 0; i < 10; i++) crowd.push_back(connectFrom(0x7F000002u, port));
    int closedCount = 0;
    EXPECT_TRUE(pumpUntil({service.pool()}, [&] {
        // The condition runs many times while pumping, so the count has to start again on each
        // run. Both parts must hold together: four closed and six places taken.
        closedCount = 0;
        for (int fd : crowd) closedCount += closedByPeer(fd);
        return closedCount == 4 && places.takenBy(kFromTwo) == 6;
    })) << closedCount << " closed";
    EXPECT_EQ(before + 6, places.taken());
    EXPECT_NE(std::string::npos,
              ui.lines.find("Peer connection from 127.0.0.2 closed: that address already holds 6 of the door's places"))
        << ui.lines;

    // Another address still finds a place, and is not counted among the
    // client's own connections.
    const int other = connectFrom(0x7F000003u, port);
    EXPECT_TRUE(pumpUntil({service.pool()}, [&] { return places.takenBy(kFromThree) == 1; }));
    EXPECT_EQ(service.connectionCount() - places.taken(), service.ownConnectionCount());

    // A place given back (the peer left) takes the next one from the address.
    for (int& fd : crowd) {
        if (!closedByPeer(fd)) {
            ::close(fd);
            fd = -1;
            break;
        }
    }
    // The place comes back only when the pool notices the close. Connecting before that would find
    // six places still taken and be turned away.
    EXPECT_TRUE(pumpUntil({service.pool()}, [&] { return places.takenBy(kFromTwo) == 5; }));
    const int again = connectFrom(0x7F000002u, port);
    EXPECT_TRUE(pumpUntil({service.pool()}, [&] { return places.takenBy(kFromTwo) == 6; }));
    EXPECT_FALSE(closedByPeer(again));

    for (int fd : crowd)
        if (fd >= 0) ::close(fd);
    ::close(other);
    ::close(again);
    // Pumping until the shared count is back at its start shows that each peer's place was
    // returned, and leaves the count as it was for other tests.
    EXPECT_TRUE(pumpUntil({service.pool()}, [&] { return places.taken() == before; }));
    setTheAppUI(nullptr);
}

TEST(DoorPort, PortHeldElsewhereKeepsTheOldDoorAndSaysSo)
{
    CapturingUI ui;
    setTheAppUI(&ui);
    BWConnectionService service(0xE3, 4662);
    ASSERT_TRUE(service.listenOnAnyPort());
    const uint32_t oldPort = service.doorPort();
    BWDoor* oldDoor = service.door();

    // The raw listener occupies a port for the whole test, so opening a door there has to fail.
    // Both the door object and its port must then be the ones from before.
    uint16_t held = 0;
    int holder = rawListener(1, &held);
    service.changeDoorPort(held);
    EXPECT_EQ(oldDoor, service.door());
    EXPECT_EQ(oldPort, service.doorPort());
    EXPECT_NE(std::string::npos,
              ui.lines.find("Error: Port In Use Already. Resetting to previous port " + std::to_string(oldPort)))
        << ui.lines;

    // The old door still takes peers.
    pumpUntil({service.pool()}, [] { return false; }, std::chrono::milliseconds(20));
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa = loopback(uint16_t(oldPort));
    EXPECT_EQ(0, ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa));
    // The count of two is the old door and the one new peer.
    EXPECT_TRUE(pumpUntil({service.pool()}, [&] { return service.connectionCount() == 2; }));
    ::close(fd);
    ::close(holder);
    setTheAppUI(nullptr);
}

TEST_F(HelloFixture, OutgoingConnectionSendsTheHelloAndRegistersOnTheAnswer)
{
    // The test plays the remote side here: a plain listening socket whose port goes into the
    // target record.
    uint16_t rawPort = 0;
    int listenerFd = rawListener(1, &rawPort);
    UserMeta target = peerRecord(60, kLoopbackIp, rawPort, "erin");
    int status = -1;
    // No connection object is returned while the hello is still under way; the caller learns of it
    // from the listener.
    EXPECT_EQ(nullptr, service->newConnection(&target, status, true, 0));
    EXPECT_EQ(kConnectPending, status);

    // This accept blocks without any pumping, so it relies on newConnection having started the
    // connect already. The kernel finishes the handshake by itself.
    int fd = ::accept(listenerFd, nullptr, nullptr);
    ::close(listenerFd);
    ASSERT_GE(fd, 0);
    clients.push_back(fd);
    std::string in = readFrames(fd, 1);
    std::vector<std::string> frames = bodies(in);
    ASSERT_EQ(1u, frames.size());
    std::string hello = frames[0];
    // The local string has the same name as the namespace, but a name in front of :: is looked up
    // only among namespaces and types, so the constants are still found.
    ASSERT_EQ(hello::kHello, uint8_t(hello[0]));
    const uint16_t seed = theConnectionOptions().you().port();
    EXPECT_TRUE(helloCheck(reinterpret_cast<uint8_t*>(hello.data()), int64_t(hello.size()), seed));

    // The answer: 0x4C and the same fields without the id size.
    std::string answer = helloBody(target);
    answer.erase(1, 1);
    answer[0] = char(hello::kAnswer);
    // Removing the id size and changing the opcode alters bytes the check covers, so the old
    // trailer no longer fits. It is blanked and computed again, seeded with the answering side's
    // port.
    answer.replace(answer.size() - 4, 4, std::string(4, '\0'));
    helloCheck(reinterpret_cast<uint8_t*>(answer.data()), int64_t(answer.size()), target.port());
    sendAll(fd, frameOf(answer));
    ASSERT_TRUE(pump([&] { return listener.added.size() == 1; }));
    EXPECT_EQ(1, listener.added[0]->getPeer()->trailerFlag());

    status = -1;
    // A second request for the same user gets the registered connection back and opens no new one.
    EXPECT_EQ(listener.added[0], service->newConnection(&target, status, true, 0));
    EXPECT_EQ(kConnectExists, status);
}

TEST_F(HelloFixture, AHeldConnectionOutlivesItsRemovalUntilReleased)
{
    struct Holder : ConnectionEventHandler {
        ConnectionInterface* held = nullptr;
        bool removed = false;
        // The reference is taken inside the callback, before the service can drop its own. It has
        // to be matched by exactly one release.
        void onConnectionAdded(ConnectionInterface* c) override { held = c, c->addRef(); }
        void onConnectionRemoved(ConnectionInterface*) override { removed = true; }
        void onConnectionEvent(UserMeta*) override {}
    } holder;
    service->addListener(&holder);

    int fd = connectClient();
    UserMeta peer = peerRecord(70, 0x08080808, 5070, "frank");
    sendAll(fd, frameOf(helloBody(peer)));
    ASSERT_TRUE(pump([&] { return holder.held != nullptr; }));

    // Half a frame of 1 MiB holds frame budget; closing the connection gives
    // it back at once, although the connection is still held.
    FrameBudget& budget = FrameBudget::shared();
    const int64_t before = budget.held();
    // The header announces 1 MiB and half of it is sent, so the frame cannot be completed and its
    // buffer stays charged to the budget. The comparison uses at least, since more than the
    // received bytes may be charged.
    sendAll(fd, header(0xE3, 1024 * 1024) + std::string(512 * 1024, 'h'));
    ASSERT_TRUE(pump([&] { return budget.held() >= before + 512 * 1024; }));
    // The removal is reported only while pumping, so the budget is compared after the callback has
    // come.
    holder.held->close();
    ASSERT_TRUE(pump([&] { return holder.removed; }));
    EXPECT_EQ(before, budget.held());
    ::close(fd);
    // The descriptor is closed already. Left in the list, TearDown would close the same number
    // again, which by then may belong to another file.
    clients.pop_back();

    // Removed from the pool and the registry, yet still a valid object:
    // sends are dropped, and the last release deletes it.
    EXPECT_EQ(0u, service->registeredCount());
    holder.held->send(holder.held->newPacket(1), 0);
    EXPECT_TRUE(holder.held->isClosing());
    // The pointer must not be used after this. The holder is a local object, so it has to be taken
    // off the listener list before TearDown ends the service.
    holder.held->release();
    service->removeListener(&holder);
}

TEST(QZPAnnexTest, ForeignDatagramGoesToTheVerboseOutput)
{
    // This override stores verbose text without asking isVerbose, so the test does not have to
    // switch verbose mode on.
    struct VerboseUI : AppUI {
        std::string text;
        void vprintVerbose(const char* format, va_list args) override
        {
            char line[256];
            vsnprintf(line, sizeof line, format, args);
            text += line;
        }
    } ui;
    setTheAppUI(&ui);
    QZPAnnex annex(0xE3);
    // The resolved address belongs to the test, which deletes it after deliver has returned.
    i4_address* sender = theProtocol->resolve("127.0.0.1");
    sender->setPort(4000);
    const uint8_t bytes[3] = {1, 2, 3};
    annex.deliver(bytes, 3, sender);
    // The dump has a line with the length, then one line for each byte and a closing line of
    // dashes.
    EXPECT_EQ("Buffer length: 3\n1\n2\n3\n--\n", ui.text);
    delete sender;
    setTheAppUI(nullptr);
}

TEST(QZPPacketTest, ReportsToItsOwnerOnceAndNeverToAGoneOne)
{
    struct Owner : QZPPacketOwner {
        int sent = 0;
        void packetSent() override { sent++; }
    };
    Owner owner;
    QZPPacket packet(25, &owner);
    EXPECT_EQ(25, packet.size());
    // The second call must find the owner already told, so the count stays at one.
    packet.onSent();
    packet.onSent();
    EXPECT_EQ(1, owner.sent);

    // The owner counts the packets that point to it, and when it is deleted the packet's pointer
    // to it becomes null. Without that, onSent would call into freed memory.
    auto* gone = new Owner;
    QZPPacket orphan(10, gone);
    EXPECT_EQ(1u, gone->queuedPackets());
    delete gone;
    EXPECT_EQ(nullptr, orphan.owner());
    orphan.onSent();  // nothing to call
}
