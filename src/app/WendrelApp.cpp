#include "app/WendrelApp.h"

#include "app/AdminOptions.h"
#include "app/AppExtension.h"
#include "app/FlockTransferBridge.h"
#include "app/ResultList.h"
#include "app/WendrelCLCUI.h"
#include "core/lists/LL.h"
#include "core/options/AppOptions.h"
#include "core/records/TagIdTable.h"
#include "core/strings/XMLStringTable.h"
#include "crypt/KeyRing.h"
#include "dht/FlockCommands.h"
#include "dht/FlockGateway.h"
#include "i4min/net/i4_protocol.h"
#include "i4min/string/i4_str.h"
#include "net/peer/ConnectionCommands.h"
#include "net/peer/BWConnectionService.h"
#include "net/ConnectionService.h"
#include "net/TheProtocol.h"
#include "share/store/BCPAccessGateway.h"
#include "transfer/gateway/TransferGateway.h"
#include "transfer/TransferSettings.h"

#include <sys/random.h>
#include <unistd.h>

#include <ctime>

#include "i4min/time/i4_time.h"

namespace {

// A seed from the system's random source, so that clients started in the
// same second draw different user ids and ports; the clock when the source
// has nothing to give.
uint32_t systemRandomSeed()
{
    uint32_t seed = 0;
    if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) != ssize_t(sizeof seed) || seed == 0)
        seed = static_cast<uint32_t>(std::time(nullptr)) ^ (static_cast<uint32_t>(getpid()) << 16) ^
               static_cast<uint32_t>(i4_clock());
    return seed;
}

// The key ring lives from before main to exit; the client itself never fills,
// loads or saves it.
[[maybe_unused]] const KeyRing& processKeyRing = theKeyRing();

}  // namespace

WendrelApp::WendrelApp(LL* arguments, WendrelCLCUI* ui)
    : Application(), results_(std::make_unique<ResultList>()), ui_(ui)
{
    i4_seed_random(systemRandomSeed());
    // Search results that pass the filter reach the console UI, which keeps
    // them here.
    if (ui_) ui_->attachResults(results_.get());
    GorbleOptions& settings = theGorbleOptions();
    if (arguments) settings.setBaseDirectory(arguments, "");
    settings.load();

    initSpecialTagTable();

    // Sockets are opened through one protocol object; a leftover one is
    // replaced.
    delete theProtocol;
    theProtocol = i4_new_tcpip_protocol(nullptr);

    connectionService_ =
        new BWConnectionService(BWConnectionService::kProtocolByte, BWConnectionService::kDefaultDoorPort);

    // The DHT; it becomes the connection layer's DHT link.
    dht_ = new FlockGateway(connectionService_, ui);
    // A firewalled node maps its ports first when a router's port mapper
    // exists and the user allows it ("upnpEnabled").
    dht_->setPortMappingSwitch([] { return theTransferSettings().upnpEnabled; });
    // Every download made from now on searches for sources through it.
    dhtBridge_ = std::make_unique<FlockTransferBridge>(*dht_);
    // The share store publishes every newly shared file through the DHT.
    shareStore_ = new BCPAccessGateway(dht_);
    dht_->setShareStore(shareStore_);

    // The transfer side: the peer messages of transfers are registered now,
    // the rest starts with the services.
    transfer_ = new TransferGatewayImp(shareStore_, connectionService_);

    // The parts above the application (friends and chat) add their handlers.
    if (AppExtension* extension = appExtension()) extension->build(*connectionService_);

    registerCommands();
}

WendrelApp::~WendrelApp()
{
    if (ui_) ui_->attachResults(nullptr);
    if (AppExtension* extension = appExtension()) {
        if (connectionService_) extension->takeDown(*connectionService_);
    }
    delete transfer_;
    transfer_ = nullptr;
    if (shareStore_) shareStore_->shutdown();
    delete shareStore_;
    shareStore_ = nullptr;
    dhtBridge_.reset();
    delete dht_;
    dht_ = nullptr;
    delete connectionService_;
    connectionService_ = nullptr;
    delete theProtocol;
    theProtocol = nullptr;
}

void WendrelApp::addResult(Service* entry)
{
    results_->add(entry);
}

void WendrelApp::clearResults()
{
    results_->clear();
}

void WendrelApp::startServices()
{
    Application::startServices();
    // Own-user record, limits, blacklist, then the door.
    connectionService_->loadOptions();
    // Contact file path and UDP port, then the UDP side.
    dht_->loadSettings();
    dht_->startUdp();
    // Transfer settings, the shared incoming directory and the downloads of
    // the temp directory, before the share store loads its files.
    transfer_->start();
    // The friend list.
    if (AppExtension* extension = appExtension()) extension->start();
    // known.met, share.dat, then a refresh of the shared directories, which
    // starts the hasher.
    shareStore_->load();
    // Display names of the special tag rows and the priority names.
    applyStartupTexts();
    // The download pool joins the task thread and hears connection events.
    transfer_->startTasks();
    // Memory that peers made the client hold goes back once they leave.
    taskThread().addTask(&memoryTrim_);
    // The friend list and the message pool hear connection events.
    if (AppExtension* extension = appExtension()) extension->listen(*connectionService_);
    // The remote controller's port and login.
    theAdminOptions().load(&theGorbleOptions());
}

void WendrelApp::saveSettings()
{
    // known.met and share.dat.
    shareStore_->save();
    transfer_->saveSettings();
    if (AppExtension* extension = appExtension()) extension->save();
    // contact.dat and the UDP port.
    dht_->saveSettings();
    connectionService_->saveOptions();
    theAdminOptions().save(&theGorbleOptions());
    // The options document goes last, so that every part's keys are in it.
    Application::saveSettings();
}

void WendrelApp::shutdown()
{
    Application::shutdown();
    // The hasher watches the running flag and has ended by now; this joins it.
    shareStore_->shutdown();
    // Every download closes and writes its state file.
    transfer_->shutdown();
    connectionService_->shutdown();
    dht_->stopUdp();
}
