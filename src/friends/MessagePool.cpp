/*
 * Pairs each chat peer with a record that holds a counted reference to its connection. Incoming
 * text passes the permission test in receive, and getOrCreate then finds or makes the record and
 * asks for a connection. Connection events later move the record between its states, and the
 * interface is told of each such change. The friend list decides whether a record's connection is
 * also kept for chat.
 */
#include "friends/MessagePool.h"

#include "friends/FriendList.h"
#include "net/IPv4.h"
#include "net/peer/ConnectionInterface.h"
#include "net/peer/PeerPacketWriters.h"
#include "transfer/TransferSettings.h"
#include "transfer/TransferUI.h"

namespace {

void tellChanged(MessageRecord* record)
{
    if (TransferUI* ui = currentTransferUI()) ui->messageRecordChanged(record);
}

}  // namespace

MessageRecord::MessageRecord(const UserMeta& user) : user_(user) {}

// Lets go of the friend's keep and the reference, so dropping a record from the pool is enough to
// free its hold on the connection.
MessageRecord::~MessageRecord() { hold(nullptr); }

void MessageRecord::hold(ConnectionInterface* connection)
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (connection == connection_) return;
    // The keep belongs to the old connection, so it is undone while connection_ still points
    // there. A caller that wants it on the new connection must call keepForFriend again.
    keepForFriend(false);
    // The new reference is taken before the old one is released, so the record never points at a
    // connection it has no reference to.
    if (connection) connection->addRef();
    ConnectionInterface* old = connection_;
    connection_ = connection;
    if (old) old->release();
}

void MessageRecord::keepForFriend(bool isFriend)
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    const bool keep = isFriend && connection_ != nullptr;
    // Acts only on a change, so keepFor and letGoFor stay paired however often this is called. A
    // set flag implies a connection, because hold clears it before switching, so the else branch
    // has one to use.
    if (keep == keptForFriend_) return;
    keptForFriend_ = keep;
    if (keep) connection_->keepFor(KeptRole::FriendChat);
    else connection_->letGoFor(KeptRole::FriendChat);
}

void MessageRecord::connect()
{
    ConnectionService* service = theConnectionService;
    int status = kConnectRefused;
    ConnectionInterface* connection = nullptr;
    if (service) {
        UserMeta target(user_);
        connection = service->newConnection(&target, status, false, 0);
    }
    // Called with null too, which drops the previous connection. Without a service, status is
    // still refused and the record ends up Refused.
    hold(connection);
    if (connection)
        state_ = Connected;
    else
        state_ = status == kConnectPending ? Connecting : Refused;
}

bool MessageRecord::send(const char* text)
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (state_ != Connected || connection_ == nullptr) return false;
    sendChatMessage(connection_, text);
    return true;
}

MessagePool::MessagePool(FriendList& friends) : friends_(friends) {}

MessagePool::~MessagePool() = default;

bool MessagePool::receive(const UserMeta& peer, const char* text)
{
    const uint32_t allow = theTransferSettings().pmAllow;
    if (allow == TransferSettings::AllowNobody) return false;
    // Friends are recognised by user id alone, so a peer with a null id is turned away in this
    // mode. Any other setting lets the text through.
    if (allow == TransferSettings::AllowFriends && !friends_.hasFriendWithId(peer.userId())) return false;
    MessageRecord* record = getOrCreate(peer);
    if (TransferUI* ui = currentTransferUI()) ui->privateMessage(record, text);
    return true;
}

MessageRecord* MessagePool::find(const UserMeta& peer)
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // With a known id, address and port are ignored, so a peer that returns from another address
    // finds its old record.
    const bool byAddress = peer.userId().isNull();
    for (const auto& record : records_) {
        const UserMeta& user = record->user();
        if (byAddress ? (user.address() == peer.address() && user.port() == peer.port())
                      : user.userId() == peer.userId())
            return record.get();
    }
    return nullptr;
}

MessageRecord* MessagePool::getOrCreate(const UserMeta& peer)
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    MessageRecord* record = find(peer);
    // At 1000 records one is dropped, leaving 999, and the new one makes 1000 again. Age is the
    // order of creation, as a reused record keeps its place. Pointers to a dropped record become
    // invalid.
    if (record == nullptr) {
        while (records_.size() >= kMaxRecords) records_.pop_front();
        records_.push_back(std::make_unique<MessageRecord>(peer));
        record = records_.back().get();
    }
    // Runs for existing records too, so each message renews the connection and its state. The
    // friend test comes after it because it reads the connection's peer.
    record->connect();
    keepIfFriend(record);
    return record;
}

void MessagePool::keepIfFriend(MessageRecord* record)
{
    ConnectionInterface* connection = record->connection();
    UserMeta* peer = connection ? connection->getPeer() : nullptr;
    record->keepForFriend(peer && !peer->userId().isNull() && friends_.hasFriendWithId(peer->userId()));
}

void MessagePool::onRefused(const UserMeta& peer)
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    for (const auto& record : records_) {
        UserMeta& user = record->user();
        bool match;
        // An address that is not low identifies the peer by itself. For a low one, an equal
        // address also needs an equal buddy address, and with different addresses only an equal,
        // non-null user id counts. The loop goes on after a match, so several records can be
        // marked.
        if (!isLowID(user.address()))
            match = user.address() == peer.address();
        else if (user.address() == peer.address())
            match = user.buddyAddress() == peer.buddyAddress();
        else
            match = !user.userId().isNull() && user.userId() == peer.userId();
        if (!match) continue;
        record->setState(MessageRecord::Refused);
        if (TransferUI* ui = currentTransferUI()) ui->privateMessage(record.get(), "Is not accepting calls.");
        tellChanged(record.get());
    }
}

size_t MessagePool::count()
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return records_.size();
}

void MessagePool::clear()
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    records_.clear();
}

void MessagePool::onConnectionAdded(ConnectionInterface* connection)
{
    UserMeta* peer = connection ? connection->getPeer() : nullptr;
    if (peer == nullptr) return;
    std::lock_guard<std::recursive_mutex> guard(lock_);
    for (const auto& record : records_) {
        // Only records waiting for a connection may take this one; a connected or refused record
        // is left alone.
        if (record->state() != MessageRecord::Connecting) continue;
        UserMeta& user = record->user();
        bool match;
        // Stricter than the test in onRefused, since the port must agree as well. If it does not,
        // the buddy address or the user id can still match.
        if (!isLowID(user.address()) && user.address() == peer->address() && user.port() == peer->port())
            match = true;
        else if (user.address() == peer->address() && user.buddyAddress() == peer->buddyAddress())
            match = true;
        else
            match = !user.userId().isNull() && user.userId() == peer->userId();
        if (!match) continue;
        record->setState(MessageRecord::Connected);
        record->hold(connection);
        // Must follow hold, which clears the old keep and sets the connection whose peer is looked
        // up here.
        keepIfFriend(record.get());
        user.Meta::assign(peer);
        tellChanged(record.get());
    }
}

void MessagePool::onConnectionRemoved(ConnectionInterface* connection)
{
    if (connection == nullptr) return;
    std::lock_guard<std::recursive_mutex> guard(lock_);
    for (const auto& record : records_) {
        if (record->connection() != connection) continue;
        record->hold(nullptr);
        record->setState(MessageRecord::Disconnected);
        tellChanged(record.get());
    }
}

void MessagePool::onConnectionEvent(UserMeta* peer)
{
    if (peer == nullptr) return;
    std::lock_guard<std::recursive_mutex> guard(lock_);
    for (const auto& record : records_) {
        if (!record->user().matches(peer)) continue;
        record->setState(MessageRecord::Refused);
        tellChanged(record.get());
    }
}

MessagePool& theMessagePool()
{
    // Asking for the friend list here completes its construction before the pool's, so at exit the
    // pool is destroyed first and its reference stays valid.
    static MessagePool instance(theFriendList());
    return instance;
}

void MessageOtherMQM::execute()
{
    MessageRecord* record = pool_.getOrCreate(peer_);
    if (TransferUI* ui = currentTransferUI()) ui->messageRecordChanged(record);
}
