/*
 * Builds the parts of the DHT node, joins them through the shared context_ and passes outside
 * calls on to them. The constructor makes the lasting parts, loadSettings() fills in the own id,
 * address and port, and startUdp() adds the contact list, the reply server, the socket and the
 * timed tasks, which stopUdp() takes away again. Searches and hellos run as requesters of their
 * own, while entries to publish go to publisher_. Newly shared files are collected under a lock
 * and handed over on the task thread. The firewall state decides the form of the locator, so a
 * verdict or a new own address leads to updateLocator().
 */
#include "dht/FlockGateway.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "core/app/Application.h"
#include "core/hash/MD4.h"
#include "core/lists/LL.h"
#include "core/msg/MessageQ.h"
#include "core/records/MetaTag.h"
#include "core/records/Service.h"
#include "core/records/TagIdTable.h"
#include "core/ui/AppUI.h"
#include "dht/directory/FileKeywords.h"
#include "dht/directory/ServiceCleaner.h"
#include "dht/directory/ServiceDirectory.h"
#include "dht/directory/ServicePublisher.h"
#include "dht/directory/ServiceSearch.h"
#include "dht/directory/StatLogger.h"
#include "dht/node/FlockOpcodes.h"
#include "dht/node/FlockSettings.h"
#include "dht/node/FlockUI.h"
#include "dht/reach/BuddyList.h"
#include "dht/reach/CallAsker.h"
#include "dht/reach/FlockConMessageHandler.h"
#include "dht/requests/HelloRequester.h"
#include "dht/requests/Requester.h"
#include "dht/requests/SearchRequester.h"
#include "dht/routing/Booter.h"
#include "dht/routing/ContactList.h"
#include "dht/routing/ContactRefresher.h"
#include "dht/routing/Explorer.h"
#include "dht/routing/NodeList.h"
#include "dht/rpc/BlackUDPAnnex.h"
#include "dht/rpc/FlockDispatch.h"
#include "dht/rpc/FlockReplyServer.h"
#include "dht/rpc/FlockServer.h"
#include "i4min/error/i4_error.h"
#include "i4min/file/i4_ram_file.h"
#include "i4min/string/i4_str.h"
#include "i4min/time/i4_time.h"
#include "net/ConnectionService.h"
#include "net/IPv4.h"
#include "net/PersistedBlacklist.h"
#include "net/frame/FrameFormat.h"
#include "net/peer/BWConnection.h"
#include "net/peer/BWConnectionService.h"
#include "net/peer/HelloFormat.h"
#include "share/records/FileList.h"
#include "share/records/FileMeta.h"
#include "share/store/AccessGateway.h"

namespace {

// The gateway made last. It is null before the first one is built and after that one is destroyed,
// so callers of theFlockGateway() have to test for null.
std::atomic<FlockGateway*> currentGateway{nullptr};

// Characters without the end mark; the buffers below add one byte for it.
constexpr size_t kNameBuffer = 255;

// The files shared since it was posted, handed to the facade on the task
// thread in one go.
class FilesSharedMessage : public MessageQMessage {
public:
    explicit FilesSharedMessage(FlockGateway& gateway) : gateway_(gateway) {}
    void execute() override { gateway_.takeSharedFiles(); }

private:
    // A plain reference: the gateway has to outlive a message that is still queued.
    FlockGateway& gateway_;
};

}  // namespace

// The reply server's time-outs, stepped by the task thread.
class FlockGateway::ReplyTask : public TimeSliceTask {
public:
    explicit ReplyTask(FlockContext& context) : context_(context) {}
    bool doTask(int32_t elapsedMs) override
    {
        // The context pointers are read anew at each step because stopUdp() clears and replaces
        // what they point to. The requesters' doTask() stands before "|| more" so that it runs
        // even when the replies already asked for more time.
        bool more = false;
        if (context_.replies) more = context_.replies->doTask(elapsedMs);
        if (context_.requesters) more = context_.requesters->doTask(elapsedMs) || more;
        return more;
    }

private:
    FlockContext& context_;
};

FlockGateway* theFlockGateway()
{
    return currentGateway.load();
}

FlockGateway::FlockGateway(BWConnectionService* connections, FlockUI* ui)
    : connections_(connections), firewall_(context_, *this)
{
    // Each shared part enters the context right after it is made, so the parts built later can
    // find it there. The contacts, replies and endpoint are filled in by startUdp().
    context_.clock = &clock_;
    context_.ui = ui;
    dispatch_ = std::make_unique<FlockDispatch>(context_);
    context_.dispatch = dispatch_.get();
    tcpHandler_ = std::make_unique<FlockConMessageHandler>(*this);
    statLogger_ = std::make_unique<StatLogger>(context_);
    server_ = std::make_unique<FlockServer>(context_);
    context_.server = server_.get();
    cleaner_ = std::make_unique<ServiceCleaner>(context_);
    booter_ = std::make_unique<Booter>(context_);
    context_.booter = booter_.get();
    buddies_ = std::make_unique<BuddyList>(context_, connections_);
    context_.buddies = buddies_.get();
    callAsker_ = std::make_unique<CallAsker>(context_, connections_, &firewall_);
    blackList_ = std::make_unique<NodeList>();
    context_.blackList = blackList_.get();
    explorers_ = std::make_unique<ExplorerList>(context_);
    context_.explorers = explorers_.get();
    directory_ = std::make_unique<ServiceDirectory>();
    context_.directory = directory_.get();
    publisher_ = std::make_unique<ServicePublisher>(context_);
    context_.publisher = publisher_.get();
    refresher_ = std::make_unique<ContactRefresher>(context_);
    context_.refresher = refresher_.get();
    // Both callbacks hold this gateway's pointer, so the refresher must not be used after the
    // gateway is gone.
    refresher_->pushEstimates = [this] { pushEstimates(); };
    refresher_->publicizeSelf = [this] { publicizeSelf(); };
    requesters_ = std::make_unique<RequesterList>(context_);
    context_.requesters = requesters_.get();
    replyTask_ = std::make_unique<ReplyTask>(context_);

    if (connections_)
        for (uint8_t opcode : FlockConMessageHandler::kOpcodes) connections_->setHandler(opcode, tcpHandler_.get());
    theConnectionOptions().setAddressListener(this);
    // Made public only now, when the parts above exist, since other code can reach the gateway
    // from here on.
    currentGateway.store(this);
    theDHTLink = this;
}

FlockGateway::~FlockGateway()
{
    // After startUdp(), stopUdp() has to come before destruction: the tasks and connection
    // listeners are taken off there, not here. Each global place is cleared only if it still names
    // this gateway, so one made later keeps its own. The exchange writes to its first argument
    // when it fails, hence the local copy.
    FlockGateway* self = this;
    currentGateway.compare_exchange_strong(self, nullptr);
    if (theDHTLink == this) theDHTLink = nullptr;
    if (theConnectionOptions().addressListener() == this) theConnectionOptions().setAddressListener(nullptr);
    if (connections_)
        for (uint8_t opcode : FlockConMessageHandler::kOpcodes)
            if (connections_->handler(opcode) == tcpHandler_.get()) connections_->setHandler(opcode, nullptr);
    // Requesters and explorers go before the servers they talk through.
    context_.requesters = nullptr;
    requesters_.reset();
    context_.replies = nullptr;
    replies_.reset();
    context_.contacts = nullptr;
    contactList_.reset();
    context_.endpoint = nullptr;
    context_.buddies = nullptr;
}

// ----------------------------------------------------------------- settings

void FlockGateway::loadSettings()
{
    PublishGateway::loadSettings();
    updateLocator();
    FlockSettings& settings = theFlockSettings();
    settings.load();
    context_.contactPath = settings.contactPath;
    context_.ownId = settings.ownNode.id;
    context_.ownIp = settings.ownNode.ip;
    context_.ownPort = uint16_t(settings.ownNode.port);
}

void FlockGateway::saveSettings()
{
    PublishGateway::saveSettings();
    // The contacts exist only between startUdp() and stopUdp(). Saving after stopUdp() therefore
    // leaves them out and writes just the settings.
    if (context_.contacts) booter_->saveContacts(*context_.contacts);
    theFlockSettings().save();
}

// ---------------------------------------------------------------- UDP side

void FlockGateway::registerTask(TimeSliceTask* task)
{
    // Without an application there is no task thread, and the task is not registered.
    if (Application* app = Application::instance()) app->taskThread().addTask(task);
}

void FlockGateway::startUdp()
{
    // The reply server has to exist before openAnnex(), which registers its handlers without
    // testing the pointer. The saved contacts are loaded last, when the socket has been tried and
    // the tasks are registered.
    contactList_ = std::make_unique<ContactList>(context_, ContactList::kBucketSize);
    context_.contacts = contactList_.get();
    replies_ = std::make_unique<FlockReplyServer>(context_);
    context_.replies = replies_.get();
    openAnnex();
    if (connections_) {
        connections_->addListener(&firewall_);
        connections_->addListener(buddies_.get());
        connections_->addListener(callAsker_.get());
    }
    for (TimeSliceTask* task : std::initializer_list<TimeSliceTask*>{
             &firewall_, replyTask_.get(), publisher_.get(), cleaner_.get(), refresher_.get(), statLogger_.get(),
             callAsker_.get(), booter_.get()})
        registerTask(task);
    booter_->loadContacts();
}

void FlockGateway::openAnnex()
{
    // Also used to change the port while running, so an older socket goes first. The endpoint is
    // cleared before the annex leaves the pool, so that nothing finds the old one through the
    // context meanwhile. replies_ must exist, which limits this method to the time between
    // startUdp() and stopUdp().
    if (annex_) {
        context_.endpoint = nullptr;
        if (connections_) connections_->removeFromPool(annex_);
        annex_ = nullptr;
    }
    try {
        annex_ = new BlackUDPAnnex(context_, theFlockSettings().annexPort(), kAnnexWaitMs);
    } catch (const i4_err&) {
        // A socket that can't be opened is no reason to stop: the node goes on without an
        // endpoint, and identifyWith(), for example, then returns false.
        annex_ = nullptr;
    }
    if (!annex_) {
        flockPrintError(context_, "ERROR: Couldn't create UDP socket.\n");
        flockPrintError(context_, "Please check your proxy settings.\n");
    } else {
        context_.endpoint = annex_;
        if (connections_) connections_->addToPool(annex_);
    }
    // Registered on each opening, whether or not the socket could be made.
    firewall_.registerHandlers(*dispatch_);
    buddies_->registerHandlers(*dispatch_);
    server_->registerHandlers(*dispatch_);
    replies_->registerHandlers(*dispatch_);
    booter_->registerHandlers(*dispatch_);
}

void FlockGateway::stopUdp()
{
    // Zeroes the displayed estimates, since they rest on the contact list that is dropped below.
    if (context_.ui) context_.ui->estimates(0, 0);
    if (annex_) {
        context_.endpoint = nullptr;
        if (connections_) connections_->removeFromPool(annex_);
        annex_ = nullptr;
    }
    if (connections_) {
        connections_->removeListener(&firewall_);
        connections_->removeListener(buddies_.get());
        connections_->removeListener(callAsker_.get());
    }
    // The tasks come off before the objects they reach through the context are destroyed.
    if (Application* app = Application::instance()) {
        for (TimeSliceTask* task : std::initializer_list<TimeSliceTask*>{
                 &firewall_, replyTask_.get(), publisher_.get(), cleaner_.get(), refresher_.get(),
                 statLogger_.get(), callAsker_.get(), booter_.get()})
            app->taskThread().removeTask(task);
    }
    context_.requesters = nullptr;
    // Made anew instead of left null, because only the constructor makes this list otherwise and
    // startUdp() may be called again. The context pointer stays null while the old list is
    // destroyed.
    requesters_ = std::make_unique<RequesterList>(context_);
    context_.requesters = requesters_.get();
    context_.replies = nullptr;
    replies_.reset();
    context_.contacts = nullptr;
    contactList_.reset();
}

uint32_t FlockGateway::annexPort() const
{
    return theFlockSettings().annexPort();
}

void FlockGateway::setAnnexPort(uint32_t port)
{
    FlockSettings& settings = theFlockSettings();
    // The current port is ignored, which spares a needless reopening, and so is anything from
    // 65536 up. The forbidden port is not refused but replaced by a random one, so the port in
    // force afterwards can differ from the one asked for.
    if (port == settings.annexPort() || port >= 0x10000) return;
    if (port == FlockSettings::kForbiddenPort) port = FlockSettings::randomPort();
    settings.setAnnexPort(port);
    // The context gets the new port before the socket is reopened and the hellos start, so that
    // neither step finds the old number there.
    context_.ownPort = uint16_t(port);
    openAnnex();
    publicizeSelf();
}

// True means only that the requester was started, not that a node has answered.
bool FlockGateway::publicizeSelf()
{
    (new HelloRequester(context_, kPublicizeNodes))->start();
    return true;
}

bool FlockGateway::bootstrapFrom(const char* ipText, uint16_t port)
{
    const uint32_t ip = parseIp(ipText);
    // Zero marks an unusable address or port. True says that the node was handed to the booter,
    // not that it was reached.
    if (ip == 0 || port == 0) return false;
    booter_->addBootNode(ip, port);
    return true;
}

void FlockGateway::reboot()
{
    booter_->restart();
}

// --------------------------------------------------------------- searching

bool FlockGateway::search(const ServiceSearch& search, ResultCallback* callback, int32_t nodeCount)
{
    // A search needs at least one contact to start from. On false no requester is made, so the
    // callback is not handed on. A nodeCount of 0 selects the usual number for keywords.
    if (!context_.contacts || context_.contacts->count() == 0) return false;
    auto* requester =
        new SearchRequester(context_, search, callback, nodeCount == 0 ? SearchRequester::kKeywordNodes : nodeCount);
    requester->start();
    return true;
}

// Starts from the given node, so unlike search() it does not ask for contacts first.
bool FlockGateway::searchMore(const Node& node, const ServiceSearch& search, ResultCallback* callback)
{
    (new SearchRequester(context_, node, search, callback))->start();
    return true;
}

bool FlockGateway::publish(const Service& entry, bool front, double priority, PublishCallback* callback,
                           int32_t nodeCount)
{
    publisher_->add(entry, front, priority, callback, nodeCount);
    return true;
}

void FlockGateway::publish(const Service& entry, bool front, double priority, PublishCallback* callback)
{
    publish(entry, front, priority, callback, 0);
}

void FlockGateway::unpublish(const Service& entry)
{
    publisher_->remove(entry);
}

// ----------------------------------------------------------------- locator

std::string FlockGateway::formatLocator()
{
    i4_str text;
    char line[256];
    // Behind a firewall the locator carries the own id and the buddy's address with its UDP and
    // TCP ports, since others come in through the buddy. In every other state, an undecided test
    // included, it is the own address and TCP port.
    if (firewall_.getState() == FirewallTask::kFirewalled) {
        std::snprintf(line, sizeof line, "bcp://%s:%s:%d:%d", context_.ownId.toHexString().c_str(),
                      ipToText(firewall_.getBuddyIp(), text), int(firewall_.getBuddyUdpPort()),
                      int(firewall_.getBuddyTcpPort()));
    } else {
        std::snprintf(line, sizeof line, "bcp://%s:%d", ipToText(context_.ownIp, text), int(doorPort()));
    }
    return line;
}

void FlockGateway::updateLocator()
{
    std::string fresh = formatLocator();
    // Only a changed text reaches the publisher, so this can be called after any event that might
    // alter the locator.
    if (fresh == locator_) return;
    locator_ = fresh;
    publisher_->updateLocator(locator_.c_str());
}

void FlockGateway::setOwnIp(uint32_t ip)
{
    theFlockSettings().ownNode.ip = ip;
    // The context has to be set before updateLocator(), because formatLocator() reads the address
    // from there.
    context_.ownIp = ip;
    updateLocator();
}

void FlockGateway::setOwnAddress(uint32_t ip)
{
    // Goes through the connection options, where this gateway is registered as address listener,
    // instead of setting only the DHT's copy.
    theConnectionOptions().setOwnIp(ip);
}

uint16_t FlockGateway::doorPort()
{
    return uint16_t(theConnectionOptions().you().port());
}

// --------------------------------------------------------------- estimates

uint32_t FlockGateway::estimateUsers() const
{
    return context_.contacts ? context_.contacts->estimateNetworkUsers() : 0;
}

uint32_t FlockGateway::estimateFiles() const
{
    // Users times directory entries, divided by 10: 5000 users and 40 entries give 20000 files.
    // The 64-bit type keeps the product from overflowing at 32 bits, and dividing last keeps small
    // values: 5 users and 4 entries give 2, where 4 / 10 would already be 0.
    const uint64_t users = context_.contacts ? context_.contacts->estimateUsers() : 0;
    return static_cast<uint32_t>(users * directory_->table().count() / 10);
}

void FlockGateway::pushEstimates()
{
    if (context_.ui) context_.ui->estimates(estimateUsers(), estimateFiles());
}

// ------------------------------------------------------------ own address

bool FlockGateway::identifyWith(const char* ipText, uint16_t port)
{
    const uint32_t ip = parseIp(ipText);
    if (ip == 0 || port == 0 || !context_.endpoint) return false;
    // One byte more than the body, for the protocol byte in front. helloCheck() starts at that
    // byte, so it has to be in place, but sendDatagram() gets the data from the byte after it. The
    // check is made last, over the finished fields and the sixteen random bytes.
    uint8_t out[flock_op::kNodeCheckBody + 1] = {};
    i4_ram_file_class file(out, sizeof out, 0);
    file.write_8(frame::kPeerProtocol);
    file.write_8(flock_op::kNodeCheck);
    file.write_32(static_cast<uint32_t>(
        theConnectionOptions().you().getTagInt(specialTagName(TAGID_VERSION))));
    FlockServer::ownNode(context_).toNetwork(file);
    for (int i = 0; i < 4; ++i) file.write_32(static_cast<uint32_t>(std::rand()));
    helloCheck(out, flock_op::kNodeCheckBytes, flock_op::kNodeCheckSeed);
    return context_.endpoint->sendDatagram(ip, port, out + 1, flock_op::kNodeCheckBody);
}

// ---------------------------------------------------------------- firewall

void FlockGateway::reportVerdict(uint32_t verdict)
{
    // A verdict from a peer counts only while a test is running; one that comes late can't
    // overturn a decided state.
    if (firewall_.state() != FirewallTask::kTesting) return;
    firewall_.decide(verdict, nullptr);
}

void FlockGateway::retest()
{
    firewall_.retest();
    // With a share store, each shared file is handed to the firewall task again after the restart,
    // as if newly shared. Without one only the test restarts.
    if (!shareStore_) return;
    OwnedFileList shared;
    shareStore_->getAllSharedFiles(kShareListKind, shared);
    for (uint32_t i = 0; i < shared.count(); ++i)
        if (const FileMeta* file = shared.at(i)) firewall_.publishSourceOrQueue(file->getHash());
}

void FlockGateway::forwardPorts(uint16_t udpPort, uint16_t tcpPort)
{
    UPnPForwardThread::launch(udpPort, tcpPort, portForwardPauseMs_);
}

void FlockGateway::verdictReached(uint32_t verdict)
{
    // Before the display is told, as the verdict can switch the locator between the own address
    // and the buddy's.
    updateLocator();
    if (context_.ui) context_.ui->firewallVerdict(verdict);
}

ConnectionInterface* FlockGateway::connectTo(UserMeta& user, int& status)
{
    if (!connections_) {
        // The status is set here too, so the caller can read a reason next to the null result.
        status = kConnectRefused;
        return nullptr;
    }
    return connections_->newConnection(&user, status, true, 0);
}

bool FlockGateway::madeConnectionTo(const Hash128& id)
{
    if (!connections_ || id.isNull()) return false;
    // Filled with nothing but the id, as the key for the lookup. A connection the peer opened
    // usually comes from a temporary port, so the port comparison below tells it from one made
    // here.
    UserMeta user;
    user.setUserId(id);
    ConnectionInterface* connection = connections_->findConnection(&user);
    UserMeta* peer = connection ? connection->getPeer() : nullptr;
    // Made here: its far end is the peer's door.
    return peer && connection->remoteIp() == peer->address() && connection->remotePort() == peer->port();
}

void FlockGateway::setBuddyAddress(uint32_t ip, uint16_t port)
{
    PublishGateway::setBuddyAddress(ip, port);
}

bool FlockGateway::askFor(UserMeta* peer)
{
    return callAsker_->askFor(peer);
}

ConnectionService* FlockGateway::connectionService() const
{
    return connections_ ? connections_ : theConnectionService;
}

bool FlockGateway::mayCallBack(ConnectionInterface* from, uint32_t ip, uint16_t port)
{
    // Only the current buddy connection may ask for a call back, and only to a routable, allowed
    // address with a port.
    if (!from || from != firewall_.buddyConnection()) return false;
    if (!isRoutableIp(ip) || port == 0 || !theBlacklist.isAllowed(ip)) return false;
    const int64_t now = context_.clock ? context_.clock->nowMs() : 0;
    // Old entries go first, which frees places before the limit is tested. An entry blocks its
    // address and port until it is kCallBackQuietMs old. A refused repeat does not renew the time,
    // so asking again and again doesn't lengthen the wait.
    std::erase_if(callBacks_, [now](const CallBack& made) { return now - made.atMs >= kCallBackQuietMs; });
    for (const CallBack& made : callBacks_)
        if (made.ip == ip && made.port == port) return false;
    if (callBacks_.size() >= kMaxCallBacks) return false;
    callBacks_.push_back({ip, port, now});
    return true;
}

bool FlockGateway::getServerAddress(uint32_t&, uint16_t&)
{
    // Both arguments stay untouched, so the caller must not read them after this result.
    return false;
}

// ------------------------------------------------------------- publishing

void FlockGateway::publishFile(const FileMeta& strippedRecord)
{
    Application* app = Application::instance();
    // With no task thread to hand over to, the file is dealt with at once on the caller's thread.
    if (!app) {
        onFileShared(strippedRecord.getHash());
        return;
    }
    std::lock_guard<std::mutex> guard(sharedLock_);
    newlyShared_.push_back(strippedRecord.getHash());
    // One message serves all files added until it runs: three files shared in quick succession
    // give three hashes but a single message.
    if (sharedPosted_) return;
    sharedPosted_ = true;
    app->messageQ().post(new FilesSharedMessage(*this), 0);
}

void FlockGateway::takeSharedFiles()
{
    std::vector<Hash128> hashes;
    {
        // Taking the list and clearing the flag happen under the same lock, so a hash added
        // afterwards posts a new message and is not left behind. The loop runs without the lock,
        // so publishFile() need not wait for it.
        std::lock_guard<std::mutex> guard(sharedLock_);
        hashes.swap(newlyShared_);
        sharedPosted_ = false;
    }
    for (const Hash128& hash : hashes) onFileShared(hash);
}

void FlockGateway::onFileShared(const Hash128& fileHash)
{
    firewall_.publishSourceOrQueue(fileHash);
}

void FlockGateway::onPublished(const Service& entry, uint32_t count, uint32_t index)
{
    publishFile(entry, count, index);
}

void FlockGateway::publishFile(const Service& entry, uint32_t count, uint32_t index)
{
    // Only the call with index 0 goes on to publish keywords.
    if (index != 0) return;
    // The more a file is counted, the likelier its keywords are skipped this time. Up to 4 they
    // never are by this test; a count of 8 gives 0.0001 to the power 1/4, a chance of 0.1, and a
    // count of 80 gives about 0.79.
    if (count > 4 && i4_random_chance(std::pow(0.0001, 1.0 / (count * 0.5)))) return;
    if (!shareStore_) return;
    FileMeta* file = shareStore_->findSharedByHash(entry.serviceId);
    if (!file) return;
    char name[kNameBuffer + 1] = {};
    file->getTagTextById(TAGID_NAME, name, sizeof name);
    // A file without a name yields no keywords, and the key entry below is left out too.
    if (!name[0]) return;
    // Set before makeEntry runs, since each entry takes its tags from this record.
    file->setOrAddTagById(TAGID_AVAILABILITY, &count);

    // These entries live only until the method returns, so nobody may keep a reference to them.
    std::vector<std::unique_ptr<Service>> entries;
    // Files one record under one word: the MD4 hash of the word is the id it is found by, and the
    // file's hash tells which file is meant. The tags pass through a FileMeta to lose the
    // transient ones, which leaves the file's own record as it was.
    auto makeEntry = [&](const std::string& keyword) {
        auto service = std::make_unique<Service>();
        service->assign(file);
        service->serviceId = md4HashString(keyword.c_str());
        service->descId = file->getHash();
        FileMeta stripped;
        stripped.assign(service.get());
        stripped.removeTransientTags();
        service->assign(&stripped);
        return service;
    };
    for (const std::string& keyword : fileKeywords(name)) entries.push_back(makeEntry(keyword));
    // Shuffle, then the first five.
    for (size_t i = entries.size(); i > 1; --i) std::swap(entries[i - 1], entries[size_t(i4_random(int(i)))]);
    // A name with twelve keywords gets five of them published per call, and the shuffle lets later
    // calls reach others. With five or fewer all go out.
    for (size_t i = 0; i < entries.size() && i < size_t(kKeywordsPerFile); ++i)
        publish(*entries[i], false, 1.0, nullptr, 0);

    char key[kNameBuffer + 1] = {};
    const i4_str flagged = MetaTag::makeFlaggedName(0xFD, "pkey");
    file->getTagText(flagged.c_str(), key, sizeof key);
    // Published in the same way as a keyword, but outside the limit of five and the shuffle.
    if (key[0]) publish(*makeEntry(key), false, 1.0, nullptr, 0);
}

// ------------------------------------------------------------------ status

void FlockGateway::printDhtStatus()
{
    AppUI* ui = theAppUI();
    if (!ui) return;
    const uint32_t state = firewall_.getState();
    ui->printLine("%s", state == 0 ? "(open)" : state == 1 ? "(firewalled)" : "(unclear)");
    ui->printLine("ID: %s", context_.ownId.toHexString().c_str());
    const UserMeta& you = theConnectionOptions().you();
    // One string for each address, as both texts are needed in the same printLine() call.
    i4_str own, buddy;
    ui->printLine("%s:%d  (%s:%d)\n", ipToText(you.address(), own), int(you.port()),
                  ipToText(firewall_.getBuddyIp(), buddy), int(firewall_.getBuddyTcpPort()));
    ui->printLine("Users: %u   Files: %u", estimateUsers(), estimateFiles());
}

void FlockGateway::dumpContacts() const
{
    // Prints nothing before startUdp() or after stopUdp(), when there is no contact list.
    if (context_.contacts) context_.contacts->dump();
}
