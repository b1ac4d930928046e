#include "app/WendrelApp.h"

#include "app/AppExtension.h"
#include "app/ClientCommands.h"
#include "app/WendrelCLCUI.h"
#include "core/app/CoreCommands.h"
#include "core/lists/LL.h"
#include "core/options/AppOptions.h"
#include "core/records/TagIdTable.h"
#include "core/strings/XMLStringTable.h"
#include "crypt/KeyRing.h"
#include "i4min/net/i4_protocol.h"
#include "i4min/string/i4_str.h"
#include "net/peer/ConnectionCommands.h"
#include "net/peer/BWConnectionService.h"
#include "net/TheProtocol.h"
#include "share/store/BCPAccessGateway.h"
#include "transfer/AllowCommands.h"
#include "transfer/DownloadCommands.h"
#include "transfer/TransferGateway.h"

namespace {

// The key ring lives from before main to exit; the client itself never fills,
// loads or saves it.
[[maybe_unused]] const KeyRing& processKeyRing = theKeyRing();

// The help text under the key, the built-in text when the table has none.
i4_str lookupHelp(const char* key, const char* builtin)
{
    i4_str text(builtin);
    stringTable().lookup(key, text);
    return text;
}

}  // namespace

WendrelApp::WendrelApp(LL* arguments, WendrelCLCUI* ui) : Application(), ui_(ui)
{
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

    // The share store; nothing publishes its files until the DHT exists.
    shareStore_ = new BCPAccessGateway(nullptr);

    // The transfer side: the peer messages of transfers are registered now,
    // the rest starts with the services.
    transfer_ = new TransferGatewayImp(shareStore_, nullptr, connectionService_);

    // The parts above the application (friends and chat) add their handlers.
    if (AppExtension* extension = appExtension()) extension->build(*connectionService_);

    registerCommands();
}

WendrelApp::~WendrelApp()
{
    if (AppExtension* extension = appExtension()) {
        if (connectionService_) extension->takeDown(*connectionService_);
    }
    delete transfer_;
    transfer_ = nullptr;
    if (shareStore_) shareStore_->shutdown();
    delete shareStore_;
    shareStore_ = nullptr;
    delete connectionService_;
    connectionService_ = nullptr;
    delete theProtocol;
    theProtocol = nullptr;
}

void WendrelApp::registerCommands()
{
    LL& general = generalCommands();

    i4_str helpText("?\n\tPrint help");
    stringTable().lookup("helpHelp", helpText);
    for (const char* word : {"?", "help"}) {
        auto* help = new PrintWNHelpSC(word);
        help->setHelp(helpText.c_str());
        general.append(help);
    }

    general.append(new EchoSC());
    general.append(new SetScreenLinesSC());
    general.append(new SetMasterSC());
    general.append(new SetMaxConnectionsSC(
        lookupHelp("helpMcon", "mcon #\n\tSets max. number of connections from peers allowed to your machine").c_str()));
    general.append(new SetNameSC(lookupHelp("helpName", "name [desired name]\n\tChange your user name").c_str()));
    general.append(new SetDoorPortSC(
        lookupHelp("helpPort",
                 "port #\n\tSets the TCP port that you listen for other clients on. Takes effect upon restart.")
            .c_str()));
    general.append(new QuitSC());
    general.append(new SetVerboseSC());
    general.append(new ViewPeersSC(this, lookupHelp("helpVp", "vp\n\tView connections to other clients").c_str()));

    // Downloads: from a link first, so that a download can be started with
    // its sources; then the list and the per-download command.
    general.append(new DownloadFromLinkSC(
        lookupHelp("helpDllink",
                   "dllink\n\tStarts a download from an ql4z-link\n\tExample: dllink "
                   "ql4z://|file|<filename>|<size in bytes>|<hash>|")
            .c_str()));
    general.append(new ViewDownloadsSC(lookupHelp("helpVd", "vd\n\tView downloads").c_str()));
    general.append(new ModifyDownloadSC(
        lookupHelp("helpM",
                   "m # [option] [# is the number displayed in the download view]\n\tModify download\n\tc -cancel "
                   "the download\n\tp -pause the download\n\tr -resume the download\n\tl -change download "
                   "priority to low\n\tn -change download priority to normal\n\th -change download priority to "
                   "high\n\tH -change download priority to highest\n\tv -view the details of the download")
            .c_str()));
    general.append(new SetPriMsgAllowSC(
        lookupHelp("helpPral", "pral #\n\tAllow private messages (0=yes, 1=no, 2=only friends)").c_str()));
    general.append(new SetFriendAllowSC(
        lookupHelp("helpFral", "fral #\n\tAllow files to be viewed (0=yes, 1=no, 2=only friends)").c_str()));

    if (AppExtension* extension = appExtension()) extension->registerCommands(general, *connectionService_);
}

void WendrelApp::startServices()
{
    Application::startServices();
    // Own-user record, limits, blacklist, then the door.
    connectionService_->loadOptions();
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
    // The friend list and the message pool hear connection events.
    if (AppExtension* extension = appExtension()) extension->listen(*connectionService_);
}

void WendrelApp::saveSettings()
{
    // known.met and share.dat.
    shareStore_->save();
    transfer_->saveSettings();
    if (AppExtension* extension = appExtension()) extension->save();
    connectionService_->saveOptions();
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
}
