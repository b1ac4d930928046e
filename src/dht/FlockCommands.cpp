/*
 * Implements the user commands of the node: each one reads its arguments, checks them, and then
 * acts on the gateway or posts a message. Bootstrap, firewall retest and search go through post,
 * while the other commands call the gateway directly within execute. Gateway, application and user
 * interface may each be absent, so they are tested before use. Output for the user goes through
 * say or printLine and is dropped when there is no user interface.
 */
#include "dht/FlockCommands.h"

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/app/Application.h"
#include "core/app/UserCommand.h"
#include "core/records/TagIdTable.h"
#include "core/strings/XMLStringTable.h"
#include "core/ui/AppUI.h"
#include "core/ui/PageViewer.h"
#include "dht/routing/ContactList.h"
#include "dht/routing/ContactRefresher.h"
#include "dht/FlockGateway.h"
#include "dht/FlockMessages.h"
#include "dht/node/FlockSettings.h"
#include "dht/directory/ServiceDirectory.h"
#include "i4min/string/i4_str.h"
#include "dht/reach/BuddyList.h"
#include "net/IPv4.h"
#include "share/search/SearchNode.h"

namespace {

constexpr int kInvalidArgumentsText = 28;
constexpr int32_t kLargestPort = 65535;

// The format must take exactly one string. Passing the text as an argument keeps a percent sign in
// it from being read as a format.
void say(const char* format, const char* text)
{
    if (AppUI* ui = theAppUI()) ui->printLine(format, text);
}

// Takes over the message, which must come from new. With an application it goes into the queue;
// without one it runs at once on the calling thread and is deleted here.
void post(MessageQMessage* message)
{
    if (Application* app = Application::instance()) app->messageQ().post(message, 0);
    else {
        message->execute();
        delete message;
    }
}

// A port of 1..65535 written in decimal digits only.
bool parsePort(const char* text, uint16_t& port)
{
    if (!text || !*text) return false;
    uint32_t value = 0;
    for (const char* c = text; *c; ++c) {
        if (*c < '0' || *c > '9') return false;
        value = value * 10 + uint32_t(*c - '0');
        // Checked after every digit, so value is at most 65535 before the next multiplication and
        // cannot overflow however long the text is. "65536" fails at its last digit, while "00080"
        // gives 80.
        if (value > uint32_t(kLargestPort)) return false;
    }
    if (value == 0) return false;
    port = uint16_t(value);
    return true;
}

// Four decimal numbers of 0..255 joined by dots, nothing else; not 0.0.0.0.
bool isDottedAddress(const char* text)
{
    if (!text) return false;
    int parts = 0;
    bool any = false;
    for (const char* c = text;; ++c) {
        if (*c >= '0' && *c <= '9') {
            const char* start = c;
            uint32_t value = 0;
            while (*c >= '0' && *c <= '9' && c - start < 4) value = value * 10 + uint32_t(*c++ - '0');
            if (value > 255 || c - start > 3) return false;
            any = any || value != 0;
            ++parts;
            if (*c == '\0') return parts == 4 && any;
            // A dot is stepped over by the loop's own increment. The next character must then be a
            // digit, so "1..2.3" and "1.2.3." are refused.
            if (*c != '.' || parts == 4) return false;
        } else {
            return false;
        }
    }
}

// The arguments "ip port"; false, with user text 28 printed, when either is
// missing or not an address or port.
bool addressArguments(UserCommand& command, std::string& ipText, uint16_t& port)
{
    const char* ip = command.nextArg();
    // A missing argument becomes an empty text, because a std::string cannot be set from null;
    // isDottedAddress then refuses it.
    ipText = ip ? ip : "";
    const char* portText = command.nextArg();
    // port is written only when both checks pass, so on failure it keeps the caller's value.
    if (isDottedAddress(ipText.c_str()) && parsePort(portText, port)) return true;
    say("%s", stringTable().getById(kInvalidArgumentsText));
    return false;
}

}  // namespace

void BootstrapSC::execute(UserCommand& command)
{
    std::string ipText;
    uint16_t port = 0;
    if (addressArguments(command, ipText, port)) post(new FlockBootstrapMessage(ipText.c_str(), port));
}

void RetestFirewallSC::execute(UserCommand&)
{
    say("%s", stringTable().lookupCStr("retestingFirewall", "Retesting the firewall..."));
    post(new FlockRetestFWMessage());
}

void ViewContactsSC::execute(UserCommand&)
{
    Application* app = Application::instance();
    // The viewer is reset before the first line and shown after the last, so the list must be
    // printed between the two calls.
    if (app) app->pageViewer().reset();
    say("%s", stringTable().lookupCStr("contactList", "Contact List:"));
    FlockGateway* gateway = theFlockGateway();
    if (gateway && gateway->contacts())
        gateway->contacts()->dumpBuckets(app && app->isMasterMode(), gateway->refresher().nodeCount());
    if (app) app->pageViewer().show();
}

// Builds an AND search from the words and an optional type. "blue sky -audio" searches for blue,
// requires "sky", and compares the type tag with "audio".
std::unique_ptr<ServiceSearch> FlockSearchSC::buildSearch(const std::vector<std::string>& arguments)
{
    std::vector<std::string> words;
    std::string type;
    bool typed = false;
    for (const std::string& argument : arguments) {
        if (!argument.empty() && argument[0] == '-') {
            // The argument after the dash is the type, wherever it stands; with several of them
            // the last one counts.
            type = argument.substr(1);
            typed = true;
        } else {
            words.push_back(argument);
        }
    }
    // Only a short first word makes the whole search fail. Later words that are too short are
    // skipped below.
    if (words.empty() || words[0].size() < kShortest) return nullptr;
    auto search = std::make_unique<ServiceSearch>(words[0].c_str());
    for (size_t i = 1; i < words.size(); ++i) {
        if (words[i].size() < kShortest) continue;
        i4_str lower(words[i].c_str());
        lower.toLower();
        search->addNode(new SN_FindStr(lower.c_str()), SEARCH_AND);
    }
    if (typed) {
        i4_str lower(type.c_str());
        lower.toLower();
        search->addNode(new SN_StrTagCompare(specialTagName(TAGID_TYPE), lower.c_str()), SEARCH_AND);
    }
    return search;
}

void FlockSearchSC::execute(UserCommand& command)
{
    std::vector<std::string> arguments;
    // At most four arguments are read, type included; further ones are ignored.
    for (int i = 0; i < 4; ++i) {
        const char* argument = command.nextArg();
        if (!argument) break;
        arguments.emplace_back(argument);
    }
    std::unique_ptr<ServiceSearch> search = buildSearch(arguments);
    if (!search) {
        say("%s", stringTable().lookupCStr("searchTooShort", "Search string must be longer than 2 characters."));
        return;
    }
    // The search now belongs to the message, and search is null from here on.
    post(new FlockSearchMessage(std::move(search), nullptr));
}

void SetFlockPortSC::execute(UserCommand& command)
{
    int32_t port = 0;
    const bool given = command.nextInt(port);
    AppUI* ui = theAppUI();
    // Without a user interface the command ends here, before the port could be changed.
    if (!ui) return;
    // With no number, or one below 1, the command only shows the current port. 70000 is refused
    // below, and 5000 is passed to the gateway.
    if (!given || port <= 0) {
        ui->printLine("%d", int(theFlockSettings().annexPort()));
        return;
    }
    if (port > kLargestPort) {
        ui->printLine("%s", stringTable().lookupCStr("STRINGS_INVALID_ARGUMENTS", "Invalid Arguments"));
        return;
    }
    if (FlockGateway* gateway = theFlockGateway()) gateway->setAnnexPort(uint32_t(port));
    // The number shown is read back from the settings, not taken from the argument.
    ui->printLine("%s %u", stringTable().lookupCStr("udpPortChangedTo", "UDP port changed to"),
                  theFlockSettings().annexPort());
}

void ViewDirectorySC::execute(UserCommand&)
{
    FlockGateway* gateway = theFlockGateway();
    if (!gateway) return;
    // Only the count line depends on the user interface; print is called either way.
    if (AppUI* ui = theAppUI())
        ui->printLine("%s %d", stringTable().lookupCStr("indexing", "Indexing:"),
                      int(gateway->directory().table().count()));
    gateway->directory().print();
}

void GetWNStatsSC::execute(UserCommand&)
{
    if (FlockGateway* gateway = theFlockGateway()) gateway->printDhtStatus();
}

void GetLocatorSC::execute(UserCommand& command)
{
    if (!command.nextArg()) {
        say("%s", stringTable().getById(kInvalidArgumentsText));
        return;
    }
    // If getLocator returns a temporary string, it lives until say has finished, so the pointer
    // stays valid for the call.
    if (FlockGateway* gateway = theFlockGateway()) say("%s", gateway->getLocator().c_str());
}

void UDPVerifySC::execute(UserCommand& command)
{
    std::string ipText;
    uint16_t port = 0;
    if (!addressArguments(command, ipText, port)) return;
    if (FlockGateway* gateway = theFlockGateway()) gateway->identifyWith(ipText.c_str(), port);
}

void ForceBuddySC::execute(UserCommand& command)
{
    std::string ipText;
    uint16_t port = 0;
    if (!addressArguments(command, ipText, port)) return;
    // parseIp gets only text that isDottedAddress has accepted, so it never sees a host name or
    // 0.0.0.0.
    if (FlockGateway* gateway = theFlockGateway()) gateway->firewall().setForcedCandidate(parseIp(ipText.c_str()), port);
}

void ViewBuddiesSC::execute(UserCommand&)
{
    if (FlockGateway* gateway = theFlockGateway()) gateway->buddies().dump();
}

void UPnPTestSC::execute(UserCommand&)
{
    if (FlockGateway* gateway = theFlockGateway()) gateway->firewall().tryUPnP();
}
