#pragma once
// CallAsker: gets a firewalled peer to call this node back. The peer's
// buddy (which holds a TCP connection to it) is asked over UDP (24) when
// this node is open, or over a TCP connection to the buddy ('o') when this
// node is firewalled too. Without the buddy's address the peer's buddy
// entry is searched in the DHT by the peer's ID. Each asked peer gets
// kLifeMs; a failure is retried once through a search, then the peer is
// given up and the waiting download source told (a connect-failed event
// carrying only the peer's ID).
#include <cstdint>
#include <memory>
#include <vector>

#include "core/task/TimeSliceTask.h"
#include "dht/reach/AskedNode.h"
#include "dht/rpc/ReplyListener.h"
#include "dht/requests/SearchCallbacks.h"
#include "net/ConnectionService.h"

struct FlockContext;
class UserMeta;

// Where the call asker finds this node's address as its own buddy reported
// it (sent in 'o'); 0 while unknown.
class ReportedAddressSource {
public:
    virtual ~ReportedAddressSource() = default;
    virtual uint32_t reportedIp() const = 0;
    virtual uint16_t reportedPort() const = 0;
};

class CallAsker : public ResultCallback, public ReplyListener, public ConnectionEventHandler, public TimeSliceTask {
public:
    static constexpr int32_t kReplyTimeoutMs = 18000;
    static constexpr int32_t kLifeMs = 60000;
    static constexpr int32_t kSearchNodes = 2;
    static constexpr size_t kMaxAsked = 100;

    // service: the connection service (null: the process-wide one);
    // reported: this node's address as its buddy saw it (may be null).
    CallAsker(FlockContext& context, ConnectionService* service, const ReportedAddressSource* reported);
    ~CallAsker() override;
    CallAsker(const CallAsker&) = delete;
    CallAsker& operator=(const CallAsker&) = delete;

    // Asks for a call-back from a firewalled peer; false when the peer is
    // reachable directly or nothing can be asked.
    bool askFor(const UserMeta* peer);
    // 'p' over `from`: the buddy passed the request on; the peer is at
    // ip:port. Counted only from the connection the request went over.
    void onBuddyAnswer(ConnectionInterface* from, const Hash128& id, uint32_t ip, uint16_t port);
    // 'q' over `from`: the buddy has no such client (same rule).
    void onNodeGone(ConnectionInterface* from, const Hash128& id);
    void onSearchFailed(const Hash128& id);

    // ResultCallback: the peer's buddy entry.
    void onResult(const Service& entry) override;
    void searchDone(const Hash128& target) override;
    // ReplyListener: 25 or 26 from a buddy.
    int onReply(Node& node, UDPMessage& message) override;
    int onTimeout(Node& node) override;
    bool doTask(int32_t elapsedMs) override;
    void onConnectionAdded(ConnectionInterface* connection) override;
    void onConnectionRemoved(ConnectionInterface* connection) override;
    void onConnectionEvent(UserMeta* peer) override;

    size_t askedCount() const { return asked_.size(); }
    const std::vector<std::shared_ptr<AskedNode>>& asked() const { return asked_; }

private:
    using Entry = std::shared_ptr<AskedNode>;

    ConnectionService* service() const;
    bool firewalled() const;
    void ask(const Entry& entry);
    void startSearch(const Hash128& id);
    void remove(Entry entry);
    void retry(Entry entry);
    void giveUp(const Hash128& id);
    void sendTcpRequest(const Entry& entry);
    void dropConnection(AskedNode& entry);
    bool hasEntry(const Hash128& id) const;
    void buddyLost(uint32_t ip, uint32_t port);

    FlockContext& context_;
    ConnectionService* service_;
    const ReportedAddressSource* reported_;
    std::vector<Entry> asked_;
    std::vector<Hash128> searching_;
};
