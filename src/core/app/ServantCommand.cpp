/*
 * Keeps its own copies of a command's name and help text, and passes a line to the subclass's
 * execute when its word matches.
 */
#include "core/app/ServantCommand.h"

#include "core/app/UserCommand.h"
#include "i4min/string/i4_text.h"

ServantCommand::ServantCommand(const char* name, const char* help)
    : name_(name ? name : ""), help_(help ? help : "") {}

ServantCommand::~ServantCommand() = default;

bool ServantCommand::matchAndRun(UserCommand& command) {
    if (i4_stricmp(command.word(), name_.c_str()) != 0) return false;
    execute(command);
    return true;
}
