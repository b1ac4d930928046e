#pragma once
// The console commands of downloads: "dllink" (a download from a link),
// "vd" (the download list) and "m" (modify one download: cancel, pause,
// resume, priority, details).

#include "core/app/ServantCommand.h"

class DownloadFromLinkSC : public ServantCommand {
public:
    explicit DownloadFromLinkSC(const char* help);
    void execute(UserCommand& command) override;
};

class ViewDownloadsSC : public ServantCommand {
public:
    explicit ViewDownloadsSC(const char* help);
    void execute(UserCommand& command) override;
};

class ModifyDownloadSC : public ServantCommand {
public:
    explicit ModifyDownloadSC(const char* help);
    void execute(UserCommand& command) override;
};
