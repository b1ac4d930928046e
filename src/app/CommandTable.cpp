// The console command table of the client: every command word in the order
// the help lists them, with the key and built-in text of its help.
#include "app/AppExtension.h"
#include "app/ClientCommands.h"
#include "app/TestSearchCommands.h"
#include "app/WendrelApp.h"
#include "core/app/CoreCommands.h"
#include "core/lists/LL.h"
#include "core/strings/XMLStringTable.h"
#include "dht/FlockCommands.h"
#include "i4min/string/i4_str.h"
#include "net/peer/ConnectionCommands.h"
#include "transfer/download/DownloadCommands.h"
#include "transfer/gateway/TransferCommands.h"
#include "transfer/gateway/TransferGateway.h"

#include <algorithm>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Decides how a row's command reaches its list. General commands are gathered and sorted first;
// master commands are appended at once, so for them the order of the rows is the final order.
enum class CommandList { general, master };

// One command to be made. make is called once per row with the looked-up help text; rows without a
// key ignore that argument. It is a std::function because many rows capture locals or this, which
// a plain function pointer could not hold.
struct CommandRow {
    const char* helpKey;  // null: no help, hidden from "?"
    const char* builtinHelp;
    CommandList list;
    std::function<ServantCommand*(const char* help)> make;
};

// The help text under the key, the built-in text when the table has none;
// empty without a key.
i4_str lookupHelp(const char* key, const char* builtin)
{
    // The built-in text goes in first and stays unless the table supplies another. Without a key
    // it is dropped, so such a row gets an empty text whatever its builtinHelp says.
    i4_str text(key ? builtin : "");
    if (key) stringTable().lookup(key, text);
    return text;
}

}  // namespace

// Works in stages: the rows make their commands, the transfer side and the extension add theirs,
// and the general ones are then sorted by command word and appended. transfer_ must be set before
// the call, and so must connectionService_ when an extension is installed. Nothing is cleared
// first, so a second call would append a second set of commands.
void WendrelApp::registerCommands()
{
    // ViewWNResultsSC and WNDownloadSC store this reference, so the result list must outlive the
    // commands made here.
    const ResultList& found = results();
    DLPool& pool = transfer_->downloads();
    // For commands whose constructor takes no help text: sets it afterwards and hands the same
    // pointer back, so that a row's lambda stays a single expression.
    auto withHelp = [](ServantCommand* command, const char* help) {
        command->setHelp(help);
        return command;
    };

    // Built anew on each call, not static, because the lambdas capture this call's locals by
    // reference. Moving a general row does not move its command in the help, since the sort below
    // decides that; a new general command also needs its word in kGeneralOrder. "?" and "help" are
    // separate commands that share one help key.
    const CommandRow rows[] = {
        {"helpHelp", "?\n\tPrint help", CommandList::general,
         [](const char* help) { return new PrintWNHelpSC("?", help); }},
        {"helpHelp", "?\n\tPrint help", CommandList::general,
         [](const char* help) { return new PrintWNHelpSC("help", help); }},
        {nullptr, "", CommandList::general, [](const char*) { return new SetAdminPortSC(); }},
        {"helpBoot",
         "boot ip port\n\tBootstrap from the specified ip and port (UDP)\n\tExample: boot 192.168.0.4 7893",
         CommandList::general, [](const char* help) { return new BootstrapSC(help); }},
        {"helpD", "d #\n\tDownload a search result. Where # is the number of the result\n\tExample: d 5",
         CommandList::general, [&found](const char* help) { return new WNDownloadSC(found, help); }},
        {"helpDllink",
         "dllink\n\tStarts a download from an ql4z-link\n\tExample: dllink ql4z://|file|<filename>|<size in "
         "bytes>|<hash>|",
         CommandList::general, [&pool](const char* help) { return new DownloadFromLinkSC(pool, help); }},
        {"helpEcho", "echo\n\tEcho a string to the console", CommandList::general,
         [&](const char* help) { return withHelp(new EchoSC(), help); }},
        {"helpG", "g\n\tGet stats", CommandList::general, [](const char* help) { return new GetWNStatsSC(help); }},
        {"helpLines", "lines #\n\tSets the number of screen lines wendrel thinks you have", CommandList::general,
         [&](const char* help) { return withHelp(new SetScreenLinesSC(), help); }},
        {"helpM",
         "m # [option] [# is the number displayed in the download view]\n\tModify download\n\tc -cancel the "
         "download\n\tp -pause the download\n\tr -resume the download\n\tl -change download priority to "
         "low\n\tn -change download priority to normal\n\th -change download priority to high\n\tH -change "
         "download priority to highest\n\tv -view the details of the download",
         CommandList::general, [&pool](const char* help) { return new ModifyDownloadSC(pool, help); }},
        {nullptr, "", CommandList::general, [](const char*) { return new SetMasterSC(); }},
        {"helpMcon", "mcon #\n\tSets max. number of connections from peers allowed to your machine",
         CommandList::general, [](const char* help) { return new SetMaxConnectionsSC(help); }},
        {"helpName", "name [desired name]\n\tChange your user name", CommandList::general,
         [](const char* help) { return new SetNameSC(help); }},
        {"helpPass",
         "pass (name password)\n\tSets the name and password to allow a remote controller\n\tof this client. If "
         "name ans password are left blank then the username\n\tand password are cleared and no remote control is "
         "allowed\n\tExample: pass tavik mavlorn",
         CommandList::general, [](const char* help) { return new SetAdminNamePassSC(help); }},
        {"helpPort", "port #\n\tSets the TCP port that you listen for other clients on. Takes effect upon restart.",
         CommandList::general, [](const char* help) { return new SetDoorPortSC(help); }},
        {"helpQ", "q\n\tQuit", CommandList::general, [&](const char* help) { return withHelp(new QuitSC(), help); }},
        {"helpRetest", "retest\n\tRetest to see if you are firwalled", CommandList::general,
         [](const char* help) { return new RetestFirewallSC(help); }},
        {"helpS",
         "s searchstring (-searchtype[Audio, Video, Image, Pro, Doc, Col ])\n\tsearch\n\tExample: s fat day -Audio",
         CommandList::general, [](const char* help) { return new FlockSearchSC(help); }},
        {"helpUport", "uport #\n\tSets the UDP port that you listen for other clients on. Takes effect upon restart",
         CommandList::general, [](const char* help) { return new SetFlockPortSC(help); }},
        {"helpVc", "vc\n\tView contacts", CommandList::general,
         [](const char* help) { return new ViewContactsSC(help); }},
        {"helpVd", "vd\n\tView downloads", CommandList::general,
         [&pool](const char* help) { return new ViewDownloadsSC(pool, help); }},
        {"helpVerbose", "verbose (-)\n\tSets debugging messages on or off(-)", CommandList::general,
         [&](const char* help) { return withHelp(new SetVerboseSC(), help); }},
        {"helpVo", "vo\n\tView options", CommandList::general,
         [](const char* help) { return new ViewWNOptionsSC(help); }},
        {"helpVp", "vp\n\tView connections to other clients", CommandList::general,
         [this](const char* help) { return new ViewPeersSC(this, help); }},
        {nullptr, "", CommandList::master, [](const char*) { return new ViewDirectorySC(); }},
        {"helpVr", "vr\n\tView results", CommandList::general,
         [&found](const char* help) { return new ViewWNResultsSC(found, help); }},
    };

    // The transfer side and the installed extension make their own command
    // objects; they join the general list at their places in the table's
    // order.
    std::vector<ServantCommand*> general;
    for (const CommandRow& row : rows) {
        // Owns the text behind the pointer given to make; it lives until the end of this pass of
        // the loop.
        const i4_str help = lookupHelp(row.helpKey, row.builtinHelp);
        ServantCommand* command = row.make(help.c_str());
        if (row.list == CommandList::master)
            masterCommands().append(command);
        else
            general.push_back(command);
    }
    // Collects commands from both outside sources before they are merged. The transfer side
    // registers first, which matters only between commands that get the same place in the sort.
    LL made;
    registerTransferCommands(made);
    if (AppExtension* extension = appExtension()) extension->registerCommands(made, *connectionService_);
    // The list hands back its entries without their type and the cast is unchecked, so whatever
    // registers into it must append ServantCommand pointers only.
    for (uint32_t i = 0; i < made.count(); ++i) general.push_back(static_cast<ServantCommand*>(made.getAt(i)));

    // The order of the general list, matched by word. Position counts, not the alphabet: "ups"
    // stands after "vu". A word that no command carries has no effect, so commands of an absent
    // extension may stay listed.
    static const char* const kGeneralOrder[] = {
        "?",      "help",    "a",     "a+",    "adds",  "afr",   "afri",  "aport", "boot",    "d",
        "dld",    "dllink",  "dumax", "echo",  "fral",  "g",     "gfr",   "horde", "in",      "line",
        "lines",  "m",       "master", "mcon", "name",  "pass",  "port",  "pral",  "q",       "refresh",
        "retest", "rfr",     "s",     "save",  "space", "sup",   "temp",  "u",     "uport",   "vc",
        "vd",     "verbose", "vf",    "vo",    "vp",    "vpart", "vq",    "vs",    "vso",     "vu",
        "ups",    "vr"};
    // A command's sort key is the index of its word, compared by content and case: "?" gives 0,
    // "d" gives 9 and "vr" gives 51. An unlisted word gives the array's length, 52, and so sorts
    // behind every listed one.
    auto place = [](const ServantCommand* command) {
        const std::string word = command->name();
        const auto* end = std::end(kGeneralOrder);
        return std::find_if(std::begin(kGeneralOrder), end, [&](const char* w) { return word == w; }) -
               std::begin(kGeneralOrder);
    };
    // Stable, so that equal places keep the order of gathering: rows, then transfer commands, then
    // the extension's. Two unlisted commands both get 52 and end up last, in the order they were
    // registered.
    std::stable_sort(general.begin(), general.end(),
                     [&](const ServantCommand* a, const ServantCommand* b) { return place(a) < place(b); });
    // Appending waits until the sort is done, because the order of these calls is the order of the
    // list.
    for (ServantCommand* command : general) generalCommands().append(command);
    // The DHT test commands: master mode only, no help.
    testsearch::registerCommands(masterCommands());
}
