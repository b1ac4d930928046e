#pragma once
// ShareTreeDownloads: what the share tree asks of the downloads.

#include <functional>

class FileMeta;

// The downloads as the share tree sees them: for every download that has a
// partial file, the directory the finished file will be moved to and the
// download's file record. Implemented by the transfer side.
class ShareTreeDownloads {
public:
    using PartialFn = std::function<void(const char* incomingDirectory, const FileMeta& record)>;
    virtual ~ShareTreeDownloads() = default;
    virtual void forEachPartialFile(const PartialFn& fn) = 0;
};
