#pragma once
// MessagePool: one record per peer with whom private messages were
// exchanged (its identity, the chat connection and that connection's
// state), the process-wide pool (theMessagePool()). Received chat text is
// filtered by "pmAllow" and handed to the user interface; the text itself
// is never stored. The pool follows the connection service's events to keep
// each record's state current.
//
// The pool keeps the most recent kMaxRecords records: the oldest goes when a
// new peer would pass the bound, so chat from ever new peers cannot grow it
// without end. Every connection reference a record takes is released when
// the record lets go of the connection, drops it for another or goes.
//
// A record whose connection comes from a friend (a user id on the friend
// list) keeps that link for the chat (KeptRole::FriendChat), so that it keeps
// its place at a full peer door; a stranger's chat keeps nothing. Whether the
// peer is a friend is looked at again with every chat message and every
// connection the record takes.
//
// Everything runs on the task thread; the pool's lock and each record's lock
// are recursive.
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "core/msg/MessageQ.h"
#include "net/ConnectionService.h"
#include "net/peer/UserMeta.h"

class MessageRecord {
public:
    enum State : uint32_t { Connected = 0, Connecting = 1, Refused = 3, Disconnected = 4 };

    explicit MessageRecord(const UserMeta& user);
    ~MessageRecord();
    MessageRecord(const MessageRecord&) = delete;
    MessageRecord& operator=(const MessageRecord&) = delete;

    // Asks the connection service for a connection to the peer.
    void connect();
    // Sends the text as chat when connected; false otherwise.
    bool send(const char* text);

    uint32_t state() const { return state_; }
    void setState(uint32_t state) { state_ = state; }
    UserMeta& user() { return user_; }
    ConnectionInterface* connection() const { return connection_; }
    // Holds a reference on connection (null: none); the old one is released.
    void hold(ConnectionInterface* connection);
    // Keeps the held connection for a friend's chat, or lets it go.
    void keepForFriend(bool isFriend);
    bool keptForFriend() const { return keptForFriend_; }

private:
    std::recursive_mutex lock_;
    ConnectionInterface* connection_ = nullptr;  // one reference held
    bool keptForFriend_ = false;                 // connection_ kept for the chat
    uint32_t state_ = Connecting;
    UserMeta user_;
};

class FriendList;

class MessagePool : public ConnectionEventHandler {
public:
    static constexpr size_t kMaxRecords = 1000;

    explicit MessagePool(FriendList& friends);
    ~MessagePool() override;
    MessagePool(const MessagePool&) = delete;
    MessagePool& operator=(const MessagePool&) = delete;

    // Chat text from the peer: false when "pmAllow" refuses it.
    bool receive(const UserMeta& peer, const char* text);
    // The peer refused our chat.
    void onRefused(const UserMeta& peer);
    // The record of the peer, made when missing; asks for its connection.
    MessageRecord* getOrCreate(const UserMeta& peer);

    size_t count();
    // The record of the peer, or null.
    MessageRecord* find(const UserMeta& peer);
    // Drops every record (tests; the process keeps its pool).
    void clear();

    void onConnectionAdded(ConnectionInterface* connection) override;
    void onConnectionRemoved(ConnectionInterface* connection) override;
    void onConnectionEvent(UserMeta* peer) override;

private:
    // Keeps the record's connection when its peer is a friend, else lets it go.
    void keepIfFriend(MessageRecord* record);

    FriendList& friends_;
    std::recursive_mutex lock_;
    std::deque<std::unique_ptr<MessageRecord>> records_;
};

MessagePool& theMessagePool();

// Opens (or finds) the chat record of a peer on the task thread and tells
// the user interface that it changed.
class MessageOtherMQM : public MessageQMessage {
public:
    explicit MessageOtherMQM(const UserMeta& peer, MessagePool& pool = theMessagePool()) : peer_(peer), pool_(pool) {}
    void execute() override;

private:
    UserMeta peer_;
    MessagePool& pool_;
};
