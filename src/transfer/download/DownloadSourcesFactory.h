#pragma once
// DownloadSourcesFactory: where each new download gets its search for more
// sources. The application installs the DHT's factory while the DHT exists;
// without one a download gets the default DownloadSources, which finds
// nothing.
#include <memory>

class DownloadSources;
class FoundSourceSink;

class DownloadSourcesFactory {
public:
    virtual ~DownloadSourcesFactory() = default;
    // A search whose finds go to sink (the download that asks, which owns
    // the search and outlives it).
    virtual std::unique_ptr<DownloadSources> createDownloadSources(FoundSourceSink& sink) = 0;
};

// The installed factory (null: none). Set before the task thread runs.
void setDownloadSourcesFactory(DownloadSourcesFactory* factory);
DownloadSourcesFactory* downloadSourcesFactory();
// Removes the factory only when it is still the installed one.
void clearDownloadSourcesFactory(DownloadSourcesFactory* factory);

// A new download's source search, reporting to sink: the factory's, else the
// default.
std::unique_ptr<DownloadSources> makeDownloadSources(FoundSourceSink& sink);
