#pragma once
// One DHT node: everything its parts need of each other and of the world.
//
// Every DHT object belongs to exactly one context and reaches its siblings,
// its own identity, the firewall state, the clock, the datagram endpoint and
// the user interface only through it, so that any number of nodes can run in
// one process (the simulated networks of the tests do). The process-wide
// pointers of the client point at the client's one context.
//
// The context owns nothing; whoever builds the node (the facade, a test
// harness) creates the parts, points the context at them and destroys them.
// A null member means "not present": a node without an endpoint sends
// nothing, a node without a UI reports to no one.
#include <cstdint>
#include <string>

#include "core/ids/Hash128.h"

class Booter;
class BuddyList;
class ContactList;
class ContactRefresher;
class ExplorerList;
class FlockClock;
class FlockDatagramSink;
class FlockEndpoint;
class FlockReplyServer;
class FlockServer;
class FlockUI;
class NodeList;
class ReportingMechanism;
class RequesterList;
class ServiceDirectory;
class ServicePublisher;

// Result of the firewall test.
enum class FirewallState : int32_t {
    open = 0,
    firewalled = 1,
    unclear = 2,
};

struct FlockContext {
    // The own node as other nodes reach it.
    Hash128 ownId;
    uint32_t ownIp = 0;     // first octet in the lowest byte
    uint16_t ownPort = 0;   // UDP port of the DHT

    // The contact file ("contact.dat" in the settings directory).
    std::string contactPath;

    FirewallState firewall = FirewallState::unclear;

    FlockClock* clock = nullptr;
    FlockEndpoint* endpoint = nullptr;      // null: the UDP side is closed
    FlockDatagramSink* dispatch = nullptr;  // where received datagrams go

    // Routing.
    ContactList* contacts = nullptr;
    ContactRefresher* refresher = nullptr;
    ExplorerList* explorers = nullptr;
    Booter* booter = nullptr;
    // Nodes caught lying about search results; their datagrams are dropped
    // (ip and port are what count).
    NodeList* blackList = nullptr;

    // Datagram protocol.
    FlockServer* server = nullptr;
    // The firewalled nodes this node serves as buddy (and tests).
    BuddyList* buddies = nullptr;
    FlockReplyServer* replies = nullptr;
    // The live requesters (searches, publications, hellos); null: each
    // requester deletes itself when it ends and has no time limit.
    RequesterList* requesters = nullptr;

    // Stored and published entries.
    ServiceDirectory* directory = nullptr;
    ServicePublisher* publisher = nullptr;

    // Notifications (booting, estimates, lookups, searches); null: none.
    FlockUI* ui = nullptr;
    // Console and error lines; null: the global user interface.
    ReportingMechanism* report = nullptr;
    // Set to silence every console and error line of this node (the nodes of
    // a simulated network).
    bool quiet = false;
};

// A console line ("%s"-style format; outside text only as an argument).
void flockPrintLine(const FlockContext& context, const char* format, ...);
// An error line (printed as it stands and logged).
void flockPrintError(const FlockContext& context, const char* format, ...);
// A line printed only in verbose mode (no newline added).
void flockPrintVerbose(const FlockContext& context, const char* format, ...);
// Seconds since the epoch by the node's clock (the system clock without one).
int64_t flockEpochSeconds(const FlockContext& context);
