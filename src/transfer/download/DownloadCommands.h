#pragma once
// The console commands of downloads: "dllink" (a download from a link),
// "vd" (the download list) and "m" (modify one download: cancel, pause,
// resume, priority, details), each on the pool it was made for.

#include "core/app/ServantCommand.h"

class DLPool;

class DownloadFromLinkSC : public ServantCommand {
public:
    DownloadFromLinkSC(DLPool& pool, const char* help);
    void execute(UserCommand& command) override;

private:
    DLPool& pool_;
};

class ViewDownloadsSC : public ServantCommand {
public:
    ViewDownloadsSC(DLPool& pool, const char* help);
    void execute(UserCommand& command) override;

private:
    DLPool& pool_;
};

class ModifyDownloadSC : public ServantCommand {
public:
    ModifyDownloadSC(DLPool& pool, const char* help);
    void execute(UserCommand& command) override;

private:
    DLPool& pool_;
};
