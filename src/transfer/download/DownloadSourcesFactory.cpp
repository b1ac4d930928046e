/*
 * Holds one process-wide factory pointer, never deleted here, which makeDownloadSources loads once
 * per call to build a search.
 */
#include "transfer/download/DownloadSourcesFactory.h"

#include <atomic>

#include "transfer/download/Download.h"

namespace {
std::atomic<DownloadSourcesFactory*> installedFactory{nullptr};
}

void setDownloadSourcesFactory(DownloadSourcesFactory* factory) { installedFactory.store(factory); }

DownloadSourcesFactory* downloadSourcesFactory() { return installedFactory.load(); }

void clearDownloadSourcesFactory(DownloadSourcesFactory* factory) {
    // A failed exchange overwrites just the by-value parameter, so a factory installed since stays
    // in place.
    installedFactory.compare_exchange_strong(factory, nullptr);
}

std::unique_ptr<DownloadSources> makeDownloadSources(FoundSourceSink& sink) {
    std::unique_ptr<DownloadSources> sources;
    if (DownloadSourcesFactory* factory = installedFactory.load()) sources = factory->createDownloadSources(sink);
    // Also covers a factory that returned null, so callers always get an object.
    if (!sources) sources = std::make_unique<DownloadSources>();
    return sources;
}
