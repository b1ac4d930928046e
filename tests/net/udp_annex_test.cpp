// UDP endpoints over real loopback datagrams: budgets, one datagram out per
// pass, cut and short datagrams, foreign datagrams, bounded handler streams.
#include "net/UDPAnnex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "NetTestKit.h"
#include "core/msg/MessageQ.h"
#include "core/task/TaskThread.h"
#include "core/ui/AppUI.h"
#include "i4min/error/i4_error.h"
#include "i4min/file/i4_file.h"
#include "i4min/net/i4_address.h"
#include "net/PersistedBlacklist.h"
#include "net/TheProtocol.h"
#include "net/UDPDynamicAnnex.h"
#include "net/frame/FrameFormat.h"
#include "net/frame/TCPConnection.h"
#include "net/frame/UDPPacket.h"

using namespace nettest;

namespace {

// Opens a plain socket on a loopback port that the system picks and hands that port back through
// the pointer. The caller closes the descriptor.
int rawUdp(uint16_t* port)
{
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa = loopback(0);
    EXPECT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa));
    *port = boundPort(fd);
    return fd;
}

// A failed ASSERT here returns from this helper alone; the calling test goes on with the failure
// recorded. An empty string sends an empty datagram, for which sendto returns 0.
void sendDatagram(int fd, uint16_t port, const std::string& bytes)
{
    sockaddr_in sa = loopback(port);
    ASSERT_EQ(ssize_t(bytes.size()),
              ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa));
}

std::string receiveDatagram(int fd)
{
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Larger than the biggest UDP payload, so recv cannot cut what it returns.
    char buffer[70000];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    return n < 0 ? std::string("<none>") : std::string(buffer, static_cast<size_t>(n));
}

// Takes ints so that values above 127, such as 0xE3, can be listed without a cast at each use.
std::string bytes(std::initializer_list<int> values)
{
    std::string s;
    for (int v : values) s.push_back(static_cast<char>(v));
    return s;
}

// A copy of what a handler was given, kept for checks after the call has returned. A message
// without a sender is recorded with port 0.
struct Message {
    uint32_t opcode;
    uint32_t length;
    std::string payload;
    uint16_t senderPort;
};

class RecordingHandler : public UDPMessageHandler {
public:
    void onMessage(UDPMessage& m) override
    {
        std::string payload(m.length, '\0');
        m.stream->readAll(payload.data(), m.length);
        // Recorded before the read below can raise, so a message whose handler fails still shows
        // up in the list.
        messages.push_back({m.opcode, m.length, payload, m.sender ? m.sender->port() : uint16_t(0)});
        if (readPastTheEnd) m.stream->read_8();  // raises: the stream ends with the datagram
    }
    std::vector<Message> messages;
    bool readPastTheEnd = false;
};

// A plain annex that records which of its two entries a datagram took.
class RecordingAnnex : public UDPAnnex {
public:
    // Both overrides record and do not call the base class, so no opcode handler takes part.
    RecordingAnnex() : UDPAnnex(0, 0, frame::kPeerProtocol) {}
    void dispatch(int64_t length) override
    {
        // The stream position shows what was consumed before the call: 1 means the protocol byte
        // has been read, 0 means the datagram is untouched.
        calls.push_back("dispatch " + std::to_string(length) + " at " +
                        std::to_string(receiveStream()->tell()));
    }
    void foreignDatagram(int64_t length) override
    {
        calls.push_back("foreign " + std::to_string(length) + " at " +
                        std::to_string(receiveStream()->tell()));
    }
    std::vector<std::string> calls;
};

int annexFd(UDPAnnex* annex)
{
    // The cast is unchecked: it relies on the annex's socket being an i4_tcpip_sock, and the annex
    // must have a socket.
    return static_cast<i4_tcpip_sock*>(annex->socket())->descriptor();
}

// The annex's socket holds no datagram any more.
bool drained(UDPAnnex* annex)
{
    return pendingBytes(annexFd(annex)) == 0;
}

}  // namespace

TEST(UDPAnnex, ReceivesNothingWhileTheDownloadBudgetIsZero)
{
    BudgetedPool pool;
    pool.download = 0;
    auto* annex = new UDPDynamicAnnex(0, 0, frame::kPeerProtocol);
    RecordingHandler handler;
    annex->setHandler(5, &handler);
    pool.addConnection(annex);
    pool.processPending();

    uint16_t senderPort = 0;
    int sender = rawUdp(&senderPort);
    sendDatagram(sender, static_cast<uint16_t>(annex->localPort()), bytes({0xE3, 5, 'x'}));
    // Without this wait the passes below could find an empty socket and prove nothing about the
    // budget.
    ASSERT_TRUE(waitFor([&] { return !drained(annex); }));
    for (int i = 0; i < 3; i++) EXPECT_TRUE(pool.doTask(1));  // readable counts as work
    EXPECT_TRUE(handler.messages.empty());

    // The datagram stayed in the socket during the three passes, so a zero budget delays it and
    // does not lose it. One pass with budget now delivers it.
    pool.download = kUnlimitedBudget;
    pool.doTask(1);
    ASSERT_EQ(1u, handler.messages.size());
    EXPECT_EQ("x", handler.messages[0].payload);
    EXPECT_EQ(senderPort, handler.messages[0].senderPort);
    // The whole datagram is charged, protocol byte and opcode included: 0xE3, 5 and 'x' make 3.
    EXPECT_EQ(kUnlimitedBudget - 3, downloadBudget);
    ::close(sender);
}

TEST(UDPAnnex, TenQueuedPacketsLeaveInTenPassesWhateverTheUploadBudget)
{
    BudgetedPool pool;
    pool.upload = 0;
    auto* annex = new UDPDynamicAnnex(frame::kPeerProtocol);  // unbound
    pool.addConnection(annex);
    pool.processPending();

    uint16_t port = 0;
    int receiver = rawUdp(&port);
    for (int i = 0; i < 10; i++) {
        // The size of 2 covers the opcode and the 'p' written below. The protocol byte comes on
        // top, so 3 bytes go out per packet.
        auto* packet = new UDPPacket(2, kLoopbackIp, port, frame::kPeerProtocol);
        packet->stream().write_8(static_cast<uint8_t>(i));
        packet->stream().write_8('p');
        annex->queuePacket(packet);
    }
    for (int pass = 1; pass <= 10; pass++) {
        EXPECT_TRUE(pool.doTask(1));
        // Pass 1 leaves 9 packets in the queue and pass 10 leaves none, although the upload budget
        // is zero throughout.
        EXPECT_EQ(uint32_t(10 - pass), annex->queuedPackets());
    }
    // Ten packets of 3 bytes each.
    EXPECT_EQ(30u, annex->bytesSentSinceSample());
    EXPECT_EQ(0, uploadBudget);
    // The loop index was written as the opcode, so this also checks that the packets leave in the
    // order they were queued.
    for (int i = 0; i < 10; i++) EXPECT_EQ(bytes({0xE3, i, 'p'}), receiveDatagram(receiver));
    ::close(receiver);
}

TEST(UDPAnnex, AFailedSendIsDroppedAndCountsNothing)
{
    SocketPool pool;
    auto* annex = new UDPDynamicAnnex(frame::kPeerProtocol);
    pool.addConnection(annex);
    pool.processPending();
    i4_tcpip_address to(kLoopbackIp, 9);
    // A UDP datagram over IPv4 carries at most 65507 bytes, so the system refuses this send. The
    // packet must still leave the queue, or it would block those behind it on every later pass.
    annex->queuePacket(new UDPPacket(70000, &to, frame::kPeerProtocol));  // too big for UDP
    pool.doTask(1);
    EXPECT_EQ(0u, annex->queuedPackets());
    EXPECT_EQ(0u, annex->bytesSentSinceSample());
    // A send that failed is not charged to the budget either.
    EXPECT_EQ(kUnlimitedBudget, uploadBudget);
}

TEST(UDPAnnex, ALongDatagramArrivesCutTo3072Bytes)
{
    SocketPool pool;
    auto* annex = new UDPDynamicAnnex(0, 0, frame::kPeerProtocol);
    RecordingHandler handler;
    // The handler reads one byte beyond the cut datagram. That read has to raise, and the annex
    // has to catch it, for the pumping below to carry on.
    handler.readPastTheEnd = true;
    annex->setHandler(7, &handler);
    pool.addConnection(annex);
    pool.processPending();

    uint16_t unused = 0;
    int sender = rawUdp(&unused);
    // Two header bytes and 3998 of payload make 4000, which is 928 more than the annex takes in.
    std::string datagram = bytes({0xE3, 7}) + patterned(3998);
    sendDatagram(sender, static_cast<uint16_t>(annex->localPort()), datagram);
    ASSERT_TRUE(pumpUntil({&pool}, [&] { return handler.messages.size() == 1; }));
    // Of the 3072 bytes kept, the protocol byte and the opcode take 2, which leaves 3070 for the
    // handler.
    EXPECT_EQ(3070u, handler.messages[0].length);
    // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 3 KB.
    EXPECT_TRUE(datagram.substr(2, 3070) == handler.messages[0].payload);
    // Counts the bytes read from the socket, not the 4000 that were sent.
    EXPECT_EQ(3072u, annex->bytesReceivedSinceSample());
    ::close(sender);
}

TEST(UDPAnnex, DatagramsGoToDispatchOrForeignByTheirFirstByte)
{
    SocketPool pool;
    auto* annex = new RecordingAnnex;
    pool.addConnection(annex);
    pool.processPending();
    uint16_t unused = 0;
    int sender = rawUdp(&unused);
    const uint16_t port = static_cast<uint16_t>(annex->localPort());

    // Too short to carry an opcode: the empty datagram, and one byte of either kind.
    sendDatagram(sender, port, "");
    sendDatagram(sender, port, bytes({0xE3}));
    sendDatagram(sender, port, bytes({0x27}));
    // Dispatch gets the length without the protocol byte, here 2 - 1 = 1, and a stream standing on
    // the opcode.
    sendDatagram(sender, port, bytes({0xE3, 9}));
    // A foreign datagram is passed on whole: length 3, with the stream still at its first byte.
    sendDatagram(sender, port, bytes({0x27, 1, 2}));
    // Waiting for both conditions matters: two calls alone would not show that no datagram is left
    // that might add a third.
    ASSERT_TRUE(pumpUntil({&pool}, [&] { return annex->calls.size() == 2 && drained(annex); }));
    EXPECT_EQ((std::vector<std::string>{"dispatch 1 at 1", "foreign 3 at 0"}), annex->calls);
    ::close(sender);
}

TEST(UDPDynamicAnnex, DispatchesByOpcodeAndAForeignDatagramByItsFirstByte)
{
    SocketPool pool;
    auto* annex = new UDPDynamicAnnex(0, 0, frame::kPeerProtocol);
    RecordingHandler seven, foreign;
    annex->setHandler(7, &seven);
    // Handlers share one table of numbers: an opcode for datagrams of the annex's own protocol,
    // and the first byte for foreign ones.
    annex->setHandler(0x27, &foreign);
    pool.addConnection(annex);
    pool.processPending();
    uint16_t unused = 0;
    int sender = rawUdp(&unused);
    const uint16_t port = static_cast<uint16_t>(annex->localPort());

    // Without a handler the datagram is taken from the socket and dropped, and those behind it are
    // still served.
    sendDatagram(sender, port, bytes({0xE3, 8, 'n', 'o'}));  // no handler for 8
    // An opcode with nothing after it is a valid message of length 0.
    sendDatagram(sender, port, bytes({0xE3, 7}));
    sendDatagram(sender, port, bytes({0xE3, 7, 'h', 'i'}));
    sendDatagram(sender, port, bytes({0x27, 'a', 'b'}));
    // The foreign datagram was sent last, so once it has been recorded and the socket is empty,
    // the three before it have been handled.
    ASSERT_TRUE(pumpUntil({&pool}, [&] { return foreign.messages.size() == 1 && drained(annex); }));
    ASSERT_EQ(2u, seven.messages.size());
    EXPECT_EQ(0u, seven.messages[0].length);
    EXPECT_EQ("hi", seven.messages[1].payload);
    EXPECT_EQ(0x27u, foreign.messages[0].opcode);
    // The first byte 0x27 served as the opcode, so the payload starts at the byte after it.
    EXPECT_EQ("ab", foreign.messages[0].payload);
    ::close(sender);
}

TEST(UDPDynamicAnnex, AHandlerCannotReadPastItsDatagramAndTheNextOneStillArrives)
{
    SocketPool pool;
    auto* annex = new UDPDynamicAnnex(0, 0, frame::kPeerProtocol);
    RecordingHandler handler;
    handler.readPastTheEnd = true;  // every call raises after reading its payload
    annex->setHandler(3, &handler);
    pool.addConnection(annex);
    pool.processPending();
    uint16_t unused = 0;
    int sender = rawUdp(&unused);
    const uint16_t port = static_cast<uint16_t>(annex->localPort());

    // A long datagram leaves stale bytes in the buffer behind the short one.
    sendDatagram(sender, port, bytes({0xE3, 3}) + std::string(500, 'S'));
    sendDatagram(sender, port, bytes({0xE3, 3, 'a'}));
    sendDatagram(sender, port, bytes({0xE3, 3, 'b', 'c'}));
    ASSERT_TRUE(pumpUntil({&pool}, [&] { return handler.messages.size() == 3; }));
    // The buffer held 502 bytes from the first datagram. The length must come from the current
    // datagram, 3 - 2 = 1, or the leftover 'S' bytes would show up here.
    EXPECT_EQ("a", handler.messages[1].payload);
    EXPECT_EQ("bc", handler.messages[2].payload);

    // Fed directly, a sender-less datagram takes the same path.
    annex->deliver("\xE3\x03xyz", 5, nullptr);
    ASSERT_EQ(4u, handler.messages.size());
    EXPECT_EQ("xyz", handler.messages[3].payload);
    ::close(sender);
}

// The constructor binds the port and reports failure by raising, so there is no half-made annex to
// clean up.
TEST(UDPAnnex, APortAnotherSocketHoldsCannotBeHad)
{
    uint16_t port = 0;
    int holder = rawUdp(&port);
    try {
        UDPDynamicAnnex annex(port, 0, frame::kPeerProtocol);
        ADD_FAILURE() << "a second socket got the port";
    } catch (const i4_err& e) {
        EXPECT_STREQ("couldn't create UDPAnnex", e.message());
    }
    ::close(holder);
}

// The annex cannot exist without the protocol and raises. A packet for a given address is still
// built, but prints an error and has no address.
TEST(UDPAnnex, WithoutTheProtocolNeitherAnnexNorAddressedPacketCanBeMade)
{
    AppUI ui;
    // A global that later tests need. The checks up to the restore are EXPECT and ADD_FAILURE,
    // which do not return from the test, so a failed one does not skip it.
    i4_protocol* saved = theProtocol;
    theProtocol = nullptr;
    try {
        UDPDynamicAnnex annex(0, 0, frame::kPeerProtocol);
        ADD_FAILURE() << "no error raised";
    } catch (const i4_err& e) {
        EXPECT_STREQ("couldn't create UDPAnnex: prot null", e.message());
    }
    testing::internal::CaptureStdout();
    UDPPacket packet(1, kLoopbackIp, 4672, frame::kPeerProtocol);
    EXPECT_EQ("ERROR: prot NULL 1\n", testing::internal::GetCapturedStdout());
    EXPECT_EQ(nullptr, packet.address());
    theProtocol = saved;
}

TEST(UDPAnnex, DescribesItselfWithItsRates)
{
    // No traffic has passed yet, so both rates read zero.
    UDPDynamicAnnex annex(frame::kPeerProtocol);
    i4_str scratch;
    EXPECT_STREQ("UDPAnnex (0.00,0.00)", annex.describe(scratch));
}

namespace {

class CountingHandler : public UDPMessageHandler {
public:
    void onMessage(UDPMessage&) override
    {
        count++;
        // The work a real handler does for a datagram.
        const auto until = std::chrono::steady_clock::now() + cost;
        while (std::chrono::steady_clock::now() < until) {
        }
    }
    // Atomic because the task thread counts while the test thread polls. The cost is a plain value
    // and has to be set before the thread starts.
    std::atomic<int> count{0};
    std::chrono::microseconds cost{0};
};

// Room for many datagrams in the annex's socket (forced past the system's
// cap where the test may).
void enlargeReceiveBuffer(UDPAnnex* annex)
{
    // 8 MiB. Forcing the size needs a privilege; without it the second call applies and the system
    // may grant less. The result of neither is relied on: the test counts what the socket really
    // held.
    int size = 8 << 20;
    if (::setsockopt(annexFd(annex), SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
        ::setsockopt(annexFd(annex), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

// Sends datagrams to a port from its own socket until stopped.
class Flood {
public:
    // The thread uses this object's members, which are all constructed before the body runs. It
    // works with its own socket, so several floods can run side by side.
    explicit Flood(uint16_t port)
    {
        thread_ = std::thread([this, port] {
            uint16_t unused = 0;
            int fd = rawUdp(&unused);
            sockaddr_in sa = loopback(port);
            const char datagram[] = {char(0xE3), 5, 'f'};
            while (!stop_) {
                // Counts the datagrams the system accepted for sending. The receiving socket may
                // still drop them when its buffer is full.
                if (::sendto(fd, datagram, sizeof datagram, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa) > 0)
                    sent++;
            }
            ::close(fd);
        });
    }
    ~Flood()
    {
        // Must come before join, or the thread would never leave its loop.
        stop_ = true;
        thread_.join();
    }
    std::atomic<long> sent{0};

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Counts the frames that reach it.
class FrameCounter : public TCPConnection {
public:
    // The counter is held by reference and belongs to the test, so it must outlive the last frame
    // the connection handles.
    FrameCounter(i4_socket* socket, std::atomic<int>& frames)
        : TCPConnection(socket, frame::kPeerProtocol), frames_(frames)
    {
    }
    bool processMessage(uint8_t, i4_file*) override { return ++frames_, true; }

private:
    std::atomic<int>& frames_;
};

// Shows that the task thread got round to its message queue: executing it sets a flag that the
// test polls.
struct Flag : MessageQMessage {
    explicit Flag(std::atomic<bool>& set) : set(set) {}
    void execute() override { set = true; }
    std::atomic<bool>& set;
};

}  // namespace

TEST(UDPAnnex, OnePassTakesAtMost256DatagramsTheRestWaitForTheNextPasses)
{
    SocketPool pool;
    auto* annex = new UDPDynamicAnnex(0, 0, frame::kPeerProtocol);
    CountingHandler handler;
    annex->setHandler(5, &handler);
    enlargeReceiveBuffer(annex);
    pool.addConnection(annex);
    pool.processPending();

    uint16_t unused = 0;
    int sender = rawUdp(&unused);
    // All are sent before the first pass, and the pool is driven by hand, so no datagram is read
    // meanwhile. If the socket holds all 700, the passes take 256, 256 and 188.
    for (int i = 0; i < 700; i++) sendDatagram(sender, static_cast<uint16_t>(annex->localPort()), bytes({0xE3, 5, 'x'}));
    ASSERT_TRUE(waitFor([&] { return !drained(annex); }));

    std::vector<int> perPass;
    // The limit of 10 ends the loop if a pass should take nothing.
    while (!drained(annex) && perPass.size() < 10) {
        const int before = handler.count;
        EXPECT_TRUE(pool.doTask(1));  // readable: the task thread comes back soon
        perPass.push_back(handler.count - before);
    }
    const int total = handler.count;
    ASSERT_GT(total, frame::kMaxDatagramsPerPass) << "the socket held too few datagrams to show the cap";
    // Works from the number that arrived, not from 700, because the socket may have dropped some.
    // With 600 delivered it expects 256, 256 and 88.
    for (size_t i = 0, left = size_t(total); i < perPass.size(); i++) {
        const size_t expected = std::min<size_t>(left, frame::kMaxDatagramsPerPass);
        EXPECT_EQ(int(expected), perPass[i]) << "pass " << i;
        left -= expected;
    }
    ::close(sender);
}

// A flood of datagrams leaves the task thread its other work: due messages
// run and another connection's frames arrive.
TEST(UDPAnnex, UnderAFloodMessagesStillRunAndOtherConnectionsStillMoveData)
{
    TaskThread thread;
    MessageQ queue;
    SocketPool pool;
    auto* annex = new UDPDynamicAnnex(0, 0, frame::kPeerProtocol);
    CountingHandler handler;
    handler.cost = std::chrono::microseconds(20);  // slower than the flood comes in
    annex->setHandler(5, &handler);
    TcpPair pair = makeTcpPair();
    std::atomic<int> frames{0};
    pool.addConnection(annex);
    pool.addConnection(new FrameCounter(pair.local, frames));
    // Done on the test thread before the task thread starts, so the annex and the connection are
    // live from its first pass and the two threads do not touch the pool together here.
    pool.processPending();
    thread.addTask(&queue);
    thread.addTask(&pool);
    thread.start();
    // Declared last and therefore destroyed first, also when a failed ASSERT leaves the test
    // early.
    struct StopFirst {
        TaskThread& thread;
        ~StopFirst() { thread.stopAndWait(); }  // before the pool and the queue go
    } stopFirst{thread};
    {
        const auto port = static_cast<uint16_t>(annex->localPort());
        Flood one(port), two(port), three(port);
        // More than 2000 datagrams are over seven full passes of 256, so the flood is well under
        // way before the other work is added.
        ASSERT_TRUE(waitFor([&] { return handler.count > 2000; }));

        std::atomic<bool> ran{false};
        queue.post(new Flag(ran));
        // The floods are still running here. A pass that read until the socket was empty might not
        // end, and the message would miss these two seconds.
        EXPECT_TRUE(waitFor([&] { return ran.load(); }, std::chrono::seconds(2)));

        sendAll(pair.peer, frameBytes(1, "first") + frameBytes(2, "second"));
        EXPECT_TRUE(waitFor([&] { return frames == 2; }, std::chrono::seconds(2)));
        // Makes sure that the checks above were made against real traffic.
        EXPECT_GT(one.sent + two.sent + three.sent, 0);
    }
    ::close(pair.peer);
}

TEST(UDPAnnex, RefusedDatagramsAreDroppedWithOneVerboseLine)
{
    AppUI ui;
    // Neither bound nor in a pool: the datagrams are handed straight to deliver, with made-up
    // senders.
    UDPDynamicAnnex annex(frame::kPeerProtocol);
    RecordingHandler reader, overreader;
    overreader.readPastTheEnd = true;
    annex.setHandler(5, &reader);
    annex.setHandler(3, &overreader);
    // The first octet is in the lowest byte, so the two addresses differ just in the highest one.
    const uint32_t blocked = 0x0403020A;  // 10.2.3.4
    const uint32_t allowed = 0x0803020A;  // 10.2.3.8
    theBlacklist.add(blocked, 32, true);

    struct Case {
        const char* what;
        std::string datagram;
        uint32_t from;
        // Doubles as the expected outcome: a text means the datagram is refused, and none means
        // the reader gets it.
        std::string line;  // empty: taken, nothing printed
    };
    const Case cases[] = {
        {"too short", bytes({0xE3}), allowed, "Dropped datagram from 10.2.3.8:4672: too short to carry an opcode\n"},
        {"blocked sender", bytes({0xE3, 5, 'x'}), blocked, "Dropped datagram from 10.2.3.4:4672: sender is blocked\n"},
        {"handler reads past it", bytes({0xE3, 3}), allowed,
         "Dropped datagram from 10.2.3.8:4672: shorter than its message\n"},
        {"taken", bytes({0xE3, 5, 'x'}), allowed, ""},
    };
    for (bool verbose : {true, false}) {
        ui.setVerbose(verbose);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (verbose ? ", verbose" : ", quiet"));
            i4_tcpip_address sender(c.from, 4672);
            // The same reader serves all eight runs, so the growth of its list is checked and not
            // its size.
            const size_t taken = reader.messages.size();
            testing::internal::CaptureStdout();
            annex.deliver(c.datagram.data(), int64_t(c.datagram.size()), &sender);
            // Without verbose the datagram is dropped just the same, but silently.
            EXPECT_EQ(verbose ? c.line : "", testing::internal::GetCapturedStdout());
            // The over-reading case goes to the other handler under opcode 3, so the reader does
            // not grow there either.
            EXPECT_EQ(taken + (c.line.empty() ? 1 : 0), reader.messages.size());
        }
    }
    // Other tests share this global list and must not find the blocked address in it.
    theBlacklist.clear();
}
