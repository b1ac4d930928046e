#pragma once
// OtherDownload: a download started from a link that a protocol handler
// serves (not a ql4z link). Its one source is the handler's source object
// wrapped in an OtherFileSource; its data goes into an OtherPartialFile,
// which is created once the file's size is known. The link is kept in the
// partial file's record under the link tag (0xFE 0x01 and the handler's
// source name), so that a restart makes the source again.
//
// The download is the handler source's download handle: the source asks it
// for ranges (crumb choice over the source's part map) and writes into it.
// All of it runs on the task thread under the download mutex, except the
// completion, which runs on the completion thread.

#include <atomic>
#include <cstdint>
#include <string>

#include "transfer/download/Download.h"
#include "transfer/handlers/HandlerInterfaces.h"

class OtherFileSource;
class OtherPartialFile;

class OtherDownload : public Download, public IDownloadHandle {
public:
    // State codes.
    enum Code : int32_t { kRunning = 0, kLoaded = 1, kStopped = 2, kLoadError = 4, kSourceGone = 5 };
    // The state file is written when a part's worth has arrived since the
    // last time, at most this often (milliseconds of download time).
    static constexpr int64_t kSaveEveryMs = 5000;

    explicit OtherDownload(DownloadHost& host);
    ~OtherDownload() override;

    // A handler makes a source for the link: false when none does. The
    // partial file is created now when the source knows the size, else when
    // it tells it (setFileSize).
    bool startFromLink(const char* link);
    // Restores the download of a handler state file; false when it does not
    // load or no handler takes its link (the files stay).
    bool restore(const char* metPath);
    // The record of a state file belongs to a handler download: it has no
    // file hash and carries a link tag.
    static bool isHandlerRecord(const FileMeta& meta);
    // "\xFE\x01" + source name.
    static std::string linkTagName(const std::string& sourceName);

    const std::string& link() const { return link_; }
    int32_t stateCode() const { return code_; }
    // Null once dropped; read and used under mutex(), since the completion
    // thread drops it.
    OtherFileSource* source() const { return source_; }
    OtherPartialFile* otherPartial() const;

    // --- Download ---------------------------------------------------------------
    void tick(int32_t elapsedMs) override;
    void pause() override;
    void resume() override;
    void cancel() override;
    void diskFull() override {}
    void diskOk() override {}
    void hashDone(bool complete, bool hashedOk) override;
    using Download::hashDone;
    bool loadFromMeta(FileMeta& meta, uint32_t partNumber, const char* metPath) override;
    void startCompletion() override;
    void finishCompletion() override;

    // --- IDownloadHandle -----------------------------------------------------------
    uint64_t getFileSize() override;
    uint32_t getPartCount() override;
    bool nextRange(uint32_t& start, uint32_t& end) override;
    void releaseCrumb(uint32_t crumb) override;
    void writeData(const void* data, uint32_t start, uint32_t end) override;
    void addAvailability(const uint8_t* map, int32_t delta) override;
    void setFileSize(uint64_t size) override;

    // The name the file gets from the link: its last path component,
    // percent-decoded, through the name sanitiser ("_" when empty).
    static std::string nameFromLink(const char* link);

private:
    bool createPartial(uint64_t size);
    void updateStatus();
    void dropSource();

    OtherFileSource* source_ = nullptr;  // also in sources_ (owned there)
    std::string link_;
    std::string tagName_;
    std::string name_;
    int32_t code_ = kRunning;
    bool completing_ = false;
    bool completeDue_ = false;
    int64_t sinceSave_ = 0;
    std::atomic<bool> endDue_{false};
};

// The link tag of a record: its value, or "" when it has none.
std::string handlerLinkOf(const FileMeta& meta);
