#pragma once

#include "core/app/ServantCommand.h"

// The framework's own console commands. The client appends them to its
// general command list; each looks its help text up in the string table.

// "echo": prints the rest of the line.
class EchoSC : public ServantCommand {
public:
    EchoSC();
    void execute(UserCommand& command) override;
};

// "lines #": sets the page viewer's lines per page; alone, prints them.
class SetScreenLinesSC : public ServantCommand {
public:
    SetScreenLinesSC();
    void execute(UserCommand& command) override;
};

// "master" turns master mode on, "master -" off. Hidden from the help.
class SetMasterSC : public ServantCommand {
public:
    SetMasterSC();
    void execute(UserCommand& command) override;
};

// "q": asks, then ends the console loop.
class QuitSC : public ServantCommand {
public:
    QuitSC();
    void execute(UserCommand& command) override;
};

// "verbose" turns debugging messages on, "verbose -" off.
class SetVerboseSC : public ServantCommand {
public:
    SetVerboseSC();
    void execute(UserCommand& command) override;
};

// Prints the help listing (Servant::printHelp). The client lists its commands
// through its own help command; this one is registered nowhere.
class PrintHelpSC : public ServantCommand {
public:
    explicit PrintHelpSC(const char* word, const char* help = "");
    void execute(UserCommand& command) override;
};

// Prints the framework's version text, "1.3". Registered nowhere.
class VersionSC : public ServantCommand {
public:
    explicit VersionSC(const char* word, const char* help = "");
    void execute(UserCommand& command) override;

    static constexpr const char* kVersionText = "1.3";
};
