// The friend peer messages of the real client against scripted peers on
// 127.0.0.1: the exact frames it answers (directory list, file list, the
// browse refusal, the single chat-refusal byte, the 200-byte name cap) under
// "fral" and "pral", the requests it sends to a friend, and hostile input
// (lying counts, huge strings, unsolicited lists, answers never asked for,
// chat from a thousand peers, a friend removed with its request pending),
// the client going on serving others throughout.
#include "FriendsTestKit.h"
#include "ScriptedPeer.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstring>

#include <atomic>
#include <set>
#include <thread>

#include "friends/FriendConMessageHandler.h"
#include "i4min/file/i4_ram_file.h"
#include "net/peer/PeerOpcodes.h"
#include "share/records/FileList.h"
#include "share/records/FileMeta.h"

using namespace friends_kit;
using scripted::Packet;
using scripted::PeerOptions;
using scripted::ScriptedPeer;
using scripted::Session;

namespace {

using namespace friend_wire;

std::string text(const std::string& t) {
    std::string out;
    scripted::putText(out, t);
    return out;
}

std::string count32(uint32_t n) {
    std::string out;
    scripted::put32(out, n);
    return out;
}

// The packets a peer receives, read in order.
class Reader {
public:
    explicit Reader(const ScriptedPeer& peer) : peer_(peer) {}

    // The next packet, or opcode 0 at the deadline.
    Packet next(std::chrono::milliseconds timeout = 20s) {
        std::vector<Packet> all;
        if (!waitFor([&] { return (all = peer_.packets()).size() > seen_; }, timeout)) return Packet{0, {}};
        return all[seen_++];
    }

    // The next packet with this opcode, skipping others.
    Packet nextOf(uint8_t opcode, std::chrono::milliseconds timeout = 20s) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return Packet{0, {}};
            Packet p = next(left);
            if (p.opcode == opcode || p.opcode == 0) return p;
        }
    }

private:
    const ScriptedPeer& peer_;
    size_t seen_ = 0;
};

// A scripted peer's options with its user id made from seed and number.
PeerOptions seeded(uint8_t seed, uint32_t number = 0) {
    PeerOptions options;
    options.idSeed = seed;
    options.idNumber = number;
    return options;
}

// A scripted peer connected to a client's door, with the reader of what
// it receives (session null when the client did not answer the hello).
struct Visitor {
    ScriptedPeer peer;
    Reader reader{peer};
    Session* session;
    Visitor(uint16_t door, PeerOptions options) : peer(std::move(options)), session(peer.connectTo(door)) {}
};

// Asks for the directory list until the answer is the expected payload.
bool dirListBecomes(Session& session, Reader& reader, const std::string& payload) {
    return waitFor(
        [&] {
            session.sendFrame(peer_op::askSharedDirs, "");
            const Packet p = reader.next(5s);
            return p.opcode == peer_op::sharedDirList && p.payload == payload;
        },
        60s);
}

// Sends the frame, then a directory request as a marker: what the client
// answered to the frame is what came before the marker's answer.
std::vector<Packet> answersTo(Session& session, Reader& reader, uint8_t opcode, const std::string& payload,
                              uint8_t markerAnswer = peer_op::sharedDirList) {
    session.sendFrame(opcode, payload);
    session.sendFrame(peer_op::askSharedDirs, "");
    std::vector<Packet> before;
    for (Packet p = reader.next(); p.opcode != 0; p = reader.next()) {
        if (p.opcode == markerAnswer) return before;
        before.push_back(p);
    }
    before.push_back(Packet{0, "no marker answer"});
    return before;
}

std::string describe(const std::vector<Packet>& packets) {
    std::string out;
    for (const Packet& p : packets) out += std::to_string(p.opcode) + "(" + std::to_string(p.payload.size()) + ") ";
    return out;
}

// Types the line until the client prints the text after it (lines the
// client prints by itself may come between).
bool shows(ClientProcess& client, const std::string& line, const std::string& expect,
           std::chrono::milliseconds timeout = 20s) {
    return waitFor([&] { return client.ask(line, expect, 2s); }, timeout);
}

// The names of the entries of a directory, less "." and "..".
std::vector<std::string> filesIn(const std::string& directory) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(directory.c_str())) {
        while (const dirent* e = ::readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
        ::closedir(d);
    }
    return names;
}

// A client sharing two directories: "music" with two files and one whose
// path is exactly 200 bytes long with one file.
struct SharingClient {
    TempDir home;
    TempDir shared;
    std::string music;
    std::string longDir;
    uint16_t door = freeDoor();
    std::unique_ptr<ClientProcess> process;

    SharingClient() {
        music = shared.path() + "/music";
        longDir = shared.path() + "/" + std::string(200 - shared.path().size() - 1, 'd');
        ::mkdir(music.c_str(), 0755);
        ::mkdir(longDir.c_str(), 0755);
        std::string alpha;
        for (int i = 0; i < 3000; ++i) alpha += static_cast<char>('a' + i % 26);
        shared.write("music/alpha.txt", alpha);
        shared.write("music/beta.txt", "beta beta");
        shared.write(longDir.substr(shared.path().size() + 1) + "/deep.txt", "deep");
        ::mkdir(home.file(".wendrel").c_str(), 0700);
        home.write(".wendrel/share.dat", shareList({music, longDir}));
        process = std::make_unique<ClientProcess>(launchIn(home, door));
    }
    std::string expectedDirs() const { return count32(2) + text(music) + text(longDir); }
};

}  // namespace

TEST(ClientFriendWire, AnswersWithExactFramesUnderFralAndPral) {
    SharingClient c;
    ClientProcess& client = *c.process;
    ASSERT_TRUE(client.waitForOutput(kGreeting)) << client.output();
    Visitor visitor(c.door, seeded(3));
    ScriptedPeer& peer = visitor.peer;
    Reader& reader = visitor.reader;
    Session* session = visitor.session;
    ASSERT_NE(session, nullptr) << client.output();

    // ']' -> '_' with the count and both names, once both are hashed.
    ASSERT_TRUE(dirListBecomes(*session, reader, c.expectedDirs())) << client.output();

    // '^' -> '`': the name as asked, the count, the records (hash, u32 0,
    // u16 0, tags).
    session->sendFrame(peer_op::askSharedFilesInDir, text(c.music));
    Packet files = reader.next();
    ASSERT_EQ(files.opcode, peer_op::sharedFilesInDir);
    ASSERT_EQ(files.payload.substr(0, 2 + c.music.size() + 4), text(c.music) + count32(2));
    const size_t firstRecord = 2 + c.music.size() + 4;
    ASSERT_GE(files.payload.size(), firstRecord + 22);
    EXPECT_EQ(files.payload.substr(firstRecord + 16, 6), std::string(6, '\0'));
    {
        i4SelfCleaningRamFile stream(0, static_cast<int64_t>(files.payload.size()));
        stream.write(files.payload.data() + firstRecord - 4, static_cast<int64_t>(files.payload.size() - firstRecord + 4));
        stream.seek(0);
        FileList list;
        ASSERT_TRUE(list.fromNetwork(&stream));
        std::set<std::pair<std::string, uint64_t>> got;
        for (int64_t i = 0; i < list.count(); ++i) {
            FileMeta* record = list.at(i);
            got.insert({record->getName(), record->getSize()});
            const std::string path = c.music + "/" + record->getName();
            EXPECT_EQ(record->getHash(), scripted::FileHashes::of(path).fileHash) << path;
        }
        list.deleteAll();
        EXPECT_EQ(got, (std::set<std::pair<std::string, uint64_t>>{{"alpha.txt", 3000}, {"beta.txt", 9}}));
    }

    // A 300-byte name is looked up by its first 200 bytes.
    const std::string tooLong = c.longDir + "/" + std::string(99, 'z');
    ASSERT_EQ(tooLong.size(), 300u);
    session->sendFrame(peer_op::askSharedFilesInDir, text(tooLong));
    files = reader.next();
    ASSERT_EQ(files.opcode, peer_op::sharedFilesInDir);
    EXPECT_EQ(files.payload.substr(0, 2 + 200 + 4), text(c.longDir) + count32(1));

    // No answer at all for a name that is not a browsable directory.
    EXPECT_TRUE(answersTo(*session, reader, peer_op::askSharedFilesInDir, text("/nowhere")).empty());
    EXPECT_TRUE(answersTo(*session, reader, peer_op::askSharedFilesInDir, text(c.shared.path())).empty());

    // "pral": 0 takes chat silently, 1 answers with the single byte 'S'.
    ASSERT_TRUE(client.ask("pral 0", "Private Message Status changed to 0\n")) << client.output();
    EXPECT_TRUE(answersTo(*session, reader, peer_op::chatMessage, text("hello")).empty());
    ASSERT_TRUE(client.ask("pral 1", "Private Message Status changed to 1\n")) << client.output();
    std::vector<Packet> answers = answersTo(*session, reader, peer_op::chatMessage, text("hello"));
    ASSERT_EQ(answers.size(), 1u) << describe(answers);
    EXPECT_EQ(answers[0].opcode, peer_op::chatRefused);
    EXPECT_EQ(answers[0].payload, "");

    // "pral 2": a stranger is refused; so is a friend known by address
    // alone until a connection gives its record the user id.
    ASSERT_TRUE(client.ask("pral 2", "Private Message Status changed to 2\n")) << client.output();
    answers = answersTo(*session, reader, peer_op::chatMessage, text("hello"));
    ASSERT_EQ(answers.size(), 1u) << describe(answers);
    EXPECT_EQ(answers[0].opcode, peer_op::chatRefused);
    ASSERT_TRUE(client.ask("afri 127.0.0.1 " + std::to_string(peer.port()), "added friend.\n")) << client.output();
    answers = answersTo(*session, reader, peer_op::chatMessage, text("hello"));
    ASSERT_EQ(answers.size(), 1u) << describe(answers);
    EXPECT_EQ(answers[0].opcode, peer_op::chatRefused);
    session->close();
    ASSERT_TRUE(waitFor([&] { return peer.sessionCount() == 0; }, 10s));
    session = nullptr;
    ASSERT_TRUE(waitFor([&] { return (session = peer.connectTo(c.door, 2s)) != nullptr; }, 30s)) << client.output();
    EXPECT_TRUE(answersTo(*session, reader, peer_op::chatMessage, text("hello, friend")).empty());

    Visitor stranger(c.door, seeded(4));
    Reader& strangerReader = stranger.reader;
    Session* strangerSession = stranger.session;
    ASSERT_NE(strangerSession, nullptr);
    answers = answersTo(*strangerSession, strangerReader, peer_op::chatMessage, text("hi"));
    ASSERT_EQ(answers.size(), 1u) << describe(answers);
    EXPECT_EQ(answers[0].opcode, peer_op::chatRefused);

    // "fral 1": both requests get the refusal 'a', friend or not.
    ASSERT_TRUE(client.ask("fral 1", "Friend File View Status changed to 1\n")) << client.output();
    session->sendFrame(peer_op::askSharedDirs, "");
    session->sendFrame(peer_op::askSharedFilesInDir, text(c.music));
    for (int i = 0; i < 2; ++i) {
        const Packet refused = reader.next();
        EXPECT_EQ(refused.opcode, peer_op::sharedDenied);
        EXPECT_EQ(refused.payload, "");
    }
    // "fral 2": the friend is answered, the stranger refused.
    ASSERT_TRUE(client.ask("fral 2", "Friend File View Status changed to 2\n")) << client.output();
    strangerSession->sendFrame(peer_op::askSharedDirs, "");
    EXPECT_EQ(strangerReader.next().opcode, peer_op::sharedDenied);
    session->sendFrame(peer_op::askSharedDirs, "");
    const Packet dirs = reader.next();
    EXPECT_EQ(dirs.opcode, peer_op::sharedDirList);
    EXPECT_EQ(dirs.payload, c.expectedDirs());
    quit(client);
}

TEST(ClientFriendWire, RequestsAFriendsListsAndDownloadsUnderASanitisedName) {
    TempDir home;
    TempDir served;
    std::string content;
    for (int i = 0; i < 70'000; ++i) content += static_cast<char>((i * 31) % 251);
    served.write("payload.bin", content);

    // The friend: answers ']' and '^' with lists naming its file
    // "../../escape.bin"; everything else is the scripted peer's default.
    std::atomic<bool> answerDirs{true};
    PeerOptions options = seeded(5);
    options.path = served.file("payload.bin");
    ScriptedPeer* self = nullptr;
    auto fileList = [&](const std::string& dir) {
        FileList list;
        auto* record = new FileMeta();
        record->setName("../../escape.bin");
        record->setSize(static_cast<uint32_t>(self->fileSize()));
        record->setHash(self->fileHash());
        list.add(record);
        i4SelfCleaningRamFile wire(0, 4096);
        list.toNetwork(&wire);
        list.deleteAll();
        return text(dir) + std::string(reinterpret_cast<const char*>(wire.memoryAt(0)), static_cast<size_t>(wire.size()));
    };
    options.hook = [&](Session& s, const Packet& p) {
        if (p.opcode == peer_op::askSharedDirs) {
            if (answerDirs)
                s.sendFrame(peer_op::sharedDirList, count32(2) + text("shared/one") + text("two"));
            else
                s.close();
            return true;
        }
        if (p.opcode == peer_op::askSharedFilesInDir && p.payload == text("shared/one")) {
            // First the files of a directory never listed nor asked for.
            s.sendFrame(peer_op::sharedFilesInDir, fileList("secret"));
            s.sendFrame(peer_op::sharedFilesInDir, fileList("shared/one"));
            return true;
        }
        return false;
    };
    ScriptedPeer friendPeer(options);
    self = &friendPeer;
    Reader reader(friendPeer);

    const uint16_t door = freeDoor();
    ClientProcess client(launchIn(home, door));
    ASSERT_TRUE(client.waitForOutput(kGreeting)) << client.output();
    ASSERT_TRUE(client.ask("afri 127.0.0.1 " + std::to_string(friendPeer.port()), "added friend.\n"));
    ASSERT_TRUE(client.ask("gfr 1", "fetching requested dirs...\n")) << client.output();
    // The request is ']' alone, sent once the client's connection is up.
    Packet asked = reader.next();
    EXPECT_EQ(asked.opcode, peer_op::askSharedDirs);
    EXPECT_EQ(asked.payload, "");
    ASSERT_TRUE(shows(client, "gfr 1", "2 directories:\n1) shared/one\n2) two\n")) << client.output();

    // Hostile strangers: an unsolicited list does not make one a friend; a
    // lying count and a string longer than its frame are refused; the
    // client goes on serving.
    {
        Visitor stranger(door, seeded(6));
        Session* s = stranger.session;
        Reader& strangerReader = stranger.reader;
        ASSERT_NE(s, nullptr);
        // Nothing shared: the client's list has no names.
        EXPECT_TRUE(answersTo(*s, strangerReader, peer_op::sharedDirList, count32(1) + text("mine")).empty());
        ASSERT_TRUE(client.ask("gfr", "(1)\t")) << client.output();
        EXPECT_TRUE(client.ask("echo listed", "listed\n"));
        EXPECT_EQ(client.output().find("(2)\t"), std::string::npos) << client.output();
        s->sendFrame(peer_op::sharedDirList, count32(0x7FFFFFFF) + text("x"));
        Visitor liar(door, seeded(7));
        Session* l = liar.session;
        ASSERT_NE(l, nullptr);
        std::string huge;
        scripted::put16(huge, 0xFFFF);
        l->sendFrame(peer_op::askSharedFilesInDir, huge + "abc");
        std::string hugeList = count32(3);
        scripted::put16(hugeList, 0xFFFF);
        l->sendFrame(peer_op::sharedDirList, hugeList);
    }
    ASSERT_TRUE(client.ask("gfr 1 1", "fetching requested files...\n")) << client.output();
    // (Views repeated while the list was on its way asked again.)
    asked = reader.nextOf(peer_op::askSharedFilesInDir);
    EXPECT_EQ(asked.opcode, peer_op::askSharedFilesInDir);
    EXPECT_EQ(asked.payload, text("shared/one"));
    ASSERT_TRUE(shows(client, "gfr 1 1", "1 files:\n")) << client.output();
    EXPECT_TRUE(client.ask("gfr 1 3", "Attempting to view invalid directory index: 3\n"));
    EXPECT_TRUE(client.ask("gfr 1", "2 directories:\n1) shared/one\n2) two\n")) << "no \"secret\"" << client.output();

    // The download: the friend is its source; the name from the friend
    // becomes a plain name inside the incoming directory.
    ASSERT_TRUE(client.ask("gfr 1 1 1", "Downloading: ")) << client.output();
    const std::string incoming = home.file(".wendrel/incoming");
    std::vector<std::string> names;
    ASSERT_TRUE(waitFor(
        [&] {
            names = filesIn(incoming);
            return names.size() == 1 && readFile(incoming + "/" + names[0]) == content;
        },
        60s))
        << client.output();
    EXPECT_NE(names[0].find("escape.bin"), std::string::npos) << names[0];
    struct stat st {};
    EXPECT_NE(::stat(home.file("escape.bin").c_str(), &st), 0);
    EXPECT_NE(::stat(home.file(".wendrel/escape.bin").c_str(), &st), 0);
    EXPECT_NE(::stat((home.path() + "/../escape.bin").c_str(), &st), 0);

    // A request pending while the friend is removed is never sent: the
    // friend now takes requests without answering and drops the
    // connection; "rfr" removes it while the client reconnects.
    answerDirs = false;
    const size_t asksBefore = friendPeer.count(peer_op::askSharedDirs);
    ASSERT_TRUE(client.ask("gfr 1 r", "fetching requested dirs...\n")) << client.output();
    ASSERT_TRUE(friendPeer.waitForPacket(peer_op::askSharedDirs, asksBefore + 1));
    ASSERT_TRUE(shows(client, "gfr", "[not connected]", 30s)) << client.output();
    client.send("gfr 1 r\nrfr 1\n");
    ASSERT_TRUE(client.ask("gfr 1", "Attempting to view invalid friend index: 1\n")) << client.output();
    // Added again and asked: exactly one more request arrives.
    ASSERT_TRUE(client.ask("afri 127.0.0.1 " + std::to_string(friendPeer.port()), "added friend.\n"));
    ASSERT_TRUE(client.ask("gfr 1", "fetching requested dirs...\n")) << client.output();
    ASSERT_TRUE(friendPeer.waitForPacket(peer_op::askSharedDirs, asksBefore + 2)) << client.output();
    EXPECT_TRUE(client.ask("echo alive", "alive\n"));
    EXPECT_EQ(friendPeer.count(peer_op::askSharedDirs), asksBefore + 2) << client.output();
    quit(client);
}

TEST(ClientFriendWire, ChatFromAThousandPeersLeavesTheClientServing) {
    SharingClient c;
    ClientProcess& client = *c.process;
    ASSERT_TRUE(client.waitForOutput(kGreeting)) << client.output();
    {
        Visitor first(c.door, seeded(8));
        ASSERT_NE(first.session, nullptr);
        ASSERT_TRUE(dirListBecomes(*first.session, first.reader, c.expectedDirs())) << client.output();
    }
    // Four lanes of 250 peers, each with its own user id: chat, then a
    // directory request whose answer shows the chat was taken.
    constexpr uint32_t kLanes = 4;
    constexpr uint32_t kPerLane = 250;
    std::atomic<uint32_t> answered{0};
    std::vector<std::thread> lanes;
    for (uint32_t lane = 0; lane < kLanes; ++lane) {
        lanes.emplace_back([&, lane] {
            for (uint32_t i = 0; i < kPerLane; ++i) {
                Visitor v(c.door, seeded(9, lane * kPerLane + i + 1));
                if (v.session == nullptr) continue;
                if (answersTo(*v.session, v.reader, peer_op::chatMessage, text("hello from " + std::to_string(i))).empty()) ++answered;
            }
        });
    }
    for (std::thread& t : lanes) t.join();
    EXPECT_GE(answered.load(), kLanes * kPerLane * 9 / 10) << client.output();

    Visitor last(c.door, seeded(10));
    ASSERT_NE(last.session, nullptr) << client.output();
    last.session->sendFrame(peer_op::askSharedDirs, "");
    const Packet dirs = last.reader.next();
    EXPECT_EQ(dirs.opcode, peer_op::sharedDirList);
    EXPECT_EQ(dirs.payload, c.expectedDirs());
    EXPECT_TRUE(client.ask("echo alive", "alive\n"));
    quit(client);
}
