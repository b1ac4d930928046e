#pragma once
// The client's own console commands.
#include "core/app/ServantCommand.h"

// "?" and "help": every help text of the general command list, then where to
// read more about the client.
class PrintWNHelpSC : public ServantCommand
{
public:
    explicit PrintWNHelpSC(const char* word);
    void execute(UserCommand& command) override;
};

// The last line of the help listing.
constexpr const char* kClientWebPageLine = "(https://wendrel.example.org/)";
