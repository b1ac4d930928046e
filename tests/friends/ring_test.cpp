/*
 * Exercises the ring classes without a network, using small fakes that record what reaches them. A
 * report call on a ring yields one text line through showEvent and, for some events, a call to the
 * registered clients; TestRing and RecordingClient keep the two streams apart for comparison.
 * Other tests count connection references as members change relays, follow callbacks between rings
 * and past a ring's deletion, and run the kill message against a ring with two members. The own
 * user id and the current AppUI are global state that the tests set.
 */
#include "friends/RingInterface.h"
#include "friends/RingMember.h"
#include "friends/RingMessages.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "FakePeerConnection.h"
#include "core/ui/AppUI.h"
#include "core/ids/Hash128.h"
#include "i4min/string/i4_str.h"
#include "net/ConnectionOptions.h"
#include "net/peer/ConnectionInterface.h"

namespace {

using CountedConnection = peerfake::FakePeerConnection;

// A ring that keeps its event lines.
class TestRing : public RingInterface {
public:
    std::vector<std::string> lines;
    const char* ringName() const override { return "test"; }
    bool seek(const char*) override { return false; }
    void leave() override {}
    bool sendChat(const char*) override { return false; }
    uint32_t memberCount() const override { return 0; }
    RingMember* memberAt(uint32_t) override { return nullptr; }

protected:
    // Stores the finished text in place of any display, so a test sees exactly what the base class
    // composed.
    void showEvent(const i4_str& text) override { lines.push_back(text.c_str()); }
};

// Overrides just two of the client events, so other reports leave no entry here even though the
// ring prints a line for them.
class RecordingClient : public RingClientCallback {
public:
    using RingClientCallback::RingClientCallback;
    std::vector<std::string> events;
    void seeking(const char* ring) override { events.push_back(std::string("seeking ") + ring); }
    void memberJoined(const char* ring, const char* user) override
    {
        events.push_back(std::string("joined ") + user + " " + ring);
    }
};

// A ring with members, for the kill message.
class MemberRing : public TestRing {
public:
    std::vector<RingMember> members = std::vector<RingMember>(2);
    uint32_t memberCount() const override { return uint32_t(members.size()); }
    // An index at or past the end gives null, which lets a test aim the kill message at a member
    // that does not exist.
    RingMember* memberAt(uint32_t index) override { return index < members.size() ? &members[index] : nullptr; }
};

// The global UI while it lives; keeps the lines printed.
class Lines : public AppUI {
public:
    // The previous UI is read in the initializer, before the body installs this one; the
    // destructor puts it back, so instances must end in reverse order of creation.
    Lines() : previous_(theAppUI()) { setTheAppUI(this); }
    ~Lines() override { setTheAppUI(previous_); }
    void vprintLine(const char* format, va_list args) override
    {
        // vsnprintf bounds the text, so a line longer than 511 characters is cut rather than
        // overrunning the buffer.
        char text[512];
        std::vsnprintf(text, sizeof text, format, args);
        lines.push_back(text);
    }
    std::vector<std::string> lines;

private:
    AppUI* previous_;
};

// Answers false to each message; it exists to be registered and counted, not to handle anything.
class NullMessages : public RingMessageCallback {
public:
    using RingMessageCallback::RingMessageCallback;
    bool onRingMessage(uint32_t, RingMember*, i4_file*) override { return false; }
};

}  // namespace

// The ids run from 141 to 164 with gaps at 148 and 162. The gaps, the neighbours 140 and 165, and
// both ends of the 32-bit range must give the unknown text, never null or a neighbour's name.
TEST(RingMessages, EveryIdHasItsNameAndOthersAreUnknown)
{
    struct Case {
        uint32_t id;
        const char* name;
    } cases[] = {
        {141, "RING_GETMEMBERS_MSG"}, {142, "RING_GETMEMBERS_RET_MSG"}, {143, "RING_HARD_DISCONNECT"},
        {144, "RING_CREDENTIALS_MSG"}, {145, "RING_CREDENTIALS_FAIL_MSG"}, {146, "RING_IM_LEAVING"},
        {147, "RING_AUTHORIZATION_DATA"}, {149, "RING_SETDISPLAYNAME_MSG"},
        {150, "GROUP_DIRECTORY_LISTING_RESPONSE"}, {151, "GROUP_DIRECTORY_LISTING_REQUEST"},
        {152, "GROUP_SEARCH_REQUEST"}, {153, "CHAT_MSG"}, {154, "RING_AUTH_MSG"}, {155, "SRP_GETCREDS_MSG"},
        {156, "RING_FORWARD_MESSAGE_MSG"}, {157, "RING_DROPPED_MSG"}, {158, "RING_PROTOCOL_FAIL_MSG"},
        {159, "CHAT_GET_GROUP_MSG"}, {160, "CHAT_GROUP_RET_MSG"}, {161, "RING_ADD_RELAY_MSG"},
        {163, "RING_SEEK_ADMIN"}, {164, "RING_SEEK_ADMIN_REPLY"},
        {148, "<Unknown message>"}, {162, "<Unknown message>"}, {140, "<Unknown message>"},
        {165, "<Unknown message>"}, {0, "<Unknown message>"}, {0xFFFFFFFF, "<Unknown message>"},
    };
    for (const Case& c : cases) EXPECT_STREQ(ringMessageName(c.id), c.name) << c.id;
}

TEST(RingMember, OwnIdIsListedExactlyWhileARelayIsSet)
{
    Hash128 own("00112233445566778899aabbccddeeff");
    // Set before any relay, because this is the id the member is expected to list once it has one.
    theConnectionOptions().you().setUserId(own);
    CountedConnection first, second;
    first.peer.setName("relay peer");
    first.peer.setAddress(0x0100007F);
    {
        // The inner scope destroys the member and its copy before the connections they refer to,
        // so the final counts show what the destructors released.
        RingMember member;
        Hash128 other("ffeeddccbbaa99887766554433221100");
        member.setFlag(3);
        EXPECT_FALSE(member.hasId(own));
        // Setting a relay does three things at once: it takes a reference, copies the peer's name
        // and address into the member's user, and lists the own id.
        member.setRelay(&first);
        EXPECT_EQ(first.holds, 1);
        EXPECT_EQ(member.user().getName(), "relay peer");
        EXPECT_EQ(member.user().address(), 0x0100007Fu);
        EXPECT_TRUE(member.hasId(own));
        // Replacing a relay must drop the old reference as well as take the new one: first goes
        // from 1 to 0 and second from 0 to 1.
        member.setRelay(&second);
        EXPECT_EQ(first.holds, 0);
        EXPECT_EQ(second.holds, 1);
        member.setRelay(&second);  // the same again: still one reference
        EXPECT_EQ(second.holds, 1);
        // Three setRelay calls have been made by now, yet the own id is listed once, not once per
        // call.
        ASSERT_EQ(member.ids().size(), 1u);

        // A copy takes its own reference, so second is held twice. Without that, clearing the
        // member's relay below would leave the copy pointing at a connection it does not hold.
        RingMember copy(member);
        EXPECT_EQ(second.holds, 2);
        EXPECT_EQ(copy.getFlag(), 3);
        EXPECT_TRUE(copy.hasId(own));

        // Clearing the relay gives up this member's reference and the listed id; the remaining
        // hold belongs to the copy until the scope ends.
        member.setRelay(nullptr);
        EXPECT_EQ(second.holds, 1);
        EXPECT_FALSE(member.hasId(own));
        EXPECT_TRUE(member.ids().empty());
    }
    // Every member released what it held.
    EXPECT_EQ(first.holds, 0);
    EXPECT_EQ(second.holds, 0);
}

TEST(RingInterface, EventsPrintTheirTextsAndReachTheClients)
{
    TestRing ring;
    RecordingClient client(&ring);
    EXPECT_EQ(ring.clientCount(), 1u);

    ring.reportSeeking("friends");
    ring.reportJoining("friends", "ann", "1234");
    ring.reportSeekError("friends", "timed out");
    ring.reportConnected("friends", "ann", "1234", false);
    ring.reportConnected("friends", "ann", "1234", true);
    ring.reportEntryDenied("friends");
    ring.reportDisconnected("friends");
    ring.reportDenied("friends");
    ring.reportMemberJoined("friends", "bob", "99");
    ring.reportMemberLeft("friends", "bob", "99");
    ring.reportMemberRenamed("bob", "99", "robert");
    ring.reportPermissionsChanged("bob", "99");
    ring.reportPermissionsSet();
    // The name has to pass through as plain text; if it were used as a format, %s and %n would
    // read or write through arguments that were never passed.
    ring.reportSeeking("%s%n");  // names are never formats

    const std::vector<std::string> expected = {
        "Seeking ring 'friends'",
        "Joining ring 'friends' as ann (1234)",
        "Error seeking ring 'friends' : timed out",
        "Connected to ring 'friends' as ann (1234).",
        "Connected to ring 'friends' as ann (1234) [WARNING: Using out-of-date authentication information.]",
        "Connected to ring 'friends' but denied authenticated entry by other ringmembers",
        "Disconnected from ring 'friends'.",
        "Denied connection for ring 'friends'.",
        "User bob (99) has joined ring 'friends'.",
        "User bob (99) has left ring 'friends'.",
        "User bob (99) renamed to 'robert'.",
        "User bob (99) permissions changed.",
        "Permissions have been set.",
        "Seeking ring '%s%n'",
    };
    // Fourteen reports give fourteen lines in call order, while the client sees three events: the
    // two seeks and the one member that joined.
    EXPECT_EQ(ring.lines, expected);
    EXPECT_EQ(client.events,
              (std::vector<std::string>{"seeking friends", "joined bob friends", "seeking %s%n"}));
}

TEST(RingInterface, CallbacksFollowTheirInterfaceAndAreDetachedWhenItGoes)
{
    // Allocated on the heap so that it can be deleted while the callbacks registered with it are
    // still alive.
    auto* a = new TestRing;
    TestRing b;
    RecordingClient client(a);
    NullMessages messages(a);
    EXPECT_EQ(a->clientCount(), 1u);
    EXPECT_EQ(a->messageCallbackCount(), 1u);

    // Moving a callback must take it off the old ring as well as add it to the new one, or the old
    // ring would go on calling it.
    client.setRing(&b);
    messages.setRing(&b);
    EXPECT_EQ(a->clientCount(), 0u);
    EXPECT_EQ(b.clientCount(), 1u);
    EXPECT_EQ(b.messageCallbackCount(), 1u);

    client.setRing(a);
    messages.setRing(a);
    // Both callbacks are attached again at this point, so the deletion has to clear their ring
    // pointers; otherwise they would keep the address of a destroyed ring.
    delete a;
    EXPECT_EQ(client.ring(), nullptr);
    EXPECT_EQ(messages.ring(), nullptr);

    {
        // The opposite order: the callback dies first and must remove itself, leaving b with no
        // dangling entry.
        RecordingClient shortLived(&b);
        EXPECT_EQ(b.clientCount(), 1u);
    }
    EXPECT_EQ(b.clientCount(), 0u);
}

TEST(RingUI, ShowsAFailedSeekAndADisconnectionOnly)
{
    // Declared first, so it is the current UI for as long as the ring and the view exist.
    Lines ui;
    TestRing ring;
    RingUI view;
    // This view is built without a ring, so it is registered by hand and unregistered the same way
    // at the end.
    ring.registerClient(&view);
    ring.reportSeeking("friends");
    ring.reportSeekError("friends", "timed out");
    ring.reportMemberJoined("friends", "bob", "99");
    ring.reportDisconnected("friends");
    ring.reportSeekError("%s%n", "%n");  // names are never formats
    EXPECT_EQ(ui.lines, (std::vector<std::string>{"Error seeking ring 'friends' : timed out",
                                                   "Disconnected from ring 'friends'.",
                                                   "Error seeking ring '%s%n' : %n"}));
    ring.unregisterClient(&view);
}

TEST(KillRingMQM, FlagsTheMemberAtItsIndexOnly)
{
    MemberRing ring;
    // Index 1 is the last of the two members; execute() is called directly, so the flag can be
    // checked at once.
    KillRingMQM(ring, 1).execute();
    EXPECT_EQ(ring.members[0].getFlag(), 0);
    EXPECT_EQ(ring.members[1].getFlag(), 1);
    KillRingMQM(ring, 2).execute();  // no member there: nothing happens
    EXPECT_EQ(ring.members[0].getFlag(), 0);
}
