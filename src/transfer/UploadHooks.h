#pragma once
// UploadHooks: what the download side and the transfer peer messages need of
// the upload pool. Until the upload pool exists the defaults do nothing: no
// upload is running, requests and queue requests are dropped.
//
// The upload pool installs itself with setUploadHooks; everything runs on
// the task thread.

#include <cstdint>

class ConnectionInterface;
class FileSourceInterface;
class Hash128;
class i4_file;

class UploadHooks {
public:
    virtual ~UploadHooks() = default;
    // Uploads of the file are stopped (a download completes) or resumed.
    virtual void setFileUploadsPaused(const Hash128&, bool) {}
    // We are uploading to the source's user.
    virtual bool isUploading(const FileSourceInterface&) { return false; }
    // A source goes away: the pool drops what it knows of it.
    virtual void forgetConnection(const FileSourceInterface&) {}
    // 'G' (stream after the opcode), 'I'/'V', 'T' with the file hash.
    virtual void partRequest(i4_file*, ConnectionInterface*) {}
    virtual void endRequest(ConnectionInterface*) {}
    virtual void queueRequest(ConnectionInterface*, const Hash128&) {}
};

// The installed hooks, or the do-nothing defaults.
UploadHooks& theUploadHooks();
// Null restores the defaults.
void setUploadHooks(UploadHooks* hooks);
