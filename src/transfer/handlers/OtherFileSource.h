#pragma once
// OtherFileSource: a protocol handler's source object as the download sees
// it. It owns the handler's source, drives it (process) on every tick and
// hands its rate, status and range to the views. Its crumb map has the bits
// of the parts the handler source offers (every part when it gives no map).
//
// In a download of the peer network (a handler link given as a source) it
// owns the download handle its handler source uses, is driven on every
// download tick (drive) and answers its source tick with whether it is
// still wanted.

#include <cstdint>
#include <memory>
#include <string>

#include "core/bits/boolarray.h"
#include "core/ids/Hash128.h"
#include "net/peer/UserMeta.h"
#include "transfer/sources/FileSourceInterface.h"

class DownloadHost;
class IDownloadHandle;
class IOtherSourceHandler;
class OtherDownload;

class OtherFileSource : public FileSourceInterface {
public:
    // Takes ownership of the handler's source.
    OtherFileSource(IOtherSourceHandler* source, const char* link, const char* sourceName);
    ~OtherFileSource() override;

    IOtherSourceHandler* handlerSource() const { return source_.get(); }
    const std::string& link() const { return link_; }
    const std::string& sourceName() const { return sourceName_; }
    void setFileHash(const Hash128& hash) { hash_ = hash; }
    // The download it feeds (set when it joins one).
    void setDownload(OtherDownload* download) { download_ = download; }
    // The host of the download it feeds, which hears of the sources the
    // handler finds.
    void setHost(DownloadHost* host) { host_ = host; }
    // The handle of a peer download that its handler source uses (owned;
    // it outlives the handler source).
    void adoptHandle(std::unique_ptr<IDownloadHandle> handle);

    // One bit per crumb for a file of size bytes, from the handler's part map.
    boolarray crumbMap(uint64_t size);

    double getSpeed() override;
    uint32_t getStateCode() const override;
    std::string getUserName() const override;
    std::string getFileName() const override { return ""; }
    const UserMeta* getUser() const override { return peer_.get(); }
    uint32_t getQueueRank() const override { return 0; }
    const boolarray* getCrumbMap() const override { return nullptr; }
    ConnectionInterface* connection() const override { return nullptr; }
    // Matches the peer that named the link, when one did ('l').
    bool matchesUser(const UserMeta* user) const override;
    void setPeer(const UserMeta& peer);
    void setSourceTag(uint32_t tag) override { tag_ = tag; }
    uint32_t sourceTag() const override { return tag_; }
    double getScore() override { return 0.0; }
    bool isReachable() override { return true; }
    bool peerNeedsOurParts() override { return false; }

    void pause() override;
    void resume() override;
    void toBadSource() override { reset(); }
    void abandon() override { reset(); }
    void abandonIfAsking() override {}
    void reset() override;

    bool connectionEstablished(ConnectionInterface*) override { return false; }
    void connectionClosed(ConnectionInterface*) override {}
    bool startTransfer(ConnectionInterface*) override { return false; }
    bool tryConnect() override { return false; }
    bool userGone(const UserMeta*) override { return false; }
    bool partMapReceived(ConnectionInterface*, const boolarray&) override { return false; }
    bool crumbAvailable(ConnectionInterface*, uint32_t) override { return false; }
    bool queuedByPeer(ConnectionInterface*) override { return false; }
    bool setQueueRank(ConnectionInterface*, uint32_t) override { return false; }
    bool fileNotFound(ConnectionInterface*) override { return false; }
    void setFileName(const char*, ConnectionInterface*) override {}
    void dataReceived(ConnectionInterface*, uint64_t, uint64_t) override {}
    void announceCrumb(uint32_t) override {}
    bool requestHashSet() override { return false; }
    void getRequests(uint64_t starts[kRequestSlots], uint64_t ends[kRequestSlots]) const override;
    void requestRanges() override {}
    void releaseRequest(int) override {}
    bool requested(uint64_t start, uint64_t end) const override;

    // Drives the handler's source: false when it is finished (failed, or
    // handed its link on as a source of the file).
    bool tick(int32_t elapsedMs) override;
    void drive(int32_t elapsedMs) override;

private:
    // One process step of the handler's source; false when it is finished.
    bool step(int32_t elapsedMs);

    // Declared first: destroyed after the handler source that uses it.
    std::unique_ptr<IDownloadHandle> handle_;
    bool finished_ = false;
    std::unique_ptr<IOtherSourceHandler> source_;
    Hash128 hash_;
    std::string link_;
    std::string sourceName_;
    OtherDownload* download_ = nullptr;
    DownloadHost* host_ = nullptr;
    uint32_t tag_ = 0;
    std::unique_ptr<UserMeta> peer_;
};
