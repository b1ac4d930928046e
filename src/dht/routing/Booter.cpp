/*
 * Works through a list of known nodes to find first contacts, and writes the contacts found back
 * to that list's file. Each step greets the next group and the timer in doTask starts the
 * following one, while answers arrive in onMessage and may end booting early. The failure counts
 * tie the two halves together: a greeting raises a node's count, an answer clears it, and sorting
 * by it decides who is greeted first and who is kept in the file.
 */
#include "dht/routing/Booter.h"

#include <vector>

#include "core/ids/Hash128.h"
#include "dht/routing/ContactList.h"
#include "dht/routing/ContactRefresher.h"
#include "dht/node/FlockContext.h"
#include "dht/node/FlockEndpoint.h"
#include "dht/node/FlockOpcodes.h"
#include "dht/rpc/FlockServer.h"
#include "dht/node/FlockUI.h"
#include "dht/routing/Node.h"
#include "i4min/file/i4_file.h"
#include "i4min/net/i4_address.h"
#include "net/IPv4.h"

Booter::Booter(FlockContext& context) : context_(context) {}

Booter::~Booter() = default;

void Booter::registerHandlers(FlockDatagramSink& dispatch)
{
    dispatch.setHandler(flock_op::kBootAnswer, this);
}

void Booter::loadContacts()
{
    if (!bootList_.load(context_.contactPath.c_str(), context_))
        flockPrintError(context_, "Error loading contact list\n");
    // Sorted before restart, so the nodes with the fewest failures are greeted first. This also
    // runs when loading failed.
    bootList_.sortByFailures();
    restart();
}

void Booter::restart()
{
    if (context_.ui) context_.ui->bootStarted();
    index_ = 0;
    elapsedMs_ = 0;
    booting_ = true;
    // The first group is greeted at once, without waiting for the step interval.
    bootStep();
}

void Booter::addBootNode(uint32_t ip, uint16_t port)
{
    // The node's ID is not known yet, so the address alone tells whether it is listed.
    if (!bootList_.findByAddress(ip, port)) bootList_.prepend(new Node(Hash128(), ip, port, 1));
    restart();
}

void Booter::finish(bool success)
{
    // Cleared before the save below, which does nothing while booting is on.
    booting_ = false;
    success_ = success;
    if (success) saveFirstContacts();
    if (context_.ui) context_.ui->bootFinished(success);
}

void Booter::bootStep()
{
    const uint32_t first = index_;
    index_ += kNodesPerStep;
    // With 7 nodes the steps start at 0, 3 and 6, and the fourth, at 9, ends in failure. An empty
    // list fails at the first step.
    if (first >= bootList_.count()) {
        finish(false);
    } else {
        elapsedMs_ = 0;
        for (uint32_t i = first; i < first + kNodesPerStep && i < bootList_.count(); ++i) {
            Node* node = bootList_.at(i);
            // Counted as failed in advance; an answer sets it back to 0, so only silent nodes sink
            // in the order.
            node->failures += 1;
            sendHello(*node);
        }
    }
    if (context_.contacts && context_.contacts->count() > kEnoughAfterStep) finish(true);
}

void Booter::sendHello(const Node& node)
{
    if (!context_.endpoint) {
        flockPrintError(context_, "ERROR: UDP port not open.\n");
        return;
    }
    uint8_t body[1 + Node::kRecordSize];
    body[0] = flock_op::kBootRequest;
    FlockServer::ownNode(context_).toBytes(body + 1);
    context_.endpoint->sendDatagram(node.ip, static_cast<uint16_t>(node.port), body, sizeof body);
}

void Booter::onMessage(UDPMessage& message)
{
    if (message.opcode != flock_op::kBootAnswer || !message.stream || !message.sender) return;
    // Matched by address and port, and an answer from an address not on the boot list is dropped.
    Node* bootNode = bootList_.findByAddress(socketPeerAddress(message.sender), message.sender->port());
    if (!bootNode) return;
    i4_file& stream = *message.stream;
    const int64_t remaining = stream.size() - stream.tell();
    if (remaining < 2) return;
    const uint32_t n = stream.read_16();
    // A count the datagram cannot hold: nothing of it is taken.
    if (remaining - 2 < static_cast<int64_t>(n) * Node::kRecordSize) return;
    bootNode->failures = 0;
    // The returned node is not needed here and is deleted. Records are taken from late answers
    // too, after booting has ended.
    for (uint32_t i = 0; i < n; ++i) delete FlockServer::acceptNode(context_, stream);
    if (booting_ && context_.contacts && context_.contacts->count() >= kEnoughAfterAnswer) finish(true);
}

bool Booter::doTask(int32_t elapsedMs)
{
    // One timer serves both uses: the time since the last step while booting, and the time towards
    // the next save afterwards.
    elapsedMs_ += elapsedMs;
    if (booting_) {
        if (elapsedMs_ > kStepIntervalMs) bootStep();
    } else if (elapsedMs_ > kSaveIntervalMs) {
        if (context_.contacts) saveContacts(*context_.contacts);
        elapsedMs_ = 0;
    }
    // A node often joins although its booting ended without success (its
    // boot node knew few contacts yet, others found it later).
    saveFirstContacts();
    return false;
}

void Booter::saveFirstContacts()
{
    if (firstSaved_ || booting_ || !context_.contacts || context_.contactPath.empty()) return;
    if (context_.contacts->count() == 0) return;
    // Once only, written or not: the hourly save tries again.
    firstSaved_ = true;
    saveContacts(*context_.contacts);
}

bool Booter::saveContacts(const ContactList& contacts)
{
    std::vector<Node*> all;
    contacts.collectAll(all);
    for (const Node* contact : all) bootList_.addOrUpdateFront(*contact);
    // Sorting comes before the cut, so that of 520 nodes the 20 with the most failures are
    // dropped.
    bootList_.sortByFailures();
    bootList_.truncate(kMaxSaved);
    if (!bootList_.save(context_.contactPath.c_str(), kMaxSaved, context_)) {
        flockPrintError(context_, "Error saving contact list\n");
        return false;
    }
    return true;
}
