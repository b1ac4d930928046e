// Frames across real loopback connections: reassembly, budgets, bad frames,
// the send queue and its close marker; packed frames through a byte source.
#include "net/frame/TCPConnection.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "NetTestKit.h"
#include "core/ui/AppUI.h"
#include "i4min/error/i4_error.h"
#include "i4min/file/i4_ram_file.h"
#include "net/frame/FrameFormat.h"
#include "net/frame/SendBudget.h"
#include "net/frame/TCPPacket.h"
#include "net/frame/ZlibTCPPacket.h"

using namespace nettest;

namespace {

// Serves both as an expected value and as a record of what arrived. The payload leaves the opcode
// out, although on the wire the opcode counts towards the frame length.
struct Frame {
    int opcode;
    std::string payload;
    bool first;  // delivered through receiveMessage
};

// What a connection saw; outlives the connection, which the pool deletes.
struct FrameLog {
    // Kept in order of delivery, so an index here is the position of the frame in the stream.
    std::vector<Frame> frames;
    bool deleted = false;
};

// Reads from the current position until read() gives zero or less. In the handlers the opcode has
// already been taken off, so only the payload is left; in readAll the stream still begins with the
// opcode.
std::string drain(i4_file* stream)
{
    std::string out;
    char buffer[8192];
    int64_t n;
    while ((n = stream->read(buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
    return out;
}

// Writes each delivered frame to a log owned by the test, together with the handler that got it.
// The log must be declared before the pool, because the destructor still writes to it when the
// pool deletes the connection.
class RecordingConnection : public TCPConnection {
public:
    RecordingConnection(i4_socket* socket, FrameLog& log)
        : TCPConnection(socket, frame::kPeerProtocol), log_(log)
    {
    }
    ~RecordingConnection() override { log_.deleted = true; }

    // The frame is logged before the answer is given, so a refused first frame still counts in the
    // log.
    int receiveMessage(uint8_t opcode, i4_file* stream) override
    {
        log_.frames.push_back({opcode, drain(stream), true});
        if (clearFlagOnFirst) setFirstPacketDone(false);
        return firstAnswer;
    }
    bool processMessage(uint8_t opcode, i4_file* stream) override
    {
        log_.frames.push_back({opcode, drain(stream), false});
        return laterAnswer;
    }

    // By default every frame is accepted. Tests that want another outcome set these fields before
    // the first frame is sent.
    int firstAnswer = kFirstAccepted;
    bool laterAnswer = true;
    bool clearFlagOnFirst = false;

private:
    FrameLog& log_;
};

// A sending connection that tells when it is gone.
class WatchedConnection : public TCPConnection {
public:
    WatchedConnection(i4_socket* socket, bool& deleted)
        : TCPConnection(socket, frame::kPeerProtocol), deleted_(deleted)
    {
    }
    ~WatchedConnection() override { deleted_ = true; }

private:
    bool& deleted_;
};

// Builds one frame body: the opcode byte, then the payload, hence the size plus one. The caller
// gets a raw pointer and hands it straight to queuePacket; no test deletes it afterwards.
TCPPacket* packetFor(uint8_t opcode, const std::string& payload)
{
    auto* packet = new TCPPacket(static_cast<uint32_t>(payload.size() + 1), frame::kPeerProtocol);
    packet->stream().write_8(opcode);
    packet->stream().write(payload.data(), static_cast<int64_t>(payload.size()));
    return packet;
}

// The descriptor of the pool's end. With pendingBytes it tells whether the connection has taken
// everything the peer sent, or whether a whole segment is waiting before a pass runs.
int localFd(TcpPair& pair)
{
    return pair.local->descriptor();
}

}  // namespace

TEST(TCPFrames, CrossARealConnectionWholeAndInOrder)
{
    i4_tcpip_sock* a = nullptr;
    i4_tcpip_sock* b = nullptr;
    makeSocketObjects(&a, &b);
    FrameLog log;
    SocketPool sending, receiving;
    auto* sender = new TCPConnection(a, frame::kPeerProtocol);
    sending.addConnection(sender);
    receiving.addConnection(new RecordingConnection(b, log));

    // Payloads are one byte shorter than the body they make, as the opcode fills the first byte:
    // 65535 + 1 = 65536. The 5 MiB body can only come later, since a first frame is held to 64
    // KiB.
    const std::vector<Frame> expected = {
        {1, "", true},                                 // one-byte body
        {2, patterned(64 * 1024 - 1, 1), false},       // 64 KiB body
        {3, patterned(5 * 1024 * 1024 - 1, 2), false}, // 5 MiB body
        {4, "tail", false},
    };
    // All four are queued before either pool runs, so the send queue itself has to keep the order.
    for (const Frame& f : expected) sender->queuePacket(packetFor(f.opcode, f.payload));

    // Both ends must be pumped in turn: the 5 MiB frame needs the receiver to empty the socket
    // while the sender is still filling it.
    ASSERT_TRUE(pumpUntil({&sending, &receiving}, [&] { return log.frames.size() == expected.size(); }));
    for (size_t i = 0; i < expected.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(expected[i].opcode, log.frames[i].opcode);
        EXPECT_EQ(expected[i].first, log.frames[i].first);
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of payload.
        EXPECT_TRUE(expected[i].payload == log.frames[i].payload);
    }
    EXPECT_EQ(0, sender->unsentBytes());
    EXPECT_EQ(0u, sender->queuedPackets());
}

TEST(TCPFrames, ReassembledWhereverTheStreamIsSplit)
{
    const std::string stream =
        frameBytes(1, "") + frameBytes(2, "abc") + frameBytes(3, patterned(300, 3));
    // The frames take 6, 9 and 306 bytes, 321 in all, so the split runs from 1 to 320. Split 3
    // cuts the first header, 6 falls exactly between two frames, and 11 parts the second header
    // from its opcode.
    for (size_t split = 1; split < stream.size(); split++) {
        SCOPED_TRACE(split);
        TcpPair pair = makeTcpPair();
        FrameLog log;
        SocketPool pool;
        auto* connection = new RecordingConnection(pair.local, log);
        pool.addConnection(connection);
        pool.doTask(1);

        sendAll(pair.peer, stream.substr(0, split));
        // The first part must be read before the second is sent. Otherwise both could lie in the
        // socket together and the split would not be seen by the reader.
        ASSERT_TRUE(pumpUntil({&pool}, [&] { return pendingBytes(localFd(pair)) == 0; }));
        sendAll(pair.peer, stream.substr(split));
        ASSERT_TRUE(pumpUntil({&pool}, [&] { return log.frames.size() == 3; }));
        EXPECT_EQ(1, log.frames[0].opcode);
        EXPECT_EQ("abc", log.frames[1].payload);
        EXPECT_TRUE(patterned(300, 3) == log.frames[2].payload);
        ::close(pair.peer);
    }
}

TEST(TCPFrames, FedOneByteAtATimeEachFrameArrivesWithItsLastByte)
{
    const std::vector<std::string> frames = {frameBytes(9, ""), frameBytes(8, "xyz"),
                                             frameBytes(7, patterned(40))};
    TcpPair pair = makeTcpPair();
    FrameLog log;
    SocketPool pool;
    pool.addConnection(new RecordingConnection(pair.local, log));
    pool.doTask(1);

    size_t delivered = 0;
    for (const std::string& f : frames) {
        for (size_t i = 0; i < f.size(); i++) {
            sendAll(pair.peer, f.substr(i, 1));
            ASSERT_TRUE(pumpUntil({&pool}, [&] { return pendingBytes(localFd(pair)) == 0; }));
            // One more pass with no new input gives a frame delivered too early the chance to show
            // up.
            pool.doTask(1);
            // The count may rise only with the last byte. For the 9-byte second frame, bytes 0 to
            // 7 must leave it at 1 and byte 8 must bring it to 2.
            size_t expected = delivered + (i + 1 == f.size() ? 1 : 0);
            ASSERT_EQ(expected, log.frames.size()) << "byte " << i;
        }
        delivered++;
    }
    EXPECT_EQ("xyz", log.frames[1].payload);
    ::close(pair.peer);
}

TEST(TCPFrames, HeaderIgnoresTheBudgetWhileTheBodyWaitsForIt)
{
    TcpPair pair = makeTcpPair();
    FrameLog log;
    BudgetedPool pool;
    // With no budget the header still has to come in, because the length is needed before the body
    // can be waited for.
    pool.download = 0;
    auto* connection = new RecordingConnection(pair.local, log);
    pool.addConnection(connection);
    pool.doTask(1);

    sendAll(pair.peer, frameBytes(7, "123456789"));
    ASSERT_TRUE(pumpUntil({&pool}, [&] { return connection->readPacket()->headerComplete(); }));
    // Repeated passes show that the body stays put for as long as the budget is zero, not just in
    // the pass that finished the header.
    for (int i = 0; i < 5; i++) pool.doTask(1);
    EXPECT_EQ(0, connection->readPacket()->bodyBytesRead());
    EXPECT_TRUE(log.frames.empty());

    pool.download = 4;  // both read steps of a pass share these 4 bytes
    pool.doTask(1);
    EXPECT_EQ(4, connection->readPacket()->bodyBytesRead());
    EXPECT_EQ(0, downloadBudget);

    pool.download = kUnlimitedBudget;
    ASSERT_TRUE(pumpUntil({&pool}, [&] { return log.frames.size() == 1; }));
    EXPECT_EQ("123456789", log.frames[0].payload);
    // The body is 10 bytes, opcode included. Four came with the small budget, so the last pass
    // pays for 6; the header was charged to no pass.
    EXPECT_EQ(kUnlimitedBudget - 6, downloadBudget);
    ::close(pair.peer);
}

TEST(TCPFrames, TwoReadStepsAPassDeliverTwoFramesOfOneSegment)
{
    TcpPair pair = makeTcpPair();
    FrameLog log;
    SocketPool pool;
    pool.addConnection(new RecordingConnection(pair.local, log));
    pool.doTask(1);

    const std::string segment = frameBytes(1, "a") + frameBytes(2, "b") + frameBytes(3, "c");
    sendAll(pair.peer, segment);
    // Waits without running the pool. All 21 bytes have to be there before the next pass, or the
    // number of frames per pass would depend on timing.
    ASSERT_TRUE(waitFor([&] { return pendingBytes(localFd(pair)) == int(segment.size()); }));

    // Each read step delivers at most one frame, so two steps bring "a" and "b" and leave "c" for
    // the following pass.
    pool.doTask(1);
    ASSERT_EQ(2u, log.frames.size());
    EXPECT_EQ("b", log.frames[1].payload);
    pool.doTask(1);
    ASSERT_EQ(3u, log.frames.size());
    EXPECT_EQ("c", log.frames[2].payload);
    ::close(pair.peer);
}

TEST(TCPFrames, CloseWhenSentSendsWhatCameBeforeAndNothingOfTheMarker)
{
    TcpPair pair = makeTcpPair();
    bool deleted = false;
    SocketPool pool;
    auto* connection = new WatchedConnection(pair.local, deleted);
    const std::string p1 = patterned(10), p2 = patterned(70000, 1), p3 = "end";
    connection->queuePacket(packetFor(1, p1));
    connection->queuePacket(packetFor(2, p2));
    connection->queuePacket(packetFor(3, p3));
    // The marker goes in behind the three packets and before the pool has sent a byte, so the
    // close has to wait for the entire queue.
    connection->closeWhenSent();
    pool.addConnection(connection);

    // The peer drains while the pool sends, so no send buffer fills up.
    std::string received;
    ASSERT_TRUE(pumpUntil({&pool}, [&] { return deleted; }));
    // Bytes sent before the close stay readable at the peer, so the stream can be compared after
    // the connection is gone. The exact match also proves that the marker put nothing on the wire.
    received = readUntilClosed(pair.peer);
    EXPECT_TRUE(received == frameBytes(1, p1) + frameBytes(2, p2) + frameBytes(3, p3));
    ::close(pair.peer);
}

TEST(TCPFrames, AnEmptySendQueueOnAWritableSocketDoesNothing)
{
    TcpPair pair = makeTcpPair();
    FrameLog log;
    SocketPool pool;
    pool.addConnection(new RecordingConnection(pair.local, log));
    pool.doTask(1);
    EXPECT_FALSE(pool.doTask(1));  // writable, nothing to send, no work
    EXPECT_EQ(0, pendingBytes(pair.peer));
    ::close(pair.peer);
}

// Counts its steps; answers every frame with one of the next opcode and
// the same payload.
class AnsweringConnection : public TCPConnection {
public:
    explicit AnsweringConnection(i4_socket* socket) : TCPConnection(socket, frame::kPeerProtocol) {}
    // Counts how often the pool steps this connection, then leaves the work to the base class;
    // without that call nothing would be read or sent.
    bool doTask() override
    {
        steps++;
        return TCPConnection::doTask();
    }
    // receiveMessage is not overridden here, so the tests rely on the base class passing the first
    // frame on to this handler as well.
    bool processMessage(uint8_t opcode, i4_file* stream) override
    {
        answered++;
        // The payload is drained into a string before the answer is queued, so the answer does not
        // depend on the stream afterwards. The cast keeps the opcode in one byte: 7 becomes 8, and
        // 255 would wrap to 0.
        queuePacket(packetFor(static_cast<uint8_t>(opcode + 1), drain(stream)));
        return true;
    }
    int steps = 0;
    int answered = 0;
};

TEST(TCPFrames, TheWaitWatchesForWritableOnlyWhileSomethingIsToBeSent)
{
    TcpPair pair = makeTcpPair();
    SocketPool pool;
    auto* connection = new AnsweringConnection(pair.local);
    pool.addConnection(connection);
    pool.doTask(1);  // attached

    // Nothing to read or send: a connected socket is writable, yet the pass
    // finds nothing ready and does not step the connection.
    EXPECT_FALSE(pool.doTask(1));
    EXPECT_EQ(0, connection->steps);

    // A queued packet makes the next wait watch for writable: it leaves in
    // that pass.
    connection->queuePacket(packetFor(5, "out"));
    pool.doTask(1);
    EXPECT_EQ(1, connection->steps);
    // Five header bytes, the opcode and three payload bytes: 9.
    const int sent = int(frameBytes(5, "out").size());
    EXPECT_TRUE(waitFor([&] { return pendingBytes(pair.peer) == sent; }));
    EXPECT_EQ(0, connection->unsentBytes());

    // Once sent, writable is no longer watched.
    const int steps = connection->steps;
    pool.doTask(1);
    EXPECT_EQ(steps, connection->steps);
    ::close(pair.peer);
}

TEST(TCPFrames, AnAnswerQueuedWhileReadingLeavesInTheSamePass)
{
    TcpPair pair = makeTcpPair();
    SocketPool pool;
    auto* connection = new AnsweringConnection(pair.local);
    pool.addConnection(connection);
    pool.doTask(1);

    const std::string question = frameBytes(7, "ping") + frameBytes(9, "pong");
    sendAll(pair.peer, question);
    // Both questions, 20 bytes together, must be waiting before the single pass below; the pool is
    // not run while waiting.
    ASSERT_TRUE(waitFor([&] { return pendingBytes(localFd(pair)) == int(question.size()); }));

    // One pass reads both frames and sends both answers, although the wait
    // before it watched only for input.
    pool.doTask(1);
    EXPECT_EQ(2, connection->answered);
    const std::string answers = frameBytes(8, "ping") + frameBytes(10, "pong");
    // No further pass runs: the answers are on their way already.
    ASSERT_TRUE(waitFor([&] { return pendingBytes(pair.peer) == int(answers.size()); }));
    std::string received(answers.size(), '\0');
    // One recv is enough, because all the answer bytes were already seen pending.
    ASSERT_EQ(ssize_t(answers.size()), ::recv(pair.peer, received.data(), received.size(), 0));
    EXPECT_EQ(answers, received);
    // A single step did it all: two reads, then the sending of what those reads had queued.
    EXPECT_EQ(1, connection->steps);
    ::close(pair.peer);
}

TEST(TCPFrames, BadFramesCloseOnlyTheirConnectionWithOneVerboseLine)
{
    // One kind of bad frame with the reason expected in the log line. Whether a good frame went
    // before matters, since it raises the length limit from 65536 to 16777216.
    struct Case {
        const char* what;
        std::string first;  // an accepted first frame sent before, if any
        std::string bytes;
        std::string reason;
    };
    const std::string first = frameBytes(1, "hello");
    // The same length can be good or bad depending on its place: 16777216 is within the later
    // limit but refused as a first frame. 0xFFFFFFFF must be reported as 4294967295, so the length
    // has to be treated as unsigned throughout. In the "L = 0" case a good frame follows the bad
    // one, and it must not be delivered.
    const Case cases[] = {
        {"wrong protocol byte", "", frameBytes(1, "abc", 0xE4), "wrong protocol byte 0xE4"},
        {"L = 0", "", header(0xE3, 0) + frameBytes(1, "next"), "empty frame (no opcode)"},
        {"L = 0 later", first, header(0xE3, 0), "empty frame (no opcode)"},
        {"16 MiB header first", "", header(0xE3, frame::kMaxBodyLength) + "xxxx",
         "frame of 16777216 bytes over the limit of 65536"},
        {"first frame one byte over 64 KiB", "", header(0xE3, frame::kMaxFirstBodyLength + 1),
         "frame of 65537 bytes over the limit of 65536"},
        {"L above the cap later", first, header(0xE3, frame::kMaxBodyLength + 1) + "xxxx",
         "frame of 16777217 bytes over the limit of 16777216"},
        {"L = 0xFFFFFFFF", "", header(0xE3, 0xFFFFFFFFu), "frame of 4294967295 bytes over the limit of 65536"},
    };
    AppUI ui;
    for (bool verbose : {true, false}) {
        ui.setVerbose(verbose);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (verbose ? ", verbose" : ", quiet"));
            // Two connections share one pool, so the good one shows that closing the bad one
            // leaves its neighbour working.
            TcpPair bad = makeTcpPair(), good = makeTcpPair();
            FrameLog badLog, goodLog;
            SocketPool pool;
            pool.addConnection(new RecordingConnection(bad.local, badLog));
            pool.addConnection(new RecordingConnection(good.local, goodLog));
            pool.doTask(1);
            if (!c.first.empty()) {
                sendAll(bad.peer, c.first);
                ASSERT_TRUE(pumpUntil({&pool}, [&] { return badLog.frames.size() == 1; }));
            }

            testing::internal::CaptureStdout();
            sendAll(bad.peer, c.bytes);
            // The result is kept and asserted only after the capture has ended. An ASSERT here
            // would leave the test with stdout still captured.
            bool closed = pumpUntil({&pool}, [&] { return badLog.deleted; });
            std::string output = testing::internal::GetCapturedStdout();
            ASSERT_TRUE(closed);
            // Only the accepted first frame may be in the log; the bad frame must not reach either
            // handler.
            EXPECT_EQ(c.first.empty() ? 0u : 1u, badLog.frames.size());
            // The port bound at the peer's end is the remote port as the connection sees it.
            const std::string line = "Closing connection to 127.0.0.1:" + std::to_string(boundPort(bad.peer)) +
                                     ": " + c.reason + "\n";
            EXPECT_EQ(verbose ? line : "", output);
            EXPECT_EQ("", readUntilClosed(bad.peer));  // closed from our side

            sendAll(good.peer, frameBytes(5, "still here"));
            ASSERT_TRUE(pumpUntil({&pool}, [&] { return goodLog.frames.size() == 1; }));
            EXPECT_EQ("still here", goodLog.frames[0].payload);
            EXPECT_EQ(1u, pool.liveCount());
            ::close(bad.peer);
            ::close(good.peer);
        }
    }
}

TEST(TCPFrames, TheFirstFrameMayHold64KiBAndLaterFramesTheFullLimit)
{
    TcpPair pair = makeTcpPair();
    FrameLog log;
    SocketPool pool;
    pool.addConnection(new RecordingConnection(pair.local, log));
    pool.doTask(1);

    // The largest first frame allowed: 65535 payload bytes and the opcode make exactly 65536. One
    // byte more is among the refused cases of the bad frame test.
    const std::string firstPayload = patterned(frame::kMaxFirstBodyLength - 1, 1);  // opcode + payload = 64 KiB
    const std::string laterPayload = patterned(3 * 1024 * 1024, 2);
    sendAll(pair.peer, frameBytes(1, firstPayload));
    ASSERT_TRUE(pumpUntil({&pool}, [&] { return log.frames.size() == 1; }));
    sendAll(pair.peer, frameBytes(2, laterPayload));
    ASSERT_TRUE(pumpUntil({&pool}, [&] { return log.frames.size() == 2; }));
    EXPECT_TRUE(log.frames[0].first);
    EXPECT_TRUE(firstPayload == log.frames[0].payload);
    EXPECT_TRUE(laterPayload == log.frames[1].payload);
    EXPECT_FALSE(log.deleted);
    ::close(pair.peer);
}

TEST(TCPFrames, AHeaderAnnouncingTheCapAllocatesOnlyAsBytesArrive)
{
    TcpPair pair = makeTcpPair();
    FrameLog log;
    SocketPool pool;
    auto* connection = new RecordingConnection(pair.local, log);
    pool.addConnection(connection);
    pool.doTask(1);
    // The full limit holds once a first frame has been accepted.
    sendAll(pair.peer, frameBytes(1, "hello"));
    ASSERT_TRUE(pumpUntil({&pool}, [&] { return log.frames.size() == 1; }));

    sendAll(pair.peer, header(0xE3, frame::kMaxBodyLength) + "0123456789");
    // Taken once the first frame is done, and used over many passes: the test counts on the
    // connection reading the whole next body into this same packet.
    TCPReadPacket* packet = connection->readPacket();
    ASSERT_TRUE(pumpUntil({&pool}, [&] { return packet->bodyBytesRead() == 10; }));
    EXPECT_EQ(frame::kMaxBodyLength, packet->bodyLength());
    // Only 10 of the 16777216 announced bytes have come, so the buffer must still be no larger
    // than its starting size.
    EXPECT_LE(packet->bodyCapacity(), frame::kInitialBodyBuffer);

    const int64_t more = 300 * 1024;
    sendAll(pair.peer, std::string(static_cast<size_t>(more), 'x'));
    ASSERT_TRUE(pumpUntil({&pool}, [&] { return packet->bodyBytesRead() == 10 + more; }));
    // Growth is bounded by what has arrived, not by what was announced: with 307210 bytes read,
    // the capacity may be at most 614420.
    EXPECT_LE(packet->bodyCapacity(), 2 * packet->bodyBytesRead());
    EXPECT_FALSE(log.deleted);
    ::close(pair.peer);
}

TEST(TCPFrames, TheFirstFrameGoesToReceiveMessageWhoseAnswerDecides)
{
    struct Case {
        const char* what;
        int firstAnswer;
        bool clearFlag;
        bool closedAfterFirst;
        bool secondIsFirst;  // the second frame also reaches receiveMessage
    };
    // The flag is already set when receiveMessage runs. An answer of 0 leaves it as it is, so the
    // second frame goes to processMessage; if the handler cleared it, the second frame counts as a
    // first one again. Only a refusal closes the connection.
    const Case cases[] = {
        {"accepted", TCPConnection::kFirstAccepted, false, false, false},
        {"refused", TCPConnection::kFirstRefused, false, true, false},
        {"neither keeps the flag set", 0, false, false, false},
        {"handler cleared the flag", 0, true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TcpPair pair = makeTcpPair();
        FrameLog log;
        SocketPool pool;
        auto* connection = new RecordingConnection(pair.local, log);
        connection->firstAnswer = c.firstAnswer;
        connection->clearFlagOnFirst = c.clearFlag;
        pool.addConnection(connection);
        pool.doTask(1);

        sendAll(pair.peer, frameBytes(1, "hello"));
        ASSERT_TRUE(pumpUntil({&pool}, [&] { return log.frames.size() == 1; }));
        EXPECT_TRUE(log.frames[0].first);
        // The log fills before the handler returns its answer, so a further pass lets the pool act
        // on a refusal before the check.
        pool.doTask(1);
        EXPECT_EQ(c.closedAfterFirst, log.deleted);
        if (!c.closedAfterFirst) {
            sendAll(pair.peer, frameBytes(2, "again"));
            ASSERT_TRUE(pumpUntil({&pool}, [&] { return log.frames.size() == 2; }));
            EXPECT_EQ(c.secondIsFirst, log.frames[1].first);
        }
        ::close(pair.peer);
    }
}

TEST(TCPFrames, ARefusedLaterFrameClosesTheConnection)
{
    TcpPair pair = makeTcpPair();
    FrameLog log;
    SocketPool pool;
    auto* connection = new RecordingConnection(pair.local, log);
    connection->laterAnswer = false;
    pool.addConnection(connection);
    pool.doTask(1);
    // All three frames travel together. The first is accepted by receiveMessage, the second is
    // refused by processMessage, and the third is already on its way when that happens.
    sendAll(pair.peer, frameBytes(1, "") + frameBytes(2, "") + frameBytes(3, ""));
    ASSERT_TRUE(pumpUntil({&pool}, [&] { return log.deleted; }));
    EXPECT_EQ(2u, log.frames.size());  // nothing after the refused frame
    ::close(pair.peer);
}

TEST(TCPFrames, APeerThatNeverReadsIsClosedPast64MiBUnsent)
{
    // A send budget that holds it all: the connection's own bound is tested.
    SendBudget roomy(SendBudget::Limits{1LL << 30, 1LL << 30, 1LL << 30});
    TcpPair pair = makeTcpPair();
    bool deleted = false;
    auto* connection = new WatchedConnection(pair.local, deleted);
    connection->setSendBudget(&roomy);
    const uint32_t body = 20 * 1024 * 1024;
    // Three bodies of 20 MiB come to 60 MiB plus headers, still under the bound, so no close is
    // asked for yet.
    for (int i = 0; i < 3; i++) connection->queuePacket(new TCPPacket(body, frame::kPeerProtocol));
    EXPECT_FALSE(connection->closeRequested());
    // The fourth would bring the total to 80 MiB. It is not added to the queue, which stays at 3
    // packets, and the connection asks to be closed instead.
    connection->queuePacket(new TCPPacket(body, frame::kPeerProtocol));
    EXPECT_TRUE(connection->closeRequested());
    EXPECT_EQ(3u, connection->queuedPackets());
    EXPECT_LE(connection->unsentBytes(), frame::kMaxUnsentBytes);

    SocketPool pool;
    pool.addConnection(connection);
    // The close must not wait for the queue to empty, as the peer never reads and that would never
    // happen.
    ASSERT_TRUE(pumpUntil({&pool}, [&] { return deleted; }));
    ::close(pair.peer);
}

// The socket is full while bytes wait and the peer reads nothing: seen also
// in passes where no socket is ready at all; room again once the peer reads.
TEST(TCPFrames, TheSocketIsFullWhileThePeerReadsNothingOfWhatWaits)
{
    TcpPair pair = makeTcpPair();
    SocketPool pool;
    auto* connection = new TCPConnection(pair.local, frame::kPeerProtocol);
    pool.addConnection(connection);
    pool.doTask(1);  // attached
    pool.doTask(1);
    EXPECT_FALSE(connection->socketFull()) << "nothing waits";

    const std::string payload = patterned(16 * 1024 * 1024, 3);
    connection->queuePacket(packetFor(7, payload));
    int passes = 0;
    // The pass limit ends the loop if the socket never fills, so the test fails at the assertion
    // below instead of hanging.
    while (!connection->socketFull() && passes < 500) {
        pool.doTask(1);
        ++passes;
    }
    ASSERT_TRUE(connection->socketFull()) << "16 MiB never filled the socket";
    EXPECT_GT(connection->unsentBytes(), 0);
    for (int i = 0; i < 5; i++) {
        pool.doTask(1);
        EXPECT_TRUE(connection->socketFull()) << "quiet pass " << i;
    }

    // The peer reads: room again, and everything arrives.
    std::string received;
    char buffer[65536];
    bool roomSeen = false;
    // Each round empties what the peer has without blocking, then runs one pass to send more. It
    // ends at 16777222 bytes: the payload, its opcode and the header.
    ASSERT_TRUE(waitFor([&] {
        ssize_t n;
        while ((n = ::recv(pair.peer, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) received.append(buffer, size_t(n));
        pool.doTask(1);
        // Remembered over all rounds, because the socket may fill up again between two reads.
        if (!connection->socketFull()) roomSeen = true;
        return received.size() == frameBytes(7, payload).size();
    }));
    EXPECT_TRUE(roomSeen);
    EXPECT_FALSE(connection->socketFull()) << "nothing waits any more";
    EXPECT_TRUE(received == frameBytes(7, payload));
    ::close(pair.peer);
}

TEST(TCPPackets, FinalizeTakesTheLengthFromWhatWasWrittenAndCloneCopiesUnsent)
{
    // The size given is 0 on purpose for the check below: the stream grows as it is written, and
    // finalize works out the length from its content.
    TCPPacket packet(0, frame::kPeerProtocol);
    packet.stream().write_8(0x42);
    packet.stream().write("hello", 5);
    packet.finalize();
    // A 5-byte header, the opcode and "hello": 5 + 1 + 5.
    ASSERT_EQ(11, packet.size());
    EXPECT_EQ(frameBytes(0x42, "hello"), std::string(reinterpret_cast<char*>(packet.data()), 11));

    std::unique_ptr<Packet> copy(packet.clone());
    ASSERT_TRUE(copy);
    EXPECT_EQ(11, copy->size());
    EXPECT_EQ(0, static_cast<TCPPacket*>(copy.get())->bytesSent());
    EXPECT_EQ(0, std::memcmp(copy->data(), packet.data(), 11));
}

namespace {

// Reads frames from bytes as a socket would deliver them all at once.
struct ReadOutcome {
    // The packet's last answer; the body below is filled only if that was kPacketComplete.
    int result;
    std::string body;  // opcode first
};

// Takes the bytes by value because the file works on a writable buffer, which lives as long as
// this call.
ReadOutcome readAll(TCPReadPacket& packet, std::string bytes)
{
    i4_ram_file_class source(bytes.data(), static_cast<int64_t>(bytes.size()), 0);
    int64_t count = 0;
    int result;
    // Stops when the packet is complete or in error, and also when the source runs dry, so a
    // cut-off frame comes back as kPacketMore instead of looping for ever.
    do {
        result = packet.read(&source, count);
    } while (result == kPacketMore && source.tell() < source.size());
    ReadOutcome out{result, ""};
    if (result == kPacketComplete) out.body = drain(&packet.stream());
    return out;
}

// finalize has to come first, as it settles the header and the size that are copied out here.
std::string finalized(Packet& packet)
{
    packet.finalize();
    return std::string(reinterpret_cast<char*>(packet.data()), static_cast<size_t>(packet.size()));
}

}  // namespace

TEST(TCPPackets, PackedFramesRoundTripAndBadOnesAreReadErrors)
{
    const uint8_t kPacked = 0xD4;
    // Compressible, though not beyond the tenfold the reader allows.
    std::string payload(20000, 'a');
    // A fixed seed gives the same text on every run; the unsigned arithmetic wraps around by
    // definition.
    uint32_t seed = 1;
    for (char& c : payload) {
        seed = seed * 1103515245u + 12345u;
        // Two bits pick one of four letters, so a byte carries about two bits of information and
        // packs to roughly a quarter: under the half checked below, yet far from a tenth.
        c = "acgt"[(seed >> 16) & 3];
    }
    ZlibTCPPacket out(static_cast<uint32_t>(payload.size() + 1), frame::kPeerProtocol, kPacked);
    out.stream().write_8(0x33);
    out.stream().write(payload.data(), static_cast<int64_t>(payload.size()));
    const std::string wire = finalized(out);
    ASSERT_EQ(char(kPacked), wire[0]);
    EXPECT_LT(wire.size(), payload.size() / 2);
    // The opcode stays unpacked right after the five header bytes; only the payload is compressed.
    EXPECT_EQ(0x33, uint8_t(wire[5]));

    {
        ZlibTCPReadPacket in(frame::kPeerProtocol, kPacked);
        ReadOutcome got = readAll(in, wire);
        ASSERT_EQ(kPacketComplete, got.result);
        EXPECT_TRUE(got.body == std::string(1, '\x33') + payload);
    }
    {
        ZlibTCPReadPacket in(frame::kPeerProtocol, kPacked);
        // A reader that knows the packed marker must still take plain frames, as both kinds can
        // come over one connection.
        ReadOutcome got = readAll(in, frameBytes(0x21, "plain"));
        ASSERT_EQ(kPacketComplete, got.result);
        // The hex escape ends at 21 because "p" is not a hex digit, so the opcode and the text
        // stay apart.
        EXPECT_EQ("\x21plain", got.body);
    }
    {
        // A plain reader knows nothing of the packed marker.
        TCPReadPacket in(frame::kPeerProtocol);
        EXPECT_EQ(kPacketError, readAll(in, wire).result);
    }

    // Two MB of zeros pack into a few KB, far beyond the unpack limit.
    ZlibTCPPacket bomb(2000001, frame::kPeerProtocol, kPacked);
    bomb.stream().write_8(1);
    bomb.stream().fill(0, 2000000);
    const std::string bombWire = finalized(bomb);
    // Makes sure this frame really is packed, so that the error expected below comes from
    // unpacking it.
    ASSERT_EQ(char(kPacked), bombWire[0]);

    // The first length covers the opcode and "garba" only. The second holds an opcode with no
    // packed data behind it. The third is well-formed but unpacks to far more than ten times its
    // size.
    const std::string bad[] = {
        header(kPacked, 6) + "\x01garbage",  // not zlib data
        header(kPacked, 1) + "\x01",         // nothing packed
        bombWire,
    };
    for (const std::string& bytes : bad) {
        // A new reader for each case, so no state left by one error can cause the next.
        ZlibTCPReadPacket in(frame::kPeerProtocol, kPacked);
        EXPECT_EQ(kPacketError, readAll(in, bytes).result);
    }
}
