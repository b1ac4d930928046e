#pragma once
// The client's own console commands: help, the search results and their
// download, the options view and the remote controller's settings.
#include "core/app/ServantCommand.h"
#include "dht/FlockCommands.h"

class ResultList;

// "?" and "help": every help text of the general command list, then where to
// read more about the client.
class PrintWNHelpSC : public ServantCommand
{
public:
    PrintWNHelpSC(const char* word, const char* help);
    void execute(UserCommand& command) override;
};

// "vr [n]": the whole result list, or the tags of result n.
class ViewWNResultsSC : public ServantCommand
{
public:
    ViewWNResultsSC(const ResultList& results, const char* help);
    void execute(UserCommand& command) override;

private:
    const ResultList& results_;
};

// "d n": downloads result n (the download starts on the task thread).
class WNDownloadSC : public ServantCommand
{
public:
    WNDownloadSC(const ResultList& results, const char* help);
    void execute(UserCommand& command) override;

private:
    const ResultList& results_;
};

// "s" that first empties the result list (what WendrelApp::clearResults
// does), so that only the new search's results are listed. The client
// registers the plain "s" instead.
class WendrelCLCSearchSC : public FlockSearchSC
{
public:
    WendrelCLCSearchSC(ResultList& results, const char* help);
    void execute(UserCommand& command) override;

private:
    ResultList& results_;
};

// "vo": the options, one per line.
class ViewWNOptionsSC : public ServantCommand
{
public:
    explicit ViewWNOptionsSC(const char* help);
    void execute(UserCommand& command) override;
};

// "aport [n]": shows the admin door's port, or sets it (1..65535) for the
// next start.
class SetAdminPortSC : public ServantCommand
{
public:
    SetAdminPortSC();
    void execute(UserCommand& command) override;
};

// "pass [name password]": the remote controller's login; fewer than two
// arguments clear both.
class SetAdminNamePassSC : public ServantCommand
{
public:
    explicit SetAdminNamePassSC(const char* help);
    void execute(UserCommand& command) override;
};

// The last line of the help listing.
constexpr const char* kClientWebPageLine = "(https://wendrel.example.org/)";
