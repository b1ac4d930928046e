// The client's peer side with the real binary: its door greets a peer once,
// and the door port, name and connection limit survive a restart.
#include "ClientProcess.h"
#include "TempDir.h"
#include "WorkingTempDir.h"
#include "WaitFor.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "i4min/file/i4_ram_file.h"
#include "net/peer/BWConnection.h"
#include "net/peer/HelloFormat.h"
#include "net/peer/UserMeta.h"

namespace {

// Appends v lowest byte first, whatever the host's byte order: 16,777,216 (0x01000000) becomes 00
// 00 00 01.
void put32(std::string& s, uint32_t v)
{
    for (int i = 0; i < 4; i++) s.push_back(char((v >> (8 * i)) & 0xFF));
}

// A scripted peer: connects to the client's door, sends a hello and reads
// the client's answer record.
class ScriptedPeer {
public:
    // Tries to connect for up to 10 s, every 20 ms, since the client may not be listening yet. A
    // failure is only recorded, so callers check connected() before they use the peer.
    explicit ScriptedPeer(uint16_t port)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = waitFor(
            [&] {
                // A socket whose connect failed can't be relied on for another attempt, so each
                // retry gets a fresh one.
                if (::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return true;
                ::close(fd_);
                fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
                return false;
            },
            std::chrono::seconds(10), std::chrono::milliseconds(20));
        // Bounds every blocking recv to 10 s: a client that never answers makes readAnswer return
        // false instead of hanging the test.
        timeval tv{10, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~ScriptedPeer() { ::close(fd_); }

    bool connected() const { return connected_; }

    // Builds the body first, because the frame header needs its length: opcode, id size, user
    // record, server address, server port, four zero bytes. The header in front is the 0xE3 marker
    // and the body length.
    void sendHello(const char* name, uint16_t port)
    {
        UserMeta me(0x04030201, port);
        Hash128 id("00112233445566778899aabbccddeeff");
        me.setUserId(id);
        me.setName(name);
        i4SelfCleaningRamFile record(0, 256);
        me.toNetwork(&record);
        std::string body;
        body.push_back(char(hello::kHello));
        body.push_back(char(hello::kIdSize));
        body.append(reinterpret_cast<const char*>(record.memoryAt(0)), size_t(record.size()));
        put32(body, kDefaultServerIp);
        // Low byte first, matching the order put32 uses.
        body.push_back(char(kDefaultServerPort & 0xFF));
        body.push_back(char(kDefaultServerPort >> 8));
        body.append(4, '\0');
        // Works on the finished body through a writable pointer, so it has to run after the last
        // append and before the body is copied into the frame.
        helloCheck(reinterpret_cast<uint8_t*>(body.data()), int64_t(body.size()), port);
        std::string frame(1, char(0xE3));
        // The length counts the body only, not the five header bytes.
        put32(frame, uint32_t(body.size()));
        frame += body;
        ::send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL);
    }

    // Reads the answer frame into the record; false when none came.
    bool readAnswer(UserMeta& record)
    {
        uint8_t header[5];
        if (!readExactly(header, 5) || header[0] != 0xE3) return false;
        // The top byte is widened before its shift: as a plain int, a value of 0x80 or more
        // shifted by 24 would run into the sign bit.
        uint32_t length = header[1] | (header[2] << 8) | (header[3] << 16) | (uint32_t(header[4]) << 24);
        std::string body(length, '\0');
        if (!readExactly(reinterpret_cast<uint8_t*>(body.data()), length)) return false;
        if (body.empty() || uint8_t(body[0]) != hello::kAnswer) return false;
        // Only the opcode is skipped here; unlike the hello, the answer has no id size byte before
        // its record. Bytes after the record are not looked at.
        i4_ram_file_class stream(body.data() + 1, int64_t(body.size() - 1), 0);
        return record.fromNetwork(&stream);
    }

    // Sends the bytes without any framing, so a test can announce a length it doesn't honour.
    // MSG_NOSIGNAL matters if the client has already closed: the send then fails instead of
    // raising SIGPIPE and ending the test process.
    void sendRaw(const std::string& bytes) { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

    // Whether the client closes the connection before the deadline (what it
    // sends meanwhile is read and dropped).
    bool closedByClient(std::chrono::seconds timeout)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (auto now = std::chrono::steady_clock::now(); now < deadline; now = std::chrono::steady_clock::now()) {
            pollfd waiting{fd_, POLLIN, 0};
            // The cast rounds down, so the last fraction of a millisecond would give a zero
            // timeout and a busy loop; the added 1 below prevents that.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
            if (::poll(&waiting, 1, int(left) + 1) == 0) continue;
            char buffer[4096];
            ssize_t got = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
            // Zero is an orderly close. Errors such as a connection reset count as closed too,
            // which can happen when a socket is closed with unread data in it. The three excluded
            // errors only mean there is nothing to read yet.
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return true;
        }
        return false;
    }

private:
    // Loops because TCP may hand over a frame in pieces. End of stream, an error or the receive
    // timeout gives false, even when some bytes have already arrived.
    bool readExactly(uint8_t* into, size_t n)
    {
        size_t done = 0;
        while (done < n) {
            ssize_t got = ::recv(fd_, into + done, n - done, 0);
            if (got <= 0) return false;
            done += size_t(got);
        }
        return true;
    }

    int fd_ = -1;
    bool connected_ = false;
};

void quit(ClientProcess& client) { ASSERT_TRUE(client.quit()) << client.output(); }

}  // namespace

TEST(ClientPeers, DoorAnswersAHelloOnceAndListsThePeer)
{
    ClientHome home;
    const uint16_t door = home.door;
    ClientProcess client(home.launch());
    ASSERT_TRUE(client.waitForOutput(kGreeting)) << client.output();

    ScriptedPeer peer(door);
    ASSERT_TRUE(peer.connected());
    peer.sendHello("alice", 5100);
    UserMeta answer;
    ASSERT_TRUE(peer.readAnswer(answer));
    EXPECT_EQ(door, answer.port());
    EXPECT_FALSE(answer.getName().length() == 0);
    uint32_t version = 0;
    char text[32] = {};
    // An absent tag leaves the text empty, and std::stoul would throw on that; "0" turns it into
    // an ordinary failed expectation.
    answer.getTagTextById(17, text, sizeof text);
    version = uint32_t(std::stoul(text[0] ? text : "0"));
    EXPECT_EQ(10300u, version);

    // Taken before the command is sent, so the searches below see only what was printed from here
    // on.
    size_t from = client.output().size();
    client.send("vp\n");
    ASSERT_TRUE(client.waitForOutput("(1) alice\n", std::chrono::seconds(20), from)) << client.output();
    EXPECT_NE(std::string::npos, client.output().find("3 Connections.\n", from))
        << "the door, the DHT's UDP socket and the peer";
    EXPECT_EQ(std::string::npos, client.output().find("(2)", from)) << "listed once";
    quit(client);
}

// A stranger whose first frame announces 16 MiB is closed at once instead of
// being buffered; in verbose mode one line names it and the reason, and with
// verbose mode off nothing is printed.
TEST(ClientPeers, AFirstFrameOverTheHelloLimitClosesTheConnectionAndVerboseModeSaysWhy)
{
    ClientHome home;
    const uint16_t door = home.door;
    ClientProcess client(home.launch());
    ASSERT_TRUE(client.waitForOutput(kGreeting)) << client.output();
    ASSERT_TRUE(client.ask("verbose", "Verbose mode on.\n")) << client.output();

    std::string header(1, char(0xE3));
    put32(header, 16u * 1024 * 1024);
    {
        ScriptedPeer stranger(door);
        ASSERT_TRUE(stranger.connected());
        // 60,000 bytes stay below the 65,536 limit, so it is the announced length that gets the
        // connection closed, not the amount received.
        stranger.sendRaw(header + std::string(60000, 'x'));
        EXPECT_TRUE(stranger.closedByClient(std::chrono::seconds(10)));
    }
    ASSERT_TRUE(client.waitForOutput(": frame of 16777216 bytes over the limit of 65536\n")) << client.output();
    const size_t line = client.output().find("Closing connection to 127.0.0.1:");
    ASSERT_NE(std::string::npos, line) << client.output();
    EXPECT_LT(line, client.output().find(": frame of 16777216 bytes"));

    ASSERT_TRUE(client.ask("verbose -", "Verbose mode off.\n")) << client.output();
    // Measured after the client confirmed the switch, so the lines of the first stranger are left
    // out of the search below.
    const size_t quietFrom = client.output().size();
    {
        ScriptedPeer stranger(door);
        ASSERT_TRUE(stranger.connected());
        // This time the five header bytes alone must be enough for the refusal.
        stranger.sendRaw(header);
        EXPECT_TRUE(stranger.closedByClient(std::chrono::seconds(10)));
    }
    // The echo makes the client handle one more command and its output be read before the absence
    // of a line is judged.
    ASSERT_TRUE(client.ask("echo after the quiet one", "after the quiet one\n")) << client.output();
    EXPECT_EQ(std::string::npos, client.output().find("Closing connection", quietFrom)) << client.output();

    // The door still greets a proper peer.
    ScriptedPeer peer(door);
    ASSERT_TRUE(peer.connected());
    peer.sendHello("alice", 5100);
    UserMeta answer;
    EXPECT_TRUE(peer.readAnswer(answer));
    quit(client);
}

TEST(ClientPeers, PortNameAndLimitSurviveARestart)
{
    ClientHome home;
    const uint16_t first = home.door;
    // The ports must differ, or the restart could not show that the change was kept.
    uint16_t second = freePort();
    while (second == first) second = freePort();
    {
        ClientProcess client(home.launch());
        ASSERT_TRUE(client.waitForOutput(kGreeting)) << client.output();
        client.send("port " + std::to_string(second) + "\n");
        ASSERT_TRUE(client.waitForOutput(std::to_string(first) + " --> " + std::to_string(second) + "\n"))
            << client.output();
        client.send("name Zelda\n");
        client.send("mcon 7\n");
        ASSERT_TRUE(client.waitForOutput("Done.\n")) << client.output();
        // A refused value must leave the limit alone: the second run still has to report 7.
        client.send("mcon -1\n");
        ASSERT_TRUE(client.waitForOutput("Invalid Arguments\n")) << client.output();
        quit(client);
    }
    // The first process has quit by now, and both runs use the same home path, which carries the
    // settings over.
    ClientProcess client({{}, home.path(), home.path()});
    ASSERT_TRUE(client.waitForOutput(kGreeting)) << client.output();
    size_t from = client.output().size();
    client.send("port\n");
    ASSERT_TRUE(client.waitForOutput(std::to_string(second) + "\n", std::chrono::seconds(20), from))
        << client.output();
    from = client.output().size();
    client.send("mcon\n");
    // Without the offset, earlier output ending in 7, such as a port of 40007, would satisfy this
    // wait.
    ASSERT_TRUE(client.waitForOutput("7\n", std::chrono::seconds(20), from)) << client.output();

    // Reaching the client on the second port shows that the door itself moved, not just the number
    // the console prints.
    ScriptedPeer peer(second);
    ASSERT_TRUE(peer.connected());
    peer.sendHello("bob", 5101);
    UserMeta answer;
    ASSERT_TRUE(peer.readAnswer(answer));
    EXPECT_STREQ("Zelda", answer.getName().c_str());
    quit(client);
}

#include <unistd.h>

#include "app/WendrelApp.h"
#include "core/app/ServantCommand.h"
#include "core/lists/LL.h"
#include "i4min/string/i4_str.h"

TEST(ClientPeers, PeerCommandsJoinTheTableInItsOrder)
{
    WorkingTempDir dir;
    {
        i4_str program("wendrel");
        LL arguments;
        arguments.append(&program);
        WendrelApp app(&arguments, nullptr);
        std::vector<std::string> words;
        LLIterator it(app.generalCommands());
        while (auto* command = static_cast<ServantCommand*>(it.next())) words.push_back(command->name());
        // Compares the whole sequence, so a missing, extra, repeated or moved command fails. The
        // order isn't purely alphabetical: "ups" and "vr" come after "vu".
        EXPECT_EQ(words, (std::vector<std::string>{"?", "help", "a", "a+", "adds", "aport", "boot", "d", "dld", "dllink", "dumax",
                                            "echo", "fral", "g", "horde", "in", "line", "lines", "m", "master",
                                            "mcon", "name", "pass", "port", "pral", "q", "refresh", "retest", "s",
                                            "save", "space", "sup", "temp", "u", "uport", "vc", "vd", "verbose",
                                            "vf", "vo", "vp", "vpart", "vq", "vs", "vso", "vu", "ups", "vr"}));
        // The first iterator is used up, so the help check walks the table with a new one. Were
        // "port" absent, this loop would check nothing, but the comparison above would already
        // have failed.
        LLIterator again(app.generalCommands());
        while (auto* command = static_cast<ServantCommand*>(again.next())) {
            if (std::string(command->name()) == "port") {
                EXPECT_STREQ(command->help(),
                             "port #\n\tSets the TCP port that you listen for other clients on. Takes effect upon "
                             "restart.");
            }
        }
    }
}
