/*
 * Runs one peer connection from its hello to its deletion. The first packet goes through
 * receiveMessage() and onHello(), which fill peer_, answer a hello and register the connection;
 * later packets pass through processMessage() to the service's dispatch. Two counts, refs_ and
 * users_, decide together with detached_ when the object may be deleted, so a call that lowers
 * them can be the last one on the object. clockTick() advances two timers, one that closes an
 * unused connection and one that tells whether a transfer is running, and traffic resets them.
 */
#include "net/peer/BWConnection.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "core/app/Application.h"
#include "core/records/TagIdTable.h"
#include "core/ui/AppUI.h"
#include "i4min/error/i4_error.h"
#include "i4min/file/i4_file.h"
#include "i4min/net/i4_address.h"
#include "i4min/net/i4_socket.h"
#include "net/ConnectionOptions.h"
#include "net/IPv4.h"
#include "net/frame/FrameFormat.h"
#include "net/frame/TCPPacket.h"
#include "net/peer/BWConCantConnectMessage.h"
#include "net/peer/BWConnectionService.h"
#include "net/peer/DHTLink.h"
#include "net/peer/HelloFormat.h"
#include "net/peer/PeerDoorPlaces.h"
#include "net/peer/PeerOpcodes.h"
#include "net/pool/SocketPool.h"

namespace {
constexpr uint32_t kTrailerBytes = 4;
constexpr uint32_t kServerFieldBytes = 6;
}  // namespace

// ------------------------------------------------------------ construction

BWConnection::BWConnection(uint32_t ip, uint32_t port, uint8_t protocolByte, bool keep)
    : TCPConnection(ip, port, protocolByte), keep_(keep),
      peer_(ip, static_cast<uint16_t>(port))
{
}

// The peer's record stays unfilled until its hello is read, so the door place is taken under the
// socket's address. Without a socket no place is taken and the destructor gives none back.
BWConnection::BWConnection(i4_socket* socket, uint8_t protocolByte)
    : TCPConnection(socket, protocolByte), keep_(true)
{
    if (!socket) return;
    std::unique_ptr<i4_address> peer(socket->peerAddress());
    doorTicket_ = PeerDoorPlaces::shared().take(socketPeerAddress(peer.get()), this);
    holdsDoorPlace_ = true;
}

BWConnection::~BWConnection()
{
    unregister();
    if (holdsDoorPlace_) PeerDoorPlaces::shared().give(doorTicket_);
}

// Reached from both detach() and the destructor. The flag is cleared before the service is called,
// so the service is told once per registration.
void BWConnection::unregister()
{
    if (!registered_) return;
    registered_ = false;
    if (theConnectionService) theConnectionService->removeConnection(this);
}

// ---------------------------------------------------------------- lifetime

void BWConnection::detach()
{
    if (detached_) return;
    // The socket has to leave the pool's set while pool_ still points to that pool.
    if (socket_ && pool_) socket_->removeFromSet(pool_->socketSet());
    pool_ = nullptr;
    closed_ = true;
    detached_ = true;
    // Listeners may release their holds during unregister(). The flag stops deleteWhenUnheld()
    // from deleting the object while this method is still using it.
    inDetach_ = true;
    unregister();  // listeners let go of it here
    if (refs_ > 0 || users_ > 0) {
        // Still held: stays a closed object without socket until released,
        // and without the frame it was reading. It sends nothing more, so its
        // queued packets go now: they may keep what holds it (an upload's
        // packets keep the upload, which holds its connection), and kept, the
        // two would keep each other for ever.
        setSocket(nullptr);
        dropReadFrame();
        discardQueue();
        inDetach_ = false;
        deleteWhenUnheld();
        return;
    }
    inDetach_ = false;
    // Nobody holds the object, so it goes at once; no member may be touched after this.
    delete this;
}

void BWConnection::deleteWhenUnheld()
{
    if (detached_ && !inDetach_ && refs_ < 1 && users_ < 1) delete this;
}

// A use counts both as a user and as a reference, so endUse() has to undo both.
void BWConnection::beginUse()
{
    idleMs_ = 0;
    users_++;
    addRef();
}

void BWConnection::endUse()
{
    // users_ goes down first because release() may delete the object, and it does so only when
    // both counts are below 1.
    users_--;
    release();
}

void BWConnection::close()
{
    if (closed_) return;
    closed_ = true;
    closeWhenSent();
}

void BWConnection::addRef()
{
    refs_++;
}

// The last reference closes a connection that was not made to be kept, while a kept one stays open
// for the idle timer. The deletion check comes last since the object may be gone after it.
void BWConnection::release()
{
    refs_--;
    if (refs_ < 1 && !keep_) close();
    deleteWhenUnheld();
}

// A connection that has had no packet yet starts at 60000 ms idle, above the 5999 ms threshold, so
// a kept one can be dropped for room straight away if it has no user.
bool BWConnection::isIdleDroppable()
{
    return !closed_ && users_ < 1 && keep_ && idleMs_ > kDroppableIdleMs;
}

// Calls are counted per role, and the door hears only of the step from 0 to 1 here and from 1 to 0
// in letGoFor(). Two keeps therefore need two releases before the place loses its protection for
// that role.
void BWConnection::keepFor(KeptRole role)
{
    if (kept_[keptRoleIndex(role)]++ == 0 && holdsDoorPlace_) PeerDoorPlaces::shared().keep(doorTicket_, role, true);
}

void BWConnection::letGoFor(KeptRole role)
{
    int32_t& count = kept_[keptRoleIndex(role)];
    // A release without a matching keep is ignored, so the count cannot go negative.
    if (count < 1) return;
    if (--count == 0 && holdsDoorPlace_) PeerDoorPlaces::shared().keep(doorTicket_, role, false);
}

bool BWConnection::mayGiveWay()
{
    return !closed_ && !inTransfer();
}

void BWConnection::giveWay()
{
    // Cleared first and even on a closed connection, so that neither the destructor nor the keep
    // calls use the ticket again.
    holdsDoorPlace_ = false;
    if (closed_) return;
    closed_ = true;
    requestClose();
    queueRemoval();
}

void BWConnection::clockTick(int32_t elapsedMs)
{
    // Counting stops once the quiet time has passed, which keeps the value from overflowing on a
    // long-lived connection.
    if (sinceTransferMs_ <= kTransferQuietMs && elapsedMs > 0) sinceTransferMs_ += elapsedMs;
    // Starting from 60000, a new connection closes after more than 60000 ms without a packet; one
    // reset to 1 by a packet has about 120000 ms. Time in use is not counted. Past the limit the
    // count stands still, so the closing steps are not repeated at every tick.
    if (users_ == 0 && idleMs_ <= kIdleLimitMs) {
        idleMs_ += elapsedMs;
        if (idleMs_ > kIdleLimitMs) {
            closed_ = true;
            requestClose();
            queueRemoval();
        }
    }
    TCPConnection::clockTick(elapsedMs);
}

// ----------------------------------------------------------------- sending

TCPPacket* BWConnection::newPacket(uint32_t bodySize)
{
    if (theConnectionService) return theConnectionService->newPacket(bodySize);
    return new TCPPacket(bodySize, protocolByte());
}

TCPPacket* BWConnection::newTextPacket(uint8_t opcode, const XMLNode* node)
{
    if (theConnectionService) return theConnectionService->newTextPacket(opcode, node);
    return nullptr;
}

// Takes over the packet in every case: it is queued, or deleted if the pool has already let the
// connection go.
void BWConnection::send(TCPPacket* packet, int)
{
    if (!packet) return;
    if (detached_) {
        delete packet;
        return;
    }
    idleMs_ = 1;
    // The opcode is the first byte behind the frame header, so a frame with nothing after the
    // header is queued without being looked at. Sending requestParts also sets askedRanges_, which
    // processMessage() needs before it counts incoming file data as a transfer.
    if (packet->size() > frame::kHeaderSize && packet->data()) {
        const uint8_t opcode = packet->data()[frame::kHeaderSize];
        if (opcode == peer_op::acceptUpload || opcode == peer_op::fileData || opcode == peer_op::requestParts)
            sinceTransferMs_ = 0;
        if (opcode == peer_op::requestParts) askedRanges_ = true;
    }
    queuePacket(packet);
}

// Gives 0 once the socket is gone, as after a detach() with holders left.
uint32_t BWConnection::remoteIp()
{
    if (!socket_) return 0;
    std::unique_ptr<i4_address> peer(socket_->peerAddress());
    return socketPeerAddress(peer.get());
}

uint16_t BWConnection::remotePort()
{
    if (!socket_) return 0;
    std::unique_ptr<i4_address> peer(socket_->peerAddress());
    return peer ? static_cast<uint16_t>(peer->port()) : 0;
}

// ------------------------------------------------------------------- hello

void BWConnection::startHello()
{
    setStartHelloOnAttach(false);
    UserMeta& you = theConnectionOptions().you();
    // Opcode, id size, record, server field, trailer.
    TCPPacket* packet =
        newPacket(static_cast<uint32_t>(2 + you.byteSize() + kServerFieldBytes + kTrailerBytes));
    packet->stream().write_8(hello::kHello);
    packet->stream().write_8(hello::kIdSize);
    sendHello(packet);
}

void BWConnection::sendHello(TCPPacket* packet)
{
    UserMeta own(theConnectionOptions().you());
    uint32_t serverIp = kDefaultServerIp;
    uint16_t serverPort = kDefaultServerPort;
    // A low-ID client with a reachable buddy puts the buddy's address in the server field.
    // Otherwise the field carries the server address the DHT gives, or the defaults if it gives
    // none.
    if (isLowID(own.address()) && !isLowID(own.buddyAddress())) {
        serverIp = own.buddyAddress();
        serverPort = own.buddyPort();
    } else {
        uint32_t ip = 0;
        uint16_t port = 0;
        if (dhtGetServerAddress(ip, port)) {
            serverIp = ip;
            serverPort = port;
        }
    }

    i4_file& stream = packet->stream();
    own.toNetwork(&stream);
    stream.write_32(serverIp);
    stream.write_16(serverPort);
    stream.write_32(0);  // the trailer, computed below
    packet->finalize();

    uint8_t* body = packet->data() + frame::kHeaderSize;
    // The check runs from the opcode through the four zero bytes just written and takes our own
    // port. The receiver makes the same call in onHello() with the port from our record, so the
    // two ports have to agree.
    helloCheck(body, packet->size() - frame::kHeaderSize, own.port());
    queuePacket(packet);
}

int BWConnection::receiveMessage(uint8_t opcode, i4_file* stream)
{
    idleMs_ = 1;
    // This stands for any first opcode other than a hello or an answer; the branches below replace
    // it, with null meaning accepted.
    const char* refusal = "first packet is not a hello";
    try {
        // A hello is answered and an answer is not, which ends the exchange after one packet each
        // way. Only the hello has an id size byte ahead of the record.
        if (opcode == hello::kHello) {
            if (stream->tell() >= stream->size()) refusal = "hello cut short";
            else if (stream->read_8() != hello::kIdSize) refusal = "hello with a wrong user id size";
            else refusal = onHello(stream, true);
        } else if (opcode == hello::kAnswer) {
            refusal = onHello(stream, false);
        }
    } catch (const i4_err&) {
        // An i4_err thrown while the fields are read becomes an ordinary refusal and does not
        // leave this method.
        refusal = "hello cut short";
    }
    if (refusal == nullptr) return kFirstAccepted;
    if (uiVerbose()) {
        char reason[96];
        std::snprintf(reason, sizeof reason, "bad hello (opcode 0x%02X): %s", unsigned(opcode), refusal);
        reportRefusal(reason);
    }
    return kFirstRefused;
}

const char* BWConnection::onHello(i4_file* stream, bool answer)
{
    if (!peer_.fromNetwork(stream)) return "unreadable user record";
    uint32_t revision = 0;
    peerRevision_ = peer_.getTagU32(UserMeta::kRevisionTag, revision) ? int32_t(revision) : 0;

    // Looked up before this connection registers itself, so a match is a different connection to
    // the same user.
    if (theConnectionService && theConnectionService->findConnection(&peer_)) return "user already connected";

    if (stream->size() - stream->tell() < kServerFieldBytes) return "hello cut short";
    const uint32_t serverIp = stream->read_32();
    const uint16_t serverPort = stream->read_16();
    peer_.setBuddy(serverIp, serverPort);

    const int64_t consumed = stream->tell();
    bool trailerOk = false;
    // The check covers the body from its opcode, where the stream starts.
    if (stream->size() - consumed >= kTrailerBytes && stream->hasMemory())
        trailerOk = helloCheck(stream->memoryAt(0), consumed + kTrailerBytes, peer_.port());
    peer_.setTrailerFlag(trailerOk ? 1 : 0);
    // With a valid trailer the default server address means that the peer named no buddy, so the
    // one just stored is cleared.
    if (serverIp == kDefaultServerIp && trailerOk) peer_.setBuddy(0, 0);

    if (answer) {
        UserMeta& you = theConnectionOptions().you();
        // Opcode, record, server field, trailer.
        TCPPacket* packet =
            newPacket(static_cast<uint32_t>(1 + you.byteSize() + kServerFieldBytes + kTrailerBytes));
        packet->stream().write_8(hello::kAnswer);
        sendHello(packet);
    }

    // The address the peer announced, or the one it connects from.
    const uint32_t announced = peer_.address();
    const uint32_t socketIp = remoteIp();
    peer_.setAddress(announced == 0 ? socketIp : announced);

    // Tells the peer the address we see it under when it announced none or a different one,
    // provided that address is routable. A peer that announced a low ID gets no report.
    if ((announced == 0 || !isLowID(announced)) && socketIp != announced && isRoutableIp(socketIp)) {
        TCPPacket* report = newPacket(hello::kAddressReportBody);
        report->stream().write_8(hello::kAddressReport);
        report->stream().write_32(socketIp);
        queuePacket(report);
    }

    // Set before the service is told, so an unregister() reached from inside addConnection() would
    // still take effect.
    registered_ = true;
    if (theConnectionService) theConnectionService->addConnection(this);
    return nullptr;
}

bool BWConnection::processMessage(uint8_t opcode, i4_file* stream)
{
    idleMs_ = 1;
    if (opcode == peer_op::fileData && askedRanges_) sinceTransferMs_ = 0;
    if (theConnectionService) theConnectionService->dispatch(&peer_, opcode, stream);
    return true;
}

void BWConnection::cantConnect()
{
    // On the connect thread: only the message queue is touched.
    if (Application* app = Application::instance())
        app->messageQ().post(new BWConCantConnectMessage(peer_));
}

// The returned pointer belongs to scratch and lasts only while scratch is unchanged. A version tag
// that is missing or not a number shows as 0, and a long line is cut at 511 characters.
const char* BWConnection::describe(i4_str& scratch)
{
    i4_str address;
    peerText(address);
    uint32_t version = 0;
    char versionText[32] = {};
    peer_.getTagTextById(TAGID_VERSION, versionText, sizeof versionText);
    version = static_cast<uint32_t>(std::strtoul(versionText, nullptr, 10));
    char rates[64];
    std::snprintf(rates, sizeof rates, "(%.2f,%.2f)", downRate(), upRate());
    i4_str name = peer_.getDisplayName();
    char line[512];
    std::snprintf(line, sizeof line, "%s [%s:%d] (%d) %d %s [%d]", name.c_str(), address.c_str(),
                  int(peer_.port()), int(idleMs_), int(version), rates, int(peer_.trailerFlag()));
    scratch = line;
    return scratch.c_str();
}
