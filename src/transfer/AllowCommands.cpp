/*
 * Two text commands, each setting one permission value in the shared transfer settings. Both pass
 * their argument through readAllow, which either yields a checked value or prints the present
 * setting and the usage text, so execute stores and reports a change only after a true answer. The
 * change is made in memory; nothing here calls save.
 */
#include "transfer/AllowCommands.h"

#include "core/app/UserCommand.h"
#include "core/strings/XMLStringTable.h"
#include "core/ui/AppUI.h"
#include "transfer/TransferSettings.h"

namespace {

const char* text(const char* key, const char* builtin) { return stringTable().lookupCStr(key, builtin); }

// Reads 0, 1 or 2 into value; anything else prints the current value and
// the usage line and answers false.
bool readAllow(UserCommand& command, uint32_t current, uint32_t& value)
{
    int32_t number = 0;
    // The sign is tested apart and the limit is cast to signed, so -1 is refused instead of
    // turning into a huge unsigned number.
    if (command.nextInt(number) && number >= 0 && number < static_cast<int32_t>(TransferSettings::kAllowLimit)) {
        value = static_cast<uint32_t>(number);
        return true;
    }
    uiPrintLine("%s : %d", text("current", "current"), static_cast<int>(current));
    uiPrintLine("%s", text("priMsgStatHelp", "usage   : status must be 0, 1, or 2"));
    return false;
}

}  // namespace

SetPriMsgAllowSC::SetPriMsgAllowSC(const char* help) : ServantCommand("pral", help) {}

void SetPriMsgAllowSC::execute(UserCommand& command)
{
    TransferSettings& settings = theTransferSettings();
    uint32_t value = 0;
    // A refused argument leaves the setting as it was, so the command then merely shows the
    // current value.
    if (!readAllow(command, settings.pmAllow, value)) return;
    settings.pmAllow = value;
    uiPrintLine("%s %u", text("privMsgStatusChange", "Private Message Status changed to"), value);
}

SetFriendAllowSC::SetFriendAllowSC(const char* help) : ServantCommand("fral", help) {}

void SetFriendAllowSC::execute(UserCommand& command)
{
    TransferSettings& settings = theTransferSettings();
    uint32_t value = 0;
    if (!readAllow(command, settings.frAllow, value)) return;
    settings.frAllow = value;
    uiPrintLine("Friend File View Status changed to %u", value);
}
