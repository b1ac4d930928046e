#pragma once
// DownloadSourcesFactory: where each new download gets its search for more
// sources. The DHT installs itself as the factory while it exists; without
// one a download gets the default DownloadSources, which finds nothing.
#include <memory>

class DownloadSources;

class DownloadSourcesFactory {
public:
    virtual ~DownloadSourcesFactory() = default;
    virtual std::unique_ptr<DownloadSources> createDownloadSources() = 0;
};

// The installed factory (null: none). Set before the task thread runs.
void setDownloadSourcesFactory(DownloadSourcesFactory* factory);
DownloadSourcesFactory* downloadSourcesFactory();
// Removes the factory only when it is still the installed one.
void clearDownloadSourcesFactory(DownloadSourcesFactory* factory);

// A new download's source search: the factory's, else the default.
std::unique_ptr<DownloadSources> makeDownloadSources();
