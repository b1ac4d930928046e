/*
 * Runs as a state machine driven from three sides: doTask counts time, onMessage takes datagram
 * replies, and the connection callbacks follow the buddy's TCP connection. While testing, answers
 * collect in testers_ until two agree and decide sets verdict_. A firewalled verdict leads into
 * requestBuddy, which is entered again for each new candidate until onConnectionAdded takes a
 * connection. Source hashes wait in waiting_ and leave through publishWaiting. After a change of
 * state_ or verdict_, sync must run, because other code reads the copy in context_. No lock is
 * taken, so calls must not overlap.
 */
#include "dht/reach/FirewallTask.h"

#include "core/records/MetaTag.h"
#include "core/records/Service.h"
#include "dht/routing/ContactList.h"
#include "dht/node/FlockContext.h"
#include "dht/node/FlockEndpoint.h"
#include "dht/node/FlockOpcodes.h"
#include "dht/reach/PortMapper.h"
#include "dht/rpc/FlockServer.h"
#include "i4min/file/i4_file.h"
#include "i4min/net/i4_address.h"
#include "net/IPv4.h"
#include "net/peer/ConnectionInterface.h"

namespace {

// The key of the buddy entry's value: 16 zero bytes with bit 1 set.
Hash128 buddyEntryValue()
{
    Hash128 value;
    // Bits count from the top of the first byte: 0x40 is 0100 0000, so bit 0 is clear and bit 1 is
    // set.
    value.data()[0] = 0x40;
    return value;
}

}  // namespace

// Shows the state as unclear from the start: state_ begins as kWait, which hides the initial kOpen
// in verdict_. Both references are kept, so the context and the host must outlive the task.
FirewallTask::FirewallTask(FlockContext& context, FirewallHost& host) : context_(context), host_(host)
{
    sync();
}

FirewallTask::~FirewallTask()
{
    dropBuddyConnection();
    // The router's series of mappings ends with the test.
    if (PortMapper* mapper = thePortMapper()) mapper->release();
}

void FirewallTask::registerHandlers(FlockDatagramSink& dispatch)
{
    for (uint8_t opcode : {flock_op::kBuddyAccepted, flock_op::kBuddyRefused, flock_op::kSeenAddress,
                           flock_op::kTestedOpen, flock_op::kTestedFirewalled})
        dispatch.setHandler(opcode, this);
}

// ------------------------------------------------------------------ state

uint32_t FirewallTask::getState() const
{
    // In the other states verdict_ may still hold an earlier verdict or its starting value, so it
    // is not given out.
    if (state_ == kLookingForBuddy || state_ == kConnectingBuddy || state_ == kDone) return verdict_;
    return kNoAnswer;
}

void FirewallTask::sync()
{
    // The cast needs FirewallState to use the same numbers as Answer.
    context_.firewall = static_cast<FirewallState>(getState());
}

void FirewallTask::resetTesters()
{
    for (Tester& tester : testers_) tester.reset();
}

// A round under way goes on, so repeated calls cannot keep discarding its answers. The buddy
// connection is kept as well: if the new round ends firewalled again, requestBuddy finds it and
// goes straight to done.
void FirewallTask::retest()
{
    if (state_ == kTesting) return;
    state_ = kTesting;
    counter_ = 0;
    resetTesters();
    sync();
}

void FirewallTask::restart()
{
    // Leaving kTesting gets past the early return in retest, so a running round is discarded too.
    state_ = kWait;
    retest();
}

bool FirewallTask::doTask(int32_t elapsedMs)
{
    // Time spent in the current state; code that changes state_ has to set the counter as well, or
    // the old time counts against the new limit.
    counter_ += elapsedMs;
    switch (state_) {
    case kWait:
        if (counter_ > kWaitMs) {
            state_ = kTesting;
            counter_ = 0;
        }
        break;
    case kTesting:
        for (Tester& tester : testers_) stepTester(tester, elapsedMs);
        break;
    case kLookingForBuddy:
        if (counter_ > kBuddyRetryMs) {
            requestBuddy(nullptr);
            counter_ = 0;
        }
        break;
    case kConnectingBuddy:
        if (counter_ > kBuddyConnectMs) {
            requestBuddy(nullptr);
            counter_ = 0;
        }
        break;
    case kPortMapping:
        if (counter_ > kPortMappingMs) {
            state_ = kWait;
            counter_ = 0;
        }
        break;
    default:
        // Done: the counter stays put until a retest.
        counter_ = 0;
        break;
    }
    sync();
    return false;
}

// Advances one tester: an answered one rests, a waiting one ages, an idle one draws a single
// random contact. An unsuitable contact ends the call and the next cycle draws again, so a small
// routing table cannot trap it in a loop.
void FirewallTask::stepTester(Tester& tester, int32_t elapsedMs)
{
    if (tester.state == Tester::kAnswered) return;
    if (tester.state == Tester::kWaiting) {
        tester.timer += elapsedMs;
        if (tester.timer > kTesterGiveUpMs) {
            tester.state = Tester::kIdle;
            tester.timer = 0;
        }
        return;
    }
    if (!context_.contacts) return;
    const Node* contact = context_.contacts->randomContact();
    if (!contact) return;
    if (contact->ip == context_.ownIp && contact->port == context_.ownPort) return;
    if (contact->id == context_.ownId) return;
    // One node is one tester: its answer must not count twice.
    for (const Tester& other : testers_)
        if (&other != &tester && other.state != Tester::kIdle && other.node.hasAddress(contact->ip, contact->port))
            return;
    // A contact this node is connected to already would not answer: another
    // is asked, unless every contact seems to be one.
    if (connectedSkips_ < kMaxConnectedSkips && host_.madeConnectionTo(contact->id)) {
        ++connectedSkips_;
        return;
    }
    connectedSkips_ = 0;
    tester.node.assign(*contact);
    tester.state = Tester::kWaiting;
    // Starting at 40000 of 50000 gives up a silent contact after about 10 s. Its seen-address
    // reply sets the timer to 0, which leaves a live contact the full 50 s to finish its test.
    tester.timer = kTesterFirstTimerMs;
    tester.seen = 0;
    tester.answer = kNoAnswer;
    if (!context_.endpoint) return;
    const uint16_t door = host_.doorPort();
    // The port goes low byte first: 4662 is 0x1236 and is sent as 36 12.
    const uint8_t body[3] = {flock_op::kTestRequest, uint8_t(door & 0xFF), uint8_t(door >> 8)};
    context_.endpoint->sendDatagram(contact->ip, uint16_t(contact->port), body, sizeof body);
}

// -------------------------------------------------------------- datagrams

void FirewallTask::onMessage(UDPMessage& message)
{
    const uint32_t ip = socketPeerAddress(message.sender);
    const uint16_t port = message.sender ? uint16_t(message.sender->port()) : 0;
    switch (message.opcode) {
    case flock_op::kSeenAddress: {
        const uint32_t seen = message.stream->read_32();
        onSeenAddress(ip, port, seen);
        break;
    }
    case flock_op::kTestedOpen: onTesterAnswer(ip, port, kOpen); break;
    case flock_op::kTestedFirewalled: onTesterAnswer(ip, port, kFirewalled); break;
    case flock_op::kBuddyAccepted: {
        const uint16_t tcpPort = message.stream->read_16();
        onBuddyAccepted(ip, port, tcpPort);
        break;
    }
    case flock_op::kBuddyRefused:
        // Only the candidate asked can refuse.
        if (state_ == kLookingForBuddy && candidate_.hasAddress(ip, port)) requestBuddy(nullptr);
        break;
    default: break;
    }
    sync();
}

// A tester that has answered is still matched, so an address arriving after its answer counts for
// decide as long as the round runs.
void FirewallTask::onSeenAddress(uint32_t senderIp, uint16_t senderPort, uint32_t seen)
{
    if (state_ != kTesting) return;
    for (Tester& tester : testers_) {
        if (tester.state == Tester::kIdle || !tester.node.hasAddress(senderIp, senderPort)) continue;
        tester.timer = 0;
        tester.seen = seen;
    }
}

// Stores the answer in the sender's slot and compares it with the other two; an idle slot holds
// kNoAnswer and cannot agree. If slot 0 said firewalled and slot 1 open, firewalled from slot 2
// meets slot (2 + 1) % 3 = 0 and decides. A tester answering twice overwrites its own answer, so
// it cannot form a pair with itself.
void FirewallTask::onTesterAnswer(uint32_t senderIp, uint16_t senderPort, uint32_t answer)
{
    if (state_ != kTesting) return;
    bool matched = false;
    for (int i = 0; i < 3; ++i) {
        Tester& tester = testers_[i];
        if (tester.state == Tester::kIdle || !tester.node.hasAddress(senderIp, senderPort)) continue;
        matched = true;
        tester.state = Tester::kAnswered;
        tester.timer = 0;
        tester.answer = answer;
        if (testers_[(i + 1) % 3].answer == answer || testers_[(i + 2) % 3].answer == answer) {
            const Node node = tester.node;
            decide(answer, &node);
            return;
        }
    }
    if (!matched) return;
    for (const Tester& tester : testers_)
        if (tester.answer == kNoAnswer) return;
    // Three answers and no two alike cannot happen with two values; start
    // the round over all the same.
    resetTesters();
}

// --------------------------------------------------------------- decision

void FirewallTask::decide(uint32_t answer, const Node* node)
{
    // Answers arriving during port mapping are dropped; the test that follows judges the ports
    // afresh.
    if (state_ == kPortMapping) return;
    if (answer == kOpen) {
        // One tester's word is not enough for the own address. With seen values 0, A and A, pairs
        // (0,1) and (0,2) fail on the zero and (1,2) sets A. Without an agreeing pair the address
        // stays as it was.
        static constexpr int kPairs[3][2] = {{0, 1}, {0, 2}, {1, 2}};
        for (const auto& pair : kPairs) {
            const uint32_t seen = testers_[pair[0]].seen;
            if (seen != 0 && seen == testers_[pair[1]].seen) {
                host_.setOwnAddress(seen);
                break;
            }
        }
        counter_ = 0;
        verdict_ = kOpen;
        state_ = kDone;
        sync();
        // With no own address known there is no node to announce, and the waiting hashes stay
        // queued.
        if (context_.ownIp != 0) {
            if (context_.contacts) context_.contacts->add(FlockServer::ownNode(context_));
            host_.updateLocator();
            publishWaiting();
        }
        host_.verdictReached(kOpen);
        return;
    }
    // Firewalled. Port mapping is tried once when a mapper allows it (the
    // test starts over when it is done); otherwise the buddy search starts
    // at once. A firewalled verdict met again (after a retest) ends the test
    // the same way, so the state never stays unclear.
    if (mayMapPorts()) {
        portMappingTried_ = true;
        state_ = kPortMapping;
        counter_ = 0;
        tryUPnP();
        sync();
        return;
    }
    host_.setOwnAddress(1);
    verdict_ = kFirewalled;
    state_ = kLookingForBuddy;
    counter_ = 0;
    // The tester that completed the verdict is the first candidate. state_ has to be set before
    // this call, which moves it to kDone when a buddy connection still stands.
    requestBuddy(node);
    sync();
    host_.verdictReached(kFirewalled);
}

// ----------------------------------------------------------------- buddy

void FirewallTask::requestBuddy(const Node* node)
{
    if (buddyConnection_) {
        state_ = kDone;
        counter_ = 0;
        return;
    }
    Node chosen{Hash128(), 0, 0, 1};
    if (node) {
        chosen.assign(*node);
    } else if (forcedIp_ != 0) {
        chosen = Node(Hash128(), forcedIp_, forcedPort_, 1);
        // The forced address is used once; after a refusal or silence the search goes back to
        // random contacts.
        forcedIp_ = 0;
        forcedPort_ = 0;
    } else if (const Node* contact = context_.contacts ? context_.contacts->randomContact() : nullptr) {
        chosen.assign(*contact);
    } else {
        // With no contact to ask, doTask tries again after kBuddyRetryMs.
        state_ = kLookingForBuddy;
        counter_ = 0;
        return;
    }
    // Replies are matched against candidate_, so from here on a late one from an earlier candidate
    // is ignored.
    candidate_.assign(chosen);
    state_ = kLookingForBuddy;
    counter_ = 0;
    if (!context_.endpoint) return;
    uint8_t body[1 + 2 + Node::kRecordSize];
    body[0] = flock_op::kAskBuddy;
    body[1] = uint8_t(kBuddyRequestVersion & 0xFF);
    body[2] = uint8_t(kBuddyRequestVersion >> 8);
    FlockServer::ownNode(context_).toBytes(body + 3);
    context_.endpoint->sendDatagram(candidate_.ip, uint16_t(candidate_.port), body, sizeof body);
}

// Turns the acceptance into a TCP connection. A pending connect waits for onConnectionAdded; a
// failed one, or a status left untouched, moves on to the next candidate.
void FirewallTask::onBuddyAccepted(uint32_t senderIp, uint16_t senderPort, uint16_t tcpPort)
{
    // Only the candidate asked can accept, and only while one is looked for.
    if (state_ != kLookingForBuddy || !candidate_.hasAddress(senderIp, senderPort)) return;
    buddyUser_.setAddress(senderIp);
    buddyUser_.setPort(tcpPort);
    int status = kConnectRefused;
    ConnectionInterface* connection = host_.connectTo(buddyUser_, status);
    if (status == kConnectExists && connection) {
        // Connected already: the buddy is set up as if it connected now.
        dropBuddyConnection();
        onConnectionAdded(connection);
        // onConnectionAdded turns down a peer whose address or port differs from the accepted one,
        // which leaves no buddy set.
        if (!buddyConnection_) requestBuddy(nullptr);
        return;
    }
    if (status == kConnectPending) {
        state_ = kConnectingBuddy;
        counter_ = 0;
    } else {
        requestBuddy(nullptr);
    }
}

// Undoes the beginUse and keepFor of onConnectionAdded, once per connection taken. The reported
// address came over this connection and goes with it. Setting state_ is left to the caller.
void FirewallTask::dropBuddyConnection()
{
    if (!buddyConnection_) return;
    buddyConnection_->letGoFor(KeptRole::OwnBuddy);
    buddyConnection_->endUse();
    buddyConnection_ = nullptr;
    reportedIp_ = 0;
    reportedPort_ = 0;
}

// Takes the connection as the buddy's if its peer has the address and TCP port stored by
// onBuddyAccepted; address 0 there means nobody has accepted yet.
void FirewallTask::onConnectionAdded(ConnectionInterface* connection)
{
    if (buddyConnection_ || !connection || buddyUser_.address() == 0) return;
    UserMeta* peer = connection->getPeer();
    if (!peer || peer->address() != buddyUser_.address() || peer->port() != buddyUser_.port()) return;
    connection->beginUse();
    connection->keepFor(KeptRole::OwnBuddy);
    buddyConnection_ = connection;
    state_ = kDone;
    counter_ = 0;
    // The port here is the buddy's UDP port, which is known from candidate_; the peer's own port
    // is the TCP one.
    host_.setBuddyAddress(peer->address(), uint16_t(candidate_.port));
    host_.setOwnAddress(1);
    // An open verdict enters the own node among the contacts; a node behind a buddy is taken out
    // again.
    if (context_.contacts) context_.contacts->remove(context_.ownId);

    Service entry;
    entry.serviceId = context_.ownId;
    entry.descId = buddyEntryValue();
    uint32_t value = peer->address();
    entry.setOrAddTag("ip", &value, TAG_INT);
    value = candidate_.port;
    entry.setOrAddTag("port", &value, TAG_INT);
    value = peer->port();
    entry.setOrAddTag("tcpp", &value, TAG_INT);
    // The entry has the same two IDs whoever the buddy is, so the earlier one is withdrawn before
    // the new one goes out.
    host_.unpublish(entry);
    host_.publish(entry, true, 1.0, nullptr);

    sync();
    // The locator must be renewed before publishWaiting, since publishSource copies its text into
    // each entry.
    host_.updateLocator();
    publishWaiting();
}

void FirewallTask::onConnectionRemoved(ConnectionInterface* connection)
{
    if (!connection || connection != buddyConnection_) return;
    dropBuddyConnection();
    state_ = kLookingForBuddy;
    // 1200000 is far above the 10000 of kBuddyRetryMs, so the next doTask call asks a new
    // candidate.
    counter_ = kAskAtOnce;
    sync();
}

void FirewallTask::onConnectionEvent(UserMeta* peer)
{
    if (!peer || buddyUser_.address() == 0) return;
    if (peer->address() != buddyUser_.address() || peer->port() != buddyUser_.port()) return;
    // A failed connect to the buddy; a live buddy connection goes through
    // onConnectionRemoved.
    if (buddyConnection_) return;
    state_ = kLookingForBuddy;
    counter_ = kAskAtOnce;
    sync();
}

void FirewallTask::setReportedAddress(ConnectionInterface* connection, uint32_t ip, uint16_t port)
{
    if (!connection || connection != buddyConnection_) return;
    reportedIp_ = ip;
    reportedPort_ = port;
}

void FirewallTask::setForcedCandidate(uint32_t ip, uint32_t port)
{
    forcedIp_ = ip;
    forcedPort_ = port;
}

uint32_t FirewallTask::getBuddyIp() const
{
    // buddyUser_ and candidate_ keep their values after a buddy is lost, so the connection decides
    // whether they still count.
    return buddyConnection_ ? buddyUser_.address() : 0;
}

uint32_t FirewallTask::getBuddyUdpPort() const
{
    return buddyConnection_ ? candidate_.port : 0;
}

uint32_t FirewallTask::getBuddyTcpPort() const
{
    return buddyConnection_ ? buddyUser_.port() : 0;
}

// ------------------------------------------------------- source entries

void FirewallTask::publishSourceOrQueue(const Hash128& fileHash)
{
    const uint32_t s = getState();
    // A firewalled node needs a buddy, and either kind needs a known own address, before its
    // source entry is published; otherwise the hash waits.
    if (s != kNoAnswer && (s != kFirewalled || buddyConnection_) && context_.ownIp != 0) {
        publishSource(fileHash);
        return;
    }
    waiting_.push_back(fileHash);
}

void FirewallTask::publishSource(const Hash128& fileHash)
{
    Service entry;
    entry.serviceId = fileHash;
    entry.descId = context_.ownId;
    const std::string locator = host_.locator();
    entry.setOrAddTag("loc", locator.c_str(), TAG_STRING);
    host_.publish(entry, true, 0.2, host_.sourceCallback());
}

void FirewallTask::publishWaiting()
{
    std::vector<Hash128> waiting;
    // Swapping first means a hash queued during the loop lands in the emptied waiting_ and cannot
    // disturb the iteration.
    waiting.swap(waiting_);
    for (const Hash128& hash : waiting) publishSource(hash);
    host_.publicizeOwnNode();
}
