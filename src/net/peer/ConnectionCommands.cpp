/*
 * Carries out the console commands that show or change the door port, the own name, the peer
 * listing and the connection limit. The port and limit commands print the current value when
 * called without an argument, and check a given one before they change anything. The commands keep
 * no settings themselves: they work on the process-wide connection service and the shared
 * connection options, and those that need the service do nothing without one.
 */
#include "net/peer/ConnectionCommands.h"

#include "core/app/Servant.h"
#include "core/app/UserCommand.h"
#include "core/strings/XMLStringTable.h"
#include "core/ui/AppUI.h"
#include "i4min/string/i4_str.h"
#include "net/ConnectionOptions.h"
#include "net/peer/BWConnectionService.h"
#include "net/peer/ConnectionInterface.h"
#include "net/peer/UserMeta.h"
#include "net/pool/STSocketPool.h"

namespace {

const char* text(const char* key, const char* builtin)
{
    return stringTable().lookupCStr(key, builtin);
}

void printInvalidArguments()
{
    uiPrintLine("%s", text("STRINGS_INVALID_ARGUMENTS", "Invalid Arguments"));
}

}  // namespace

// -------------------------------------------------------------------- port

SetDoorPortSC::SetDoorPortSC(const char* help) : ServantCommand("port", help) {}

void SetDoorPortSC::execute(UserCommand& command)
{
    ConnectionService* service = theConnectionService;
    if (!service) return;
    int32_t port = 0;
    // Tested before parsing, so that a bare "port" shows the value instead of counting as a bad
    // number.
    if (!command.restOfLine()) {
        uiPrintLine("%d", int(service->doorPort()));
        return;
    }
    // Only the upper end is refused here; a negative number passes and becomes 0 below. So 70000
    // prints the error, while -5 asks for port 0.
    if (!command.nextInt(port) || port > 65535) {
        printInvalidArguments();
        return;
    }
    if (port < 0) port = 0;
    // Read before the change, or the line printed below would show the new port twice. The
    // right-hand number there is the port asked for, not one read back from the service.
    const int old = int(service->doorPort());
    service->changeDoorPort(port);
    uiPrintLine("%d --> %d", old, int(port));
}

void SetDoorPortMQM::execute()
{
    // The service is looked up when the message runs, not when it is made, as it may be gone by
    // then.
    if (theConnectionService) theConnectionService->changeDoorPort(port_);
}

// -------------------------------------------------------------------- name

SetNameSC::SetNameSC(const char* help) : ServantCommand("name", help) {}

void SetNameSC::execute(UserCommand& command)
{
    const char* name = command.nextArg();
    if (!name || !*name) {
        uiPrintAndLog("%s", "Invalid arguments.\n");
        return;
    }
    UserMeta& you = theConnectionOptions().you();
    you.setName(name);
    you.setDisplayName(name);
}

// ---------------------------------------------------------------------- vp

ViewPeersSC::ViewPeersSC(const Servant* servant, const char* help)
    : ServantCommand("vp", help), servant_(servant)
{
}

void ViewPeersSC::execute(UserCommand&)
{
    ConnectionService* service = theConnectionService;
    if (!service) return;
    uiPrintLine("%d %s.", int(service->connectionCount()), text("connections", "Connections"));

    // Master mode returns from this branch even when there is no pool, so the numbered peer list
    // never follows it.
    if (servant_ && servant_->isMasterMode()) {
        BWConnectionService* bw = theBWConnectionService();
        if (bw && bw->pool()) {
            bw->pool()->dump();
            uiPrintLine("%s: %.1f %.1f", text("total", "Total"), bw->pool()->receivedRate(),
                         bw->pool()->sentRate());
        }
        return;
    }
    int number = 0;
    // The iterator wants a non-const list; the loop only reads it.
    LLIterator it(const_cast<LL&>(service->connections()));
    while (auto* connection = static_cast<ConnectionInterface*>(it.next())) {
        UserMeta* peer = connection->getPeer();
        // A connection without a peer record is still numbered, with an empty name.
        i4_str name = peer ? peer->getName() : i4_str("");
        uiPrintLine("(%d) %s", ++number, name.c_str());
    }
}

// -------------------------------------------------------------------- mcon

SetMaxConnectionsSC::SetMaxConnectionsSC(const char* help) : ServantCommand("mcon", help) {}

void SetMaxConnectionsSC::execute(UserCommand& command)
{
    ConnectionOptions& options = theConnectionOptions();
    if (!command.restOfLine()) {
        uiPrintLine("%d", int(options.maxCon()));
        return;
    }
    int32_t value = 0;
    // Zero is accepted, and makes the peer door's bound 0 as well.
    if (!command.nextInt(value) || value < 0) {
        // Loading ignores a negative limit; so does the command.
        printInvalidArguments();
        return;
    }
    options.setMaxCon(value);
    uiPrintLine("%s", text("done", "Done."));
}
