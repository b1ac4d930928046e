// A real client downloads from a firewalled source named by its locator
// (peer ID, buddy address, buddy ports): it asks the buddy -- played by a
// raw UDP socket -- with datagram 24, and when the source -- a scripted
// peer with that ID -- calls back, the file comes over that connection.
#include "DhtClientKit.h"
#include "ScriptedPeer.h"
#include "TransferClientKit.h"
#include "WaitFor.h"

#include <gtest/gtest.h>

#include <string>

using namespace std::chrono_literals;
using dhtkit::le16;

TEST(ClientCallBack, FirewalledSourceIsAskedThroughItsBuddyAndServesWhenItCallsBack)
{
    dhtkit::DhtClient client;
    client.writePrefs();
    ASSERT_TRUE(client.start()) << client->output();

    TempDir files;
    const std::string path = files.file("numbat_called_back.bin");
    transferkit::writeRandomFile(path, 700'000, 31);
    scripted::PeerOptions options;
    options.path = path;
    options.idSeed = 5;
    scripted::ScriptedPeer source(options);
    const Hash128 id = source.record().userId();
    dhtkit::UdpPeer buddy;

    const std::string locator = "bcp://" + id.toHexString() + ":127.0.0.1:" + std::to_string(buddy.port()) + ":7777";
    client->send("dllink ql4z://|file|numbat_called_back.bin|" + std::to_string(source.fileSize()) + "|" +
                 source.fileHash().toHexString() + "|s=" + locator + "|\n");

    // The buddy is asked: 24, the source's ID and the client's door port.
    const std::string asked = buddy.receive(30s);
    EXPECT_EQ(std::string("\xE3\x18") + std::string(reinterpret_cast<const char*>(id.data()), 16) + le16(client.door),
              asked);
    buddy.send(client.annex, std::string("\xE3\x19") + std::string(reinterpret_cast<const char*>(id.data()), 16));
    EXPECT_EQ("", buddy.receive(1s)) << "asked once";

    // The source calls back; the download runs over its connection.
    ASSERT_NE(nullptr, source.connectTo(client.door));
    const std::string target = client.home.file(".wendrel/incoming/numbat_called_back.bin");
    EXPECT_TRUE(waitFor([&] { return transferkit::readFile(target).size() == source.fileSize(); }, 60s, 100ms))
        << client->command("vd");
    EXPECT_TRUE(transferkit::readFile(target) == transferkit::readFile(path));
    EXPECT_TRUE(client.quit()) << client->output();
}
