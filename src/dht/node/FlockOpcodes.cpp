/*
 * Maps an opcode byte to a fixed English name for log lines. The results are string literals, so
 * they stay valid for the whole run and must not be freed.
 */
#include "dht/node/FlockOpcodes.h"

namespace flock_op {

const char* name(uint8_t opcode)
{
    switch (opcode) {
    case kBootRequest: return "boot request";
    case kBootAnswer: return "boot answer";
    case kHello: return "hello";
    case kHelloAnswer: return "hello answer";
    case kFindNodes: return "find nodes";
    case kFoundNodes: return "found nodes";
    case kSearch: return "search";
    case kSearchResult: return "search result";
    case kSearchEnd: return "search end";
    case kPublish: return "publish";
    case kPublishAnswer: return "publish answer";
    case kNodeCheck: return "node check";
    case kNodeCheckAnswer: return "node check answer";
    case kNodeFailed: return "node failed";
    case kBuddyCount: return "buddy count";
    case kBuddyCountAnswer: return "buddy count answer";
    // Both forms of the request share one name, so a log line does not tell opcode 21 from 36. The
    // same goes for 24 and 37, and for 25 and 38.
    case kAskBuddyShort:
    case kAskBuddy: return "ask buddy";
    case kBuddyAccepted: return "buddy accepted";
    case kBuddyRefused: return "buddy refused";
    case kCallRequest:
    case kCallRequestPort: return "call request";
    case kCallRelayed:
    case kCallRelayedAddress: return "call relayed";
    case kCallNotRelayed: return "call not relayed";
    case kTestRequest: return "test request";
    case kSeenAddress: return "seen address";
    case kTestedOpen: return "tested open";
    case kTestedFirewalled: return "tested firewalled";
    // A byte without a case, such as 40, still gets a printable name, so callers need no null
    // check.
    default: return "other";
    }
}

}  // namespace flock_op
