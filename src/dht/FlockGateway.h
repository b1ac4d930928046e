#pragma once
// FlockGateway: the DHT as the rest of the client sees it. It builds the
// client's one DHT node (FlockContext and every part of it), brings the UDP
// side up and down, loads and saves the DHT settings and the contact file,
// publishes the own files (source entry first, then the keywords), runs
// keyword searches and keeps the own locator text. It is the connection
// layer's DHT link, the share store's publisher and the listener of the own
// address.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/task/TimeSliceTask.h"
#include "dht/routing/ContactList.h"
#include "dht/reach/FirewallTask.h"
#include "dht/reach/UPnPForwardThread.h"
#include "dht/node/FlockClock.h"
#include "dht/node/FlockContext.h"
#include "dht/PublishGateway.h"
#include "dht/requests/SearchCallbacks.h"
#include "net/ConnectionOptions.h"
#include "net/peer/DHTLink.h"
#include "share/store/ShareHooks.h"

class AccessInterface;
class BlackUDPAnnex;
class Booter;
class BuddyList;
class CallAsker;
class BWConnectionService;
class ContactRefresher;
class ExplorerList;
class FlockConMessageHandler;
class FlockDispatch;
class FlockReplyServer;
class FlockServer;
class FlockUI;
class NodeList;
class RequesterList;
class ServiceCleaner;
class ServiceDirectory;
class ServicePublisher;
class ServiceSearch;
class StatLogger;

class FlockGateway : public PublishGateway,
                     public PublishCallback,
                     public DHTLink,
                     public OwnAddressListener,
                     public SharePublisher,
                     public FirewallHost {
public:
    static constexpr int32_t kAnnexWaitMs = 2000;
    static constexpr int32_t kPublicizeNodes = 20;
    static constexpr int32_t kKeywordsPerFile = 5;
    static constexpr double kUserFactor = ContactList::kUserFactor;
    static constexpr double kSourcePriority = 0.2;
    static constexpr int64_t kCallBackQuietMs = 60000;
    static constexpr size_t kMaxCallBacks = 100;

    // connections: the peer connection service (not owned, never null);
    // ui: the DHT's user interface (may be null).
    FlockGateway(BWConnectionService* connections, FlockUI* ui);
    ~FlockGateway() override;
    FlockGateway(const FlockGateway&) = delete;
    FlockGateway& operator=(const FlockGateway&) = delete;

    // The share store the keyword publication looks files up in.
    void setShareStore(AccessInterface* store) { shareStore_ = store; }

    // Settings: the result filter, the locator, then the DHT settings.
    void loadSettings() override;
    // The contact file, then "annexPort".
    void saveSettings() override;
    // Contact list, reply server, socket, handlers and tasks; then booting
    // from the contact file.
    void startUdp();
    // Takes the UDP side down (main thread, after the task thread stopped).
    void stopUdp();
    // A new socket on the annex port (the old one is given up).
    void openAnnex();

    void setAnnexPort(uint32_t port);
    uint32_t annexPort() const;
    bool publicizeSelf();
    // "a.b.c.d" and a port: a boot node; false when the text is no address.
    bool bootstrapFrom(const char* ipText, uint16_t port);
    void reboot();
    // A keyword search; false (callback not called further) without contacts.
    bool search(const ServiceSearch& search, ResultCallback* callback, int32_t nodeCount);
    // The search asked of the one node only (for more results); true.
    bool searchMore(const Node& node, const ServiceSearch& search, ResultCallback* callback);
    bool publish(const Service& entry, bool front, double priority, PublishCallback* callback, int32_t nodeCount);
    void unpublish(const Service& entry) override;
    void updateLocator() override;
    std::string formatLocator();
    uint32_t estimateUsers() const;
    uint32_t estimateFiles() const;
    uint32_t firewallState() const { return firewall_.getState(); }
    // Opcode 31 to the address, with the own record.
    bool identifyWith(const char* ipText, uint16_t port);
    // A TCP 'd': acted on only while the firewall test runs.
    void reportVerdict(uint32_t verdict);
    // The firewall test starts over and every shared file's source entry
    // waits for it.
    void retest();
    // Where portMappingEnabled reads the user's choice ("upnpEnabled");
    // empty: port mapping is never allowed.
    void setPortMappingSwitch(std::function<bool()> enabled) { portMappingSwitch_ = std::move(enabled); }
    // The status block of "g".
    void printDhtStatus();
    // The contact list's bucket tree (ContactList::dump) on the console;
    // nothing while the UDP side is down (no contact list).
    void dumpContacts() const;

    // PublishGateway.
    void onFileShared(const Hash128& fileHash) override;
    bool askFor(UserMeta* peer) override;
    bool getServerAddress(uint32_t& ip, uint16_t& port) override;
    // A 'Z' is obeyed only when it comes from the own buddy, names an
    // address a peer can have, and was not obeyed for the same address and
    // port in the last kCallBackQuietMs.
    bool mayCallBack(ConnectionInterface* from, uint32_t ip, uint16_t port) override;
    std::string getLocator() override { return locator_; }

    // PublishCallback: a source entry was stored; its keywords follow.
    void onPublished(const Service& entry, uint32_t count, uint32_t index) override;
    void publishFile(const Service& entry, uint32_t count, uint32_t index);

    // OwnAddressListener.
    void setOwnIp(uint32_t ip) override;

    // SharePublisher (any thread): the hash waits for the task thread, where
    // one message takes every file shared meanwhile.
    void publishFile(const FileMeta& strippedRecord) override;
    void hashingDone() override {}
    void takeSharedFiles();

    // FirewallHost.
    uint16_t doorPort() override;
    // Through the connection options, which tell this facade in turn.
    void setOwnAddress(uint32_t ip) override;
    std::string locator() override { return locator_; }
    void publish(const Service& entry, bool front, double priority, PublishCallback* callback) override;
    PublishCallback* sourceCallback() override { return this; }
    void publicizeOwnNode() override { publicizeSelf(); }
    ConnectionInterface* connectTo(UserMeta& user, int& status) override;
    bool madeConnectionTo(const Hash128& id) override;
    void setBuddyAddress(uint32_t ip, uint16_t port) override;
    void verdictReached(uint32_t verdict) override;
    bool portMappingEnabled() override { return portMappingSwitch_ && portMappingSwitch_(); }
    void forwardPorts(uint16_t udpPort, uint16_t tcpPort) override;
    // The forwarding thread's pause before and after mapping (tests shorten
    // it).
    void setPortForwardPauseMs(int32_t pauseMs) { portForwardPauseMs_ = pauseMs; }

    FlockContext& context() { return context_; }
    FirewallTask& firewall() { return firewall_; }
    ContactList* contacts() const { return context_.contacts; }
    ServiceDirectory& directory() { return *directory_; }
    ContactRefresher& refresher() { return *refresher_; }
    Booter& booter() { return *booter_; }
    ServicePublisher& publisher() { return *publisher_; }
    BlackUDPAnnex* endpoint() const { return annex_; }
    BuddyList& buddies() { return *buddies_; }
    CallAsker& callAsker() { return *callAsker_; }
    ConnectionService* connectionService() const;

private:
    void pushEstimates();
    void registerTask(TimeSliceTask* task);

    class ReplyTask;

    BWConnectionService* connections_;
    AccessInterface* shareStore_ = nullptr;
    std::function<bool()> portMappingSwitch_;
    int32_t portForwardPauseMs_ = UPnPForwardThread::kPauseMs;
    SystemFlockClock clock_;
    FlockContext context_;
    std::unique_ptr<FlockDispatch> dispatch_;
    std::unique_ptr<FlockConMessageHandler> tcpHandler_;
    std::unique_ptr<StatLogger> statLogger_;
    std::unique_ptr<FlockServer> server_;
    std::unique_ptr<ServiceCleaner> cleaner_;
    std::unique_ptr<Booter> booter_;
    std::unique_ptr<BuddyList> buddies_;
    std::unique_ptr<CallAsker> callAsker_;
    std::unique_ptr<NodeList> blackList_;
    std::string locator_;
    std::unique_ptr<ExplorerList> explorers_;
    std::unique_ptr<ServiceDirectory> directory_;
    FirewallTask firewall_;
    std::unique_ptr<ServicePublisher> publisher_;
    std::unique_ptr<ContactRefresher> refresher_;
    std::unique_ptr<RequesterList> requesters_;
    std::unique_ptr<ReplyTask> replyTask_;

    struct CallBack {
        uint32_t ip;
        uint16_t port;
        int64_t atMs;
    };
    std::vector<CallBack> callBacks_;  // the call-backs made lately

    std::mutex sharedLock_;  // guards the two below
    std::vector<Hash128> newlyShared_;
    bool sharedPosted_ = false;

    BlackUDPAnnex* annex_ = nullptr;  // owned by the socket pool once added
    std::unique_ptr<ContactList> contactList_;
    std::unique_ptr<FlockReplyServer> replies_;
};

// The client's facade, or none.
FlockGateway* theFlockGateway();
