#pragma once
// A protocol handler's source inside a download of the peer network (a
// handler link given as a source, "http://..."): the download handle the
// handler's source reads ranges from and writes into. Ranges come from the
// download's crumb table over the source's crumb map, and only while the
// download is downloading; received bytes go through the download's state
// like a peer's block. Everything runs on the task thread; each operation
// takes the download mutex.

#include <cstdint>
#include <string>

#include "transfer/handlers/HandlerInterfaces.h"

class Download;
class FileSourceInterface;
class OtherFileSource;

class HandlerSourceHandle : public IDownloadHandle {
public:
    explicit HandlerSourceHandle(Download& download) : download_(download) {}
    void setSource(OtherFileSource* source) { source_ = source; }

    uint64_t getFileSize() override;
    uint32_t getPartCount() override;
    bool nextRange(uint32_t& start, uint32_t& end) override;
    void releaseCrumb(uint32_t crumb) override;
    void writeData(const void* data, uint32_t start, uint32_t end) override;
    void addAvailability(const uint8_t* map, int32_t delta) override;
    // The size is the download's own.
    void setFileSize(uint64_t) override {}

private:
    Download& download_;
    OtherFileSource* source_ = nullptr;
};

// A handler's source for the link, made for download (it owns its handle),
// or null when no registered handler takes the link. sourceName gets the
// handler's source name.
OtherFileSource* makeHandlerSource(Download& download, const char* link, std::string& sourceName);

// The handler source of download with this link, or null.
OtherFileSource* findHandlerSource(const Download& download, const char* link);
