// A peer connection's life after it closes while something still holds it.
#include "net/peer/BWConnection.h"

#include <gtest/gtest.h>

#include "NetTestKit.h"
#include "net/frame/FrameFormat.h"
#include "net/frame/TCPPacket.h"

using namespace nettest;

namespace {

// A queued packet that holds its connection, as an upload's packets hold
// the upload and the upload its connection; it tells when it is gone.
class HoldingPacket : public TCPPacket {
public:
    HoldingPacket(BWConnection* connection, bool& deleted)
        : TCPPacket(64, frame::kPeerProtocol), connection_(connection), deleted_(deleted)
    {
        connection_->addRef();
    }
    ~HoldingPacket() override
    {
        deleted_ = true;
        connection_->release();
    }

private:
    BWConnection* connection_;
    bool& deleted_;
};

class WatchedBWConnection : public BWConnection {
public:
    WatchedBWConnection(i4_socket* socket, bool& deleted) : BWConnection(socket, frame::kPeerProtocol), deleted_(deleted) {}
    ~WatchedBWConnection() override { deleted_ = true; }

private:
    bool& deleted_;
};

}  // namespace

TEST(BWConnectionLifetime, AClosedConnectionDropsItsQueueSoWhatItsPacketsHoldLetsItGo)
{
    TcpPair pair = makeTcpPair();
    bool connectionDeleted = false;
    bool packetsDeleted[2] = {false, false};
    auto* connection = new WatchedBWConnection(pair.local, connectionDeleted);
    // Two packets wait (the peer reads nothing), each holding the connection.
    connection->send(new HoldingPacket(connection, packetsDeleted[0]), 0);
    connection->send(new HoldingPacket(connection, packetsDeleted[1]), 0);
    ASSERT_EQ(connection->queuedPackets(), 2u);

    // The pool lets go of it: held, it stays, but the packets go unsent, and
    // with them the last hold on it.
    connection->detach();
    EXPECT_TRUE(packetsDeleted[0]);
    EXPECT_TRUE(packetsDeleted[1]);
    EXPECT_TRUE(connectionDeleted);
    ::close(pair.peer);
}

TEST(BWConnectionLifetime, AClosedConnectionHeldElsewhereStaysUntilReleasedAndSendsNothing)
{
    TcpPair pair = makeTcpPair();
    bool connectionDeleted = false;
    bool packetDeleted = false;
    auto* connection = new WatchedBWConnection(pair.local, connectionDeleted);
    connection->addRef();  // an owner outside the queue
    connection->send(new HoldingPacket(connection, packetDeleted), 0);
    connection->detach();
    EXPECT_TRUE(packetDeleted);
    EXPECT_FALSE(connectionDeleted);
    EXPECT_EQ(connection->queuedPackets(), 0u);
    EXPECT_EQ(connection->unsentBytes(), 0);
    bool lateDeleted = false;
    connection->send(new HoldingPacket(connection, lateDeleted), 0);  // closed: refused at once
    EXPECT_TRUE(lateDeleted);
    connection->release();
    EXPECT_TRUE(connectionDeleted);
    ::close(pair.peer);
}
