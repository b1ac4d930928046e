// The peer door's places: the tally under them, who gives way to a newcomer
// when the door is full (and who never does), the bar on an address that was
// made to give way, and what makes a peer connection one that may give way.
#include "NetTestKit.h"

#include <memory>
#include <string>
#include <vector>

#include "i4min/file/i4_ram_file.h"
#include "net/AddressTally.h"
#include "net/frame/TCPPacket.h"
#include "net/peer/BWConnection.h"
#include "net/peer/PeerDoorPlaces.h"
#include "net/peer/PeerOpcodes.h"

using namespace nettest;

TEST(AddressTally, RemoveGivesBackNoMoreThanTheAddressHolds)
{
    constexpr uint32_t kA = 0x0200007F, kB = 0x0300007F, kC = 0x0400007F;
    struct Step {
        const char* what;
        bool add;
        uint32_t ip;
        bool atDoor;
        int64_t n;
        int64_t total, atDoors, ofA, ofB;
    } steps[] = {
        {"A takes 3 at the door", true, kA, true, 3, 3, 3, 3, 0},
        {"B takes 2 elsewhere", true, kB, false, 2, 5, 3, 3, 2},
        {"A gives back 5: only its 3 go", false, kA, true, 5, 2, 0, 0, 2},
        {"A, holding nothing, gives back 1", false, kA, true, 1, 2, 0, 0, 2},
        {"C never held anything", false, kC, false, 4, 2, 0, 0, 2},
        {"B gives back nothing", false, kB, false, 0, 2, 0, 0, 2},
        {"B gives back less than it holds", false, kB, false, 1, 1, 0, 0, 1},
        {"B gives back more than it holds", false, kB, false, 7, 0, 0, 0, 0},
        {"A and B take again", true, kA, true, 2, 2, 2, 2, 0},
    };
    AddressTally tally;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        if (s.add) tally.add(s.ip, s.atDoor, s.n);
        else tally.remove(s.ip, s.atDoor, s.n);
        EXPECT_EQ(s.total, tally.total);
        EXPECT_EQ(s.atDoors, tally.atDoors);
        EXPECT_EQ(s.ofA, tally.of(kA));
        EXPECT_EQ(s.ofB, tally.of(kB));
    }
}

namespace {

// The door of a client with 45 connections allowed: 55 places, of which
// one address, and each role's kept links, hold at most 6.
constexpr int32_t kDoorBound = 55;

struct FakeHolder : DoorPlaceHolder {
    bool busy = false;
    bool gone = false;
    bool mayGiveWay() override { return !busy && !gone; }
    void giveWay() override { gone = true; }
};

// A door's places filled in the order given: each entry an address (its
// last octet) and whether a transfer runs on that connection.
struct Crowd {
    struct Entry {
        uint32_t octet;
        bool busy = false;
    };
    explicit Crowd(const std::vector<Entry>& entries)
    {
        for (const Entry& e : entries) {
            holders.push_back(std::make_unique<FakeHolder>());
            holders.back()->busy = e.busy;
            ips.push_back(ip(e.octet));
            tickets.push_back(places.take(ips.back(), holders.back().get()));
        }
    }
    static uint32_t ip(uint32_t octet) { return 0x7F | (octet << 24); }  // 127.0.0.octet
    // The index of the one that gave way, -1 for none.
    int gone() const
    {
        int found = -1;
        for (size_t i = 0; i < holders.size(); ++i)
            if (holders[i]->gone) {
                EXPECT_EQ(-1, found) << "only one gives way";
                found = int(i);
            }
        return found;
    }

    PeerDoorPlaces places;
    std::vector<std::unique_ptr<FakeHolder>> holders;
    std::vector<uint32_t> ips;
    std::vector<uint64_t> tickets;
};

// Twelve addresses .2 to .13 in turn, 54 connections: the first six hold 5,
// the others 4; the connection at `served` is being served.
std::vector<Crowd::Entry> attack(int served = -1)
{
    std::vector<Crowd::Entry> entries;
    for (int i = 0; i < 54; ++i) entries.push_back({uint32_t(2 + i % 12), i == served});
    return entries;
}

}  // namespace

TEST(PeerDoorPlaces, AFullDoorLetsInANewcomerWhoseAddressHoldsFewerThanTheMost)
{
    struct Case {
        const char* what;
        std::vector<Crowd::Entry> crowd;
        uint32_t newcomer;  // last octet
        int gives;          // index in the crowd; -1: nobody, the newcomer stays out
    } cases[] = {
        {"twelve addresses hold the door: a newcomer from another address", attack(), 1, 0},
        {"... the oldest of those holding the most is served: the next oldest of them", attack(0), 1, 1},
        {"... every connection of the oldest's address is served: the oldest idle one of another", [] {
             auto a = attack();
             for (int i : {0, 12, 24, 36, 48}) a[size_t(i)].busy = true;
             return a;
         }(), 1, 1},
        {"... a stranger whose address holds one fewer than the most", attack(), 8, 0},
        {"... a stranger whose address holds the most", attack(), 3, -1},
        {"every address holds one: the oldest gives way to an address holding none",
         {{2}, {3}, {4}, {5}}, 1, 0},
        {"... the oldest is served: the next", {{2, true}, {3}, {4}, {5}}, 1, 1},
        {"... a newcomer from an address already in", {{2}, {3}, {4}, {5}}, 3, -1},
        {"an address holding fewer never gives way, even when it alone is idle",
         {{1}, {2, true}, {2, true}, {3, true}, {3, true}}, 4, -1},
        {"a lone honest connection, oldest of all, while others hold more", {{1}, {2}, {2}, {3}, {3}}, 4, 1},
        {"an empty door", {}, 1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Crowd crowd(c.crowd);
        const int32_t before = crowd.places.taken();
        const PeerDoorPlaces::Room room = crowd.places.makeRoomFor(Crowd::ip(c.newcomer), kDoorBound);
        EXPECT_EQ(c.gives >= 0, room.made);
        EXPECT_EQ(c.gives, crowd.gone());
        if (c.gives < 0) {
            EXPECT_EQ(before, crowd.places.taken());
            continue;
        }
        const uint32_t from = crowd.ips[size_t(c.gives)];
        EXPECT_EQ(from, room.fromIp);
        EXPECT_EQ(room.held - 1, crowd.places.takenBy(from)) << "its place is given back at once";
        EXPECT_EQ(before - 1, crowd.places.taken());
        EXPECT_TRUE(crowd.places.barred(from));
        // The connection that gave way gives nothing back a second time when
        // it goes.
        crowd.places.give(crowd.tickets[size_t(c.gives)]);
        EXPECT_EQ(before - 1, crowd.places.taken());
    }
}

namespace {

// A full door of one connection from each of `count` addresses (.2 on).
std::vector<Crowd::Entry> singles(int count)
{
    std::vector<Crowd::Entry> entries;
    for (int i = 0; i < count; ++i) entries.push_back({uint32_t(2 + i)});
    return entries;
}

struct Grant {
    int index;  // in the crowd
    KeptRole role;
    bool kept = true;  // false: the role is taken back
};

}  // namespace

TEST(PeerDoorPlaces, LinksTheClientKeepsForARoleDoNotGiveWayWithinTheirBound)
{
    using R = KeptRole;
    const int32_t share = PeerDoorPlaces::shareOf(kDoorBound);
    ASSERT_EQ(6, share);
    // The first `n` connections are served as buddies, granted in order.
    auto servedFirst = [](int n) {
        std::vector<Grant> grants;
        for (int i = 0; i < n; ++i) grants.push_back({i, R::ServedBuddy});
        return grants;
    };
    struct Case {
        const char* what;
        std::vector<Crowd::Entry> crowd;
        std::vector<Grant> grants;
        int gives;  // -1: nobody
    } cases[] = {
        {"nothing kept: the oldest gives way", singles(54), {}, 0},
        {"the own buddy, a served buddy and a friend's chat are the oldest: the oldest stranger gives way",
         singles(54), {{0, R::OwnBuddy}, {1, R::ServedBuddy}, {2, R::FriendChat}}, 3},
        {"served buddies up to the bound", singles(54), servedFirst(6), 6},
        {"one served buddy past the bound: the last granted gives way", singles(54), servedFirst(7), 6},
        {"... whatever its age: granted last to the oldest, the oldest goes", singles(54),
         [&] {
             std::vector<Grant> g;
             for (int i = 1; i <= 6; ++i) g.push_back({i, R::ServedBuddy});
             g.push_back({0, R::ServedBuddy});
             return g;
         }(),
         0},
        {"a role past its bound takes nothing from another role's",
         singles(54),
         [&] {
             std::vector<Grant> g = servedFirst(8);
             g.push_back({8, R::FriendChat});
             g.push_back({9, R::OwnBuddy});
             return g;
         }(),
         6},
        {"a role taken back shelters no more", singles(54), {{0, R::FriendChat}, {0, R::FriendChat, false}}, 0},
        {"one taken back makes room under the bound for the next granted",
         singles(54),
         [&] {
             std::vector<Grant> g = servedFirst(7);
             g.push_back({2, R::ServedBuddy, false});
             return g;
         }(),
         2},
        {"two roles on one link, one taken back: still kept", singles(54),
         {{0, R::ServedBuddy}, {0, R::FriendChat}, {0, R::ServedBuddy, false}}, 1},
        {"every one kept or served: nobody gives way, the newcomer stays out", {{2}, {3, true}, {4}},
         {{0, R::FriendChat}, {2, R::ServedBuddy}}, -1},
        {"one address served again and again under new IDs: only its first link is kept",
         {{2}, {2}, {2}, {3}, {4}}, {{0, R::ServedBuddy}, {1, R::ServedBuddy}, {2, R::ServedBuddy}}, 1},
        {"a kept link of an address holding the most does not give way for one of another",
         {{2}, {2}, {3}, {3}, {4}}, {{0, R::ServedBuddy}}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Crowd crowd(c.crowd);
        for (const Grant& g : c.grants) crowd.places.keep(crowd.tickets[size_t(g.index)], g.role, g.kept);
        const PeerDoorPlaces::Room room = crowd.places.makeRoomFor(Crowd::ip(1), kDoorBound);
        EXPECT_EQ(c.gives >= 0, room.made);
        EXPECT_EQ(c.gives, crowd.gone());
    }
}

TEST(PeerDoorPlaces, TheShelterOfKeptLinksFollowsTheBoundOfTheDoor)
{
    // A small door (maxCon 5: 10 places) shelters 2 of a role; a large one
    // (maxCon 200: 210 places) 26.
    struct Case {
        int32_t bound;
        int kept;
        int sheltered;
    } cases[] = {{10, 3, 2}, {10, 2, 2}, {210, 30, 26}, {210, 5, 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bound);
        Crowd crowd(singles(c.kept + 1));
        for (int i = 0; i < c.kept; ++i) crowd.places.keep(crowd.tickets[size_t(i)], KeptRole::ServedBuddy, true);
        int sheltered = 0;
        for (uint64_t ticket : crowd.tickets) sheltered += crowd.places.sheltered(ticket, c.bound);
        EXPECT_EQ(c.sheltered, sheltered);
    }
    // One address given a role on six links fills no more than one of the
    // six sheltered places of that role: the links of five other addresses
    // given it later are sheltered too.
    {
        std::vector<Crowd::Entry> entries(6, Crowd::Entry{2});
        for (uint32_t octet = 3; octet <= 8; ++octet) entries.push_back({octet});
        Crowd crowd(entries);
        for (uint64_t ticket : crowd.tickets) crowd.places.keep(ticket, KeptRole::ServedBuddy, true);
        std::vector<bool> sheltered;
        for (uint64_t ticket : crowd.tickets) sheltered.push_back(crowd.places.sheltered(ticket, kDoorBound));
        EXPECT_EQ(sheltered, (std::vector<bool>{true, false, false, false, false, false, true, true, true, true,
                                                true, false}));
    }
    // A role given to a place given back already is nothing.
    Crowd crowd(singles(2));
    crowd.places.give(crowd.tickets[0]);
    crowd.places.keep(crowd.tickets[0], KeptRole::OwnBuddy, true);
    EXPECT_FALSE(crowd.places.sheltered(crowd.tickets[0], kDoorBound));
    EXPECT_EQ(1, crowd.places.taken());
}

TEST(PeerDoorPlaces, AnAddressMadeToGiveWayMakesNobodyGiveWayForAWhile)
{
    // Strangers from .2 and .3 that reconnect at once when closed, and a
    // third address: .2 holds 3, .3 holds 2, .4 holds 2.
    Crowd crowd({{2}, {3}, {2}, {4}, {3}, {4}, {2}});
    PeerDoorPlaces& places = crowd.places;
    EXPECT_TRUE(places.makeRoomFor(Crowd::ip(5), kDoorBound).made);
    EXPECT_EQ(0, crowd.gone());
    places.take(Crowd::ip(5), crowd.holders.emplace_back(new FakeHolder).get());

    // .2 now holds 2 like .3 and .4, fewer than nobody: it comes back at
    // once, and would not get in even were it not barred.
    EXPECT_FALSE(places.makeRoomFor(Crowd::ip(2), kDoorBound).made);
    // .6, holding none, takes from the oldest of .2, .3 and .4: .3's first.
    EXPECT_TRUE(places.makeRoomFor(Crowd::ip(6), kDoorBound).made);
    EXPECT_TRUE(crowd.holders[1]->gone);
    places.take(Crowd::ip(6), crowd.holders.emplace_back(new FakeHolder).get());
    // .3 (now 1) holds fewer than .2 and .4 (2 each) but gave way lately:
    // it stays out until its bar ends, then comes in again.
    EXPECT_TRUE(places.barred(Crowd::ip(3)));
    EXPECT_FALSE(places.makeRoomFor(Crowd::ip(3), kDoorBound).made);
    places.advance(int32_t(PeerDoorPlaces::kBarAfterGivingWayMs - 1));
    EXPECT_FALSE(places.makeRoomFor(Crowd::ip(3), kDoorBound).made);
    places.advance(1);
    EXPECT_FALSE(places.barred(Crowd::ip(3)));
    const PeerDoorPlaces::Room room = places.makeRoomFor(Crowd::ip(3), kDoorBound);
    EXPECT_TRUE(room.made);
    EXPECT_EQ(Crowd::ip(2), room.fromIp) << "the oldest of those holding the most";
    EXPECT_TRUE(crowd.holders[2]->gone);
}

TEST(PeerDoorPlaces, TheAddressesBarredAreBounded)
{
    PeerDoorPlaces places;
    std::vector<std::unique_ptr<FakeHolder>> holders;
    // Each round an address holding two gives way to one holding none.
    const uint32_t rounds = uint32_t(PeerDoorPlaces::kMaxBarred) + 10;
    for (uint32_t i = 0; i < rounds; ++i) {
        const uint32_t crowded = 0x0A000000u + i;
        for (int k = 0; k < 2; ++k) places.take(crowded, holders.emplace_back(new FakeHolder).get());
        ASSERT_TRUE(places.makeRoomFor(0x0B000000u + i, kDoorBound).made) << i;
        places.advance(1);
    }
    EXPECT_FALSE(places.barred(0x0A000000u)) << "the bar that ends first is forgotten first";
    EXPECT_TRUE(places.barred(0x0A000000u + rounds - 1));
}

namespace {

// A connection a peer opened from 127.0.0.9, with the peer end kept open.
struct AcceptedConnection {
    AcceptedConnection()
    {
        TcpPair pair = makeTcpPair(0x7F000009u);
        peer = pair.peer;
        connection = new BWConnection(pair.local, 0xE3);
    }
    ~AcceptedConnection()
    {
        delete connection;
        ::close(peer);
    }
    void send(uint8_t opcode)
    {
        TCPPacket* packet = connection->newPacket(1);
        packet->stream().write_8(opcode);
        connection->send(packet, 0);
    }
    void receive(uint8_t opcode)
    {
        i4_ram_file_class empty(nullptr, 0, 16);
        connection->processMessage(opcode, &empty);
    }
    int peer = -1;
    BWConnection* connection = nullptr;
};

}  // namespace

TEST(PeerDoorPlaces, OnlyATransferTheClientRunsKeepsAConnectionFromGivingWay)
{
    struct Case {
        const char* what;
        std::function<void(AcceptedConnection&)> act;
        bool mayGiveWay;
    } cases[] = {
        {"new", [](AcceptedConnection&) {}, true},
        {"offered an upload slot", [](AcceptedConnection& a) { a.send(peer_op::acceptUpload); }, false},
        {"sent file data", [](AcceptedConnection& a) { a.send(peer_op::fileData); }, false},
        {"asked for ranges", [](AcceptedConnection& a) { a.send(peer_op::requestParts); }, false},
        {"told its queue rank and a file name",
         [](AcceptedConnection& a) {
             a.send(peer_op::queueRank);
             a.send(peer_op::fileNameAnswer);
         },
         true},
        {"asks for a slot, names and ranges, and keeps talking",
         [](AcceptedConnection& a) {
             for (uint8_t op : {peer_op::startUploadRequest, peer_op::requestFileName, peer_op::requestParts,
                                peer_op::chatMessage, uint8_t(0xFE)})
                 a.receive(op);
         },
         true},
        {"sends file data unasked", [](AcceptedConnection& a) { a.receive(peer_op::fileData); }, true},
        {"sends file data it was asked for, long after the request",
         [](AcceptedConnection& a) {
             a.send(peer_op::requestParts);
             a.connection->clockTick(BWConnection::kTransferQuietMs + 1);
             a.receive(peer_op::fileData);
         },
         false},
        {"used as a buddy", [](AcceptedConnection& a) { a.connection->beginUse(); }, true},
        {"held by a chat record", [](AcceptedConnection& a) { a.connection->addRef(); }, true},
        {"closing", [](AcceptedConnection& a) { a.connection->close(); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AcceptedConnection a;
        c.act(a);
        EXPECT_EQ(c.mayGiveWay, a.connection->mayGiveWay());
        if (a.connection->isClosing()) continue;
        // A transfer that shows no sign for long enough is over.
        a.connection->clockTick(BWConnection::kTransferQuietMs);
        EXPECT_EQ(c.mayGiveWay, a.connection->mayGiveWay()) << "still within the quiet time";
        a.connection->clockTick(1);
        EXPECT_TRUE(a.connection->mayGiveWay());
        if (a.connection->userCount() > 0) a.connection->endUse();
        else if (a.connection->refCount() > 0) a.connection->release();
    }
}

TEST(PeerDoorPlaces, AConnectionKeptForARoleKeepsItsPlaceUntilEveryKeepIsLetGo)
{
    PeerDoorPlaces& places = PeerDoorPlaces::shared();
    AcceptedConnection a;
    // Granted twice (a node served as buddy that is also a friend in chat,
    // or two records of one peer), let go once: still kept.
    a.connection->keepFor(KeptRole::ServedBuddy);
    a.connection->keepFor(KeptRole::ServedBuddy);
    a.connection->keepFor(KeptRole::FriendChat);
    a.connection->letGoFor(KeptRole::ServedBuddy);
    a.connection->letGoFor(KeptRole::FriendChat);
    EXPECT_TRUE(a.connection->keptFor(KeptRole::ServedBuddy));
    EXPECT_FALSE(a.connection->keptFor(KeptRole::FriendChat));
    EXPECT_FALSE(places.makeRoomFor(0x0800007Fu, kDoorBound).made);
    EXPECT_FALSE(a.connection->isClosing());
    a.connection->letGoFor(KeptRole::ServedBuddy);
    a.connection->letGoFor(KeptRole::ServedBuddy);  // one too many: nothing
    EXPECT_FALSE(a.connection->keptFor(KeptRole::ServedBuddy));
    a.connection->keepFor(KeptRole::OwnBuddy);
    a.connection->letGoFor(KeptRole::OwnBuddy);
    EXPECT_TRUE(places.makeRoomFor(0x0800007Fu, kDoorBound).made);
    EXPECT_TRUE(a.connection->isClosing());
    places.advance(int32_t(PeerDoorPlaces::kBarAfterGivingWayMs));
}

TEST(PeerDoorPlaces, AConnectionThatGaveWayIsClosedAndGivesItsPlaceBackOnce)
{
    PeerDoorPlaces& places = PeerDoorPlaces::shared();
    const uint32_t kFrom = 0x0900007Fu;  // 127.0.0.9, as the socket tells it
    const int32_t before = places.taken();
    {
        AcceptedConnection a;
        EXPECT_EQ(before + 1, places.taken());
        EXPECT_EQ(1, places.takenBy(kFrom));
        // Another address, holding none, comes to a full door.
        const PeerDoorPlaces::Room room = places.makeRoomFor(0x0800007Fu, kDoorBound);
        ASSERT_TRUE(room.made);
        EXPECT_EQ(kFrom, room.fromIp);
        EXPECT_TRUE(a.connection->isClosing());
        EXPECT_TRUE(a.connection->closeRequested());
        EXPECT_FALSE(a.connection->mayGiveWay());
        EXPECT_EQ(before, places.taken());
    }
    EXPECT_EQ(before, places.taken()) << "deleted, it gives nothing back again";
    places.advance(int32_t(PeerDoorPlaces::kBarAfterGivingWayMs));
}
