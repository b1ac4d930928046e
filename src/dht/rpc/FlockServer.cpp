/*
 * Turns each request datagram into a parsed record, an effect on the node's shared parts, and at
 * most one budgeted reply. onMessage takes the sender's address from the socket and picks a
 * handler by opcode; the handler reads the fields in wire order, builds a Body and passes it to
 * answer(), which asks the budget before the endpoint. onSearch goes round answer() because its
 * reply is several datagrams paid for as one. The contacts, refresher, directory, buddy list and
 * endpoint come from the context and may be null, so a handler then leaves that step out or
 * answers with an empty result.
 */
#include "dht/rpc/FlockServer.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "core/lists/LL.h"
#include "core/records/Service.h"
#include "core/records/TagIdTable.h"
#include "dht/directory/ServiceDirectory.h"
#include "dht/directory/ServiceSearch.h"
#include "dht/node/FlockContext.h"
#include "dht/node/FlockEndpoint.h"
#include "dht/node/FlockOpcodes.h"
#include "dht/reach/BuddyList.h"
#include "dht/routing/ContactList.h"
#include "dht/routing/ContactRefresher.h"
#include "dht/routing/Node.h"
#include "i4min/file/i4_ram_file.h"
#include "i4min/net/i4_address.h"
#include "i4min/string/i4_str.h"
#include "net/ConnectionOptions.h"
#include "net/IPv4.h"
#include "net/frame/FrameFormat.h"
#include "net/peer/HelloFormat.h"

namespace {

// Has to agree with the switch in onMessage: an opcode listed only here falls to its default case
// and is ignored, one handled only there is not registered.
constexpr uint8_t kRequestOpcodes[] = {
    flock_op::kBootRequest, flock_op::kHello,     flock_op::kFindNodes,
    flock_op::kSearch,      flock_op::kPublish,   flock_op::kNodeCheck,
    flock_op::kNodeCheckAnswer, flock_op::kNodeFailed, flock_op::kBuddyCount,
};

// A datagram body (opcode first) being written.
class Body {
public:
    // Writing the opcode on construction makes size() count it, so a body with nothing else in it
    // is one byte long.
    explicit Body(uint8_t opcode, int64_t capacity = 64) : file_(capacity, 1024) { file_.write_8(opcode); }
    i4_file& file() { return file_; }
    const uint8_t* bytes() { return file_.memoryAt(0); }
    int64_t size() { return file_.size(); }

private:
    i4SelfCleaningRamFile file_;
};

// Whether the 49 checked bytes of a 31 or 32 (from the protocol byte) carry
// the right trailer. The datagram's payload stands at its opcode + 1.
bool trailerHolds(UDPMessage& message)
{
    // length leaves out the protocol and opcode bytes, hence the 2: for 49 checked bytes a payload
    // of 47 is enough, while 46 gives 48 and fails.
    if (message.length + 2 < flock_op::kNodeCheckBytes) return false;
    uint8_t copy[flock_op::kNodeCheckBytes];
    const int64_t back = message.stream->tell();
    // The check covers the bytes from the start of the datagram, so the stream is rewound, and
    // afterwards put back where the caller had read to. helloCheck works on the copy, not on the
    // datagram itself.
    message.stream->seek(0);
    const int64_t got = message.stream->read(copy, sizeof copy);
    message.stream->seek(back);
    if (got != int64_t(sizeof copy)) return false;
    return helloCheck(copy, sizeof copy, flock_op::kNodeCheckSeed);
}

uint32_t ownVersion()
{
    return static_cast<uint32_t>(
        theConnectionOptions().you().getTagInt(specialTagName(TAGID_VERSION)));
}

}  // namespace

FlockServer::FlockServer(FlockContext& context) : FlockServer(context, AnswerBudget::Limits()) {}

FlockServer::FlockServer(FlockContext& context, const AnswerBudget::Limits& limits)
    : context_(context), budget_(context.clock, limits)
{
}

FlockServer::~FlockServer() = default;

void FlockServer::registerHandlers(FlockDatagramSink& dispatch)
{
    for (uint8_t opcode : kRequestOpcodes) dispatch.setHandler(opcode, this);
}

Node FlockServer::ownNode(const FlockContext& context)
{
    return Node(context.ownId, context.ownIp, context.ownPort, 0);
}

Node* FlockServer::acceptNode(FlockContext& context, i4_file& stream)
{
    return acceptNodeRecord(context, stream);
}

void FlockServer::answer(uint32_t ip, uint16_t port, const void* body, int64_t length)
{
    // Tested before the budget, so that an answer which cannot be sent costs nothing.
    if (context_.endpoint == nullptr) return;
    // The extra byte is the protocol byte that precedes the body: the one-byte hello answer is
    // charged as 2.
    if (!budget_.allow(ip, port, length + 1)) return;
    context_.endpoint->sendDatagram(ip, port, body, length);
}

void FlockServer::onMessage(UDPMessage& message)
{
    // Answers go to the address the socket reports, not to one written in the datagram. Without a
    // sender the port is 0.
    const uint32_t ip = socketPeerAddress(message.sender);
    const uint16_t port = message.sender ? message.sender->port() : 0;
    switch (message.opcode) {
    case flock_op::kBootRequest: onBootRequest(message, ip, port); break;
    case flock_op::kHello: onHello(message, ip, port); break;
    case flock_op::kFindNodes: onFindNodes(message, ip, port); break;
    case flock_op::kSearch: onSearch(message, ip, port); break;
    case flock_op::kPublish: onPublish(message, ip, port); break;
    case flock_op::kNodeCheck: onNodeCheck(message, ip, port); break;
    case flock_op::kNodeCheckAnswer: onNodeCheckAnswer(message, ip, port); break;
    case flock_op::kNodeFailed: onNodeFailed(message); break;
    case flock_op::kBuddyCount: onBuddyCount(ip, port); break;
    default: break;
    }
}

void FlockServer::onBootRequest(UDPMessage& message, uint32_t ip, uint16_t port)
{
    Node asker;
    asker.fromNetwork(*message.stream);
    // The sender's address as seen; the port stays the record's.
    asker.ip = ip;
    if (context_.refresher != nullptr) context_.refresher->addContact(asker);

    std::vector<const Node*> picked;
    if (context_.contacts != nullptr) {
        // A contact drawn twice is skipped and not drawn again, so fewer than kBootDraws may be
        // picked: draws A, B, A give two. A null draw ends the loop.
        for (uint32_t draw = 0; draw < flock_op::kBootDraws; ++draw) {
            const Node* contact = context_.contacts->randomContact();
            if (contact == nullptr) break;
            bool seen = false;
            for (const Node* other : picked) seen = seen || other->id == contact->id;
            if (!seen) picked.push_back(contact);
        }
    }
    const Node own = ownNode(context_);
    // 3 is the opcode and the 16-bit count. The own record is counted too and goes last, so with
    // no contacts the answer still holds one node.
    Body body(flock_op::kBootAnswer, 3 + flock_op::kNodeRecordSize * (picked.size() + 1));
    body.file().write_16(static_cast<uint16_t>(picked.size() + 1));
    for (const Node* contact : picked) contact->toNetwork(body.file());
    own.toNetwork(body.file());
    answer(ip, port, body.bytes(), body.size());
}

void FlockServer::onHello(UDPMessage& message, uint32_t ip, uint16_t port)
{
    // Called for its effect: acceptNode has already offered the node to the refresher, and the
    // returned record belongs to the caller. The hello is answered even when the node was dropped
    // and null came back.
    delete acceptNode(context_, *message.stream);
    const uint8_t body = flock_op::kHelloAnswer;
    answer(ip, port, &body, 1);
}

void FlockServer::onFindNodes(UDPMessage& message, uint32_t ip, uint16_t port)
{
    uint32_t wanted = message.stream->read_8();
    Hash128 target;
    if (target.read(message.stream) != int64_t(Hash128::kSize)) return;
    // At most a bucket's worth, so that the answer fits every receive buffer.
    if (wanted > flock_op::kMaxFoundNodes) wanted = flock_op::kMaxFoundNodes;
    std::vector<Node*> found;
    // With a wanted count of 0, or no contact list, the answer still goes out, with a count of 0.
    if (context_.contacts != nullptr && wanted > 0)
        context_.contacts->findClosest(target, static_cast<int>(wanted), found);
    if (found.size() > wanted) found.resize(wanted);
    // 18 is the opcode, the 16-byte target and the count byte. The target is sent back so that the
    // asker can tell which search the nodes belong to.
    Body body(flock_op::kFoundNodes, 18 + flock_op::kNodeRecordSize * found.size());
    target.write(&body.file());
    body.file().write_8(static_cast<uint8_t>(found.size()));
    for (const Node* node : found) node->toNetwork(body.file());
    answer(ip, port, body.bytes(), body.size());
}

void FlockServer::onSearch(UDPMessage& message, uint32_t ip, uint16_t port)
{
    ServiceSearch search;
    if (!search.fromNetwork(message.stream)) return;
    uint32_t next = 0;
    uint32_t total = 0;
    LL hits;
    // Without a directory there are no hits and both counters stay 0; the asker then gets just the
    // end datagram.
    if (context_.directory != nullptr) total = context_.directory->search(search, next, hits);

    // The whole answer goes, or none of it.
    std::vector<std::unique_ptr<Body>> answers;
    // Sum of all datagrams with their protocol bytes, paid in one request to the budget. Three
    // results of 100 bytes and the end of 21 cost 3 * 101 + 22 = 325. Paying one by one could run
    // out midway and leave the asker without the end.
    int64_t bytes = 0;
    LLIterator it(hits);
    while (it.hasNext()) {
        auto body = std::make_unique<Body>(flock_op::kSearchResult, 256);
        static_cast<Service*>(it.next())->toWire(&body->file());
        bytes += body->size() + 1;
        answers.push_back(std::move(body));
    }
    Body end(flock_op::kSearchEnd, 21);
    search.target.write(&end.file());
    end.file().write_16(static_cast<uint16_t>(next));
    end.file().write_16(static_cast<uint16_t>(total));
    bytes += end.size() + 1;
    if (context_.endpoint != nullptr && budget_.allow(ip, port, bytes)) {
        for (auto& body : answers) context_.endpoint->sendDatagram(ip, port, body->bytes(), body->size());
        context_.endpoint->sendDatagram(ip, port, end.bytes(), end.size());
    }
}

void FlockServer::onPublish(UDPMessage& message, uint32_t ip, uint16_t port)
{
    // A firewalled node takes no publications and sends no answer to them.
    if (context_.firewall == FirewallState::firewalled) return;
    auto* service = new Service();
    if (!service->fromWire(message.stream)) {
        delete service;
        i4_str text;
        flockPrintError(context_, "Bad Service from: %s %d\n", ipToText(ip, text), port);
        return;
    }
    // Copied before add, because the service is handed to the directory there and is not touched
    // here afterwards. Without a directory it is deleted here.
    const Hash128 key = service->serviceId;
    uint32_t count = 0;
    if (context_.directory != nullptr) {
        count = context_.directory->add(service, flockEpochSeconds(context_));
    } else {
        delete service;
    }
    Body body(flock_op::kPublishAnswer, 18);
    key.write(&body.file());
    // The count has one byte on the wire: 300 is sent as 255, where a plain cast would have made
    // it 44.
    body.file().write_8(static_cast<uint8_t>(count > 255 ? 255 : count));
    answer(ip, port, body.bytes(), body.size());
}

void FlockServer::onNodeCheck(UDPMessage& message, uint32_t ip, uint16_t port)
{
    // The leading 32-bit value is read only to reach the node record behind it.
    message.stream->read_32();
    Node asker;
    asker.fromNetwork(*message.stream);
    if (!trailerHolds(message)) return;
    // Both address and port are replaced by those seen on the socket, unlike in onBootRequest,
    // which keeps the record's port. The record sent back thus tells the asker how it appears from
    // here.
    asker.ip = ip;
    asker.port = port;

    // The protocol byte is written at out[0] although it is not part of the body, because the
    // check covers it. Zero-filling gives the spare last byte a fixed value.
    uint8_t out[flock_op::kNodeCheckBody + 1] = {};
    i4_ram_file_class file(out, sizeof out, 0);
    file.write_8(frame::kPeerProtocol);
    file.write_8(flock_op::kNodeCheckAnswer);
    file.write_32(ownVersion());
    asker.toNetwork(file);
    for (int i = 0; i < 4; ++i) file.write_32(static_cast<uint32_t>(std::rand()));
    // Has to follow the last write: it runs over the finished bytes with the length and seed that
    // trailerHolds uses, and a field changed later would no longer match.
    helloCheck(out, flock_op::kNodeCheckBytes, flock_op::kNodeCheckSeed);
    // The body is what follows the protocol byte; its last byte is spare.
    answer(ip, port, out + 1, flock_op::kNodeCheckBody);
}

void FlockServer::onNodeCheckAnswer(UDPMessage& message, uint32_t ip, uint16_t port)
{
    const uint32_t value = message.stream->read_32();
    Node you;
    you.fromNetwork(*message.stream);
    i4_str source;
    ipToText(ip, source);
    // Checked after the fields are read, since an invalid answer is logged with its value too.
    // Nothing but a log line comes of this message, and no reply is sent.
    if (trailerHolds(message)) {
        i4_str mine;
        flockPrintLine(context_, "Valid Node (%d): %s %d You are: (%s:%d)", int(value), source.c_str(),
                       port, ipToText(you.ip, mine), int(you.port));
    } else {
        flockPrintLine(context_, "Invalid Node (%d): %s %d", int(value), source.c_str(), port);
    }
}

void FlockServer::onNodeFailed(UDPMessage& message)
{
    // The node reported is the one in the record, not the sender, so onMessage passes no address.
    // The report is not answered.
    Node failed;
    failed.fromNetwork(*message.stream);
    if (context_.refresher != nullptr) context_.refresher->onContactFailed(failed);
}

void FlockServer::onBuddyCount(uint32_t ip, uint16_t port)
{
    i4_str source;
    flockPrintLine(context_, "INODE_GETNUMBUDDIES: %s : %d\n", ipToText(ip, source), port);
    // The nodes this node is buddy of now (none without a buddy list).
    const size_t buddies = context_.buddies != nullptr ? context_.buddies->buddyCount() : 0;
    // 5 is the opcode and the 32-bit count.
    Body body(flock_op::kBuddyCountAnswer, 5);
    body.file().write_32(static_cast<uint32_t>(buddies));
    answer(ip, port, body.bytes(), body.size());
}
