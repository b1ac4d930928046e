/*
 * Carries out console commands for help, search results, downloads and the admin settings.
 * Arguments are taken from the UserCommand one after another, and the lines printed here are
 * skipped when there is no AppUI. The view and download commands pick results by a number counted
 * from 1, and the search command empties its result list before a new search runs. Admin changes
 * go into the shared AdminOptions, which the options view reads back.
 */
#include "app/ClientCommands.h"

#include <memory>
#include <string>

#include "app/AdminOptions.h"
#include "app/ResultList.h"
#include "core/app/Application.h"
#include "core/app/UserCommand.h"
#include "core/records/Service.h"
#include "core/strings/XMLStringTable.h"
#include "core/ui/AppUI.h"
#include "core/ui/PageViewer.h"
#include "dht/node/FlockSettings.h"
#include "net/ConnectionOptions.h"
#include "net/ConnectionService.h"
#include "share/records/FileMeta.h"
#include "transfer/gateway/TransferGateway.h"
#include "transfer/gateway/TransferMessages.h"
#include "transfer/TransferSettings.h"

namespace {

AppUI* ui()
{
    return theAppUI();
}

const char* text(const char* key, const char* builtin)
{
    return stringTable().lookupCStr(key, builtin);
}

// The next argument as a number; 0 when it is missing or no number.
int32_t numberArgument(UserCommand& command)
{
    int32_t n = 0;
    // Sets n again on failure, so the result does not depend on what nextInt left there. Callers
    // can use 0 for "no number" because results start at 1.
    if (!command.nextInt(n)) n = 0;
    return n;
}

}  // namespace

PrintWNHelpSC::PrintWNHelpSC(const char* word, const char* help) : ServantCommand(word, help) {}

void PrintWNHelpSC::execute(UserCommand&)
{
    Application* app = Application::instance();
    if (!app) return;
    app->pageViewer().reset();
    app->printHelp();
    if (AppUI* out = ui()) out->printLine("%s", kClientWebPageLine);
}

ViewWNResultsSC::ViewWNResultsSC(const ResultList& results, const char* help)
    : ServantCommand("vr", help), results_(results)
{
}

void ViewWNResultsSC::execute(UserCommand& command)
{
    const int32_t n = numberArgument(command);
    // "vr 3" prints the third result alone; "vr", "vr 0" and "vr -2" all fall through to the whole
    // list.
    if (n >= 1) {
        results_.printOne(n);
        return;
    }
    if (Application* app = Application::instance()) app->pageViewer().reset();
    results_.printAll();
}

WNDownloadSC::WNDownloadSC(const ResultList& results, const char* help)
    : ServantCommand("d", help), results_(results)
{
}

void WNDownloadSC::execute(UserCommand& command)
{
    const int32_t n = numberArgument(command);
    // The result is a copy owned here, so clearing the list later does not affect it. A number
    // below 1 skips the lookup and ends in the same message as a number that finds nothing.
    std::unique_ptr<Service> result = n >= 1 ? results_.copyOf(n) : nullptr;
    if (!result) {
        if (AppUI* out = ui()) out->printLine("%s", "Invalid Result number\n");
        return;
    }
    // The record of the file: the result's tags, and its description id as
    // the file hash.
    FileMeta record(static_cast<const Meta&>(*result));
    // Must come before postDownload, which is handed the finished record.
    record.setHash(result->descId);
    postDownload(record);
}

ViewWNOptionsSC::ViewWNOptionsSC(const char* help) : ServantCommand("vo", help) {}

void ViewWNOptionsSC::execute(UserCommand&)
{
    AppUI* out = ui();
    if (!out) return;
    ConnectionOptions& options = theConnectionOptions();
    const AdminOptions& admin = theAdminOptions();
    const TransferSettings& transfer = theTransferSettings();
    Application* app = Application::instance();

    out->printLine("Name:\t\t\t%s", options.you().getDisplayName().c_str());
    out->printLine("Max Download Speed:\t%.2f", options.getMaxDown());
    out->printLine("Max Upload Speed:\t%.2f", options.getMaxUp());
    out->printLine("Line Speed Down:\t%.2f", options.lineDown());
    // The cast keeps the low 16 bits, so the number printed lies within 0 to 65535; it is 0 while
    // there is no connection service.
    out->printLine("TCP Port:\t\t%d", int(theConnectionService ? uint16_t(theConnectionService->doorPort()) : 0));
    out->printLine("UDP Port:\t\t%d", int(theFlockSettings().annexPort()));
    out->printLine("Admin Port:\t\t%d", int(admin.doorPort()));
    out->printLine("Admin Name:\t\t%s", admin.name().c_str());
    // The temporary string from password() lives until the whole call ends, so its c_str() stays
    // valid while printLine runs.
    out->printLine("Admin Pass:\t\t%s", admin.password().c_str());
    out->printLine("Verbose:\t\t%d", out->isVerbose() ? 1 : 0);
    out->printLine("SaveCorrupted:\t\t%d", int(transfer.saveCor));
    out->printLine("MaxConnections:\t\t%d", int(options.maxCon()));
    out->printLine("ScreenLines:\t\t%d", app ? app->pageViewer().linesPerPage() : 0);
    out->printLine("Allow Private Messages:\t\t%d", int(transfer.pmAllow));
    out->printLine("Allow Viewing of Files:\t\t%d", int(transfer.frAllow));
}

SetAdminPortSC::SetAdminPortSC() : ServantCommand("aport", "") {}

void SetAdminPortSC::execute(UserCommand& command)
{
    AppUI* out = ui();
    int32_t port = 0;
    // Without a readable number the command is a query and prints the stored port. "aport 0" does
    // give a number, so it goes on to setDoorPort and is refused there.
    if (!command.nextInt(port)) {
        if (out) out->printLine("%d", int(theAdminOptions().doorPort()));
        return;
    }
    if (!theAdminOptions().setDoorPort(port)) {
        if (out) out->printLine("%s", text("STRINGS_INVALID_ARGUMENTS", "Invalid Arguments"));
        return;
    }
    if (out) out->printLine("%s", text("portWillChange", "Port will change when you restart."));
}

SetAdminNamePassSC::SetAdminNamePassSC(const char* help) : ServantCommand("pass", help) {}

void SetAdminNamePassSC::execute(UserCommand& command)
{
    const char* name = command.nextArg();
    // Read in a separate statement because C++ does not fix the order in which call arguments are
    // evaluated, and the name must be taken first.
    const char* password = name ? command.nextArg() : nullptr;
    if (name && password) {
        theAdminOptions().setLogin(name, password);
    } else {
        // Anything short of two arguments clears the login: "pass bob" does not keep the old
        // password, it empties both texts.
        theAdminOptions().setLogin("", "");
    }
}

WendrelCLCSearchSC::WendrelCLCSearchSC(ResultList& results, const char* help) : FlockSearchSC(help), results_(results)
{
}

void WendrelCLCSearchSC::execute(UserCommand& command)
{
    // Cleared before the base class runs, so old results do not mix with new ones. The old list is
    // gone even if the base command then does nothing with its arguments.
    results_.clear();
    FlockSearchSC::execute(command);
}
