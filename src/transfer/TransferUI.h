#pragma once
// TransferUI: how the transfer side, the share store, the friend list, the
// private messages and the DHT's entry directory tell the user interface
// about changes. Producers never keep a UI object: they call the current one
// (currentTransferUI()), which is the UI built last. Every operation has a
// default, so a user interface overrides only what it shows.
//
// A TransferUI is also the share store's UI (ShareUI): building one makes it
// the current UI of both, and the share store's calls arrive as fileUpdated,
// hashingFile and sharedFilesHashed.
//
// The calls come from the task thread, and hashingFile also from the hash
// thread. The defaults take no lock; an overriding UI that keeps state
// guards it itself.

#include <cstdint>

#include "share/store/ShareHooks.h"

class Download;
class FileList;
class FileMeta;
class IProtocolHandler;
class LL;
class MessageRecord;
class UploadSlotInterface;
class UserMeta;

class TransferUI : public ShareUI {
public:
    // Becomes the current transfer UI (and the share store's UI).
    TransferUI();
    // Stops being the current UI when it still is one; the pointer becomes
    // null, so nobody calls a destroyed UI.
    ~TransferUI() override;
    TransferUI(const TransferUI&) = delete;
    TransferUI& operator=(const TransferUI&) = delete;

    // Makes this UI the current one again (the application switches UIs).
    void makeCurrent();

    // The DHT's entry directory filed an entry; count of stored entries.
    virtual void serviceCountChanged(uint32_t count);
    // Prints "ERROR: can't listen on port <port>." and the hint how to
    // change the port. Nothing in the client calls it; a failed door is
    // reported by the connection service itself.
    virtual void cantListenOnPort();
    // A download's partial file was created or loaded, or it is to be shown
    // again.
    virtual void downloadAdded(Download* download);
    // The download pool is about to release the download.
    virtual void downloadRemoved(Download* download);
    // The slot is released right after the call.
    virtual void uploadSlotRemoved(UploadSlotInterface* slot);
    virtual void uploadSlotChanged(UploadSlotInterface* slot);
    virtual void friendsChanged();
    // A peer that is not a friend connected / disconnected (with the
    // connection's two byte counters).
    virtual void peerConnected(UserMeta* user);
    virtual void peerDisconnected(UserMeta* user, uint64_t first, uint64_t second);
    // A friend's file list for a directory, or its directory list (an LL of
    // i4_str*), arrived.
    virtual void gotFriendFiles(UserMeta* buddy, const char* directory, FileList* files);
    virtual void gotFriendDirs(UserMeta* buddy, LL* directories);
    virtual void friendGivesNoFiles(UserMeta* user);
    // The name of the file the hasher works on; "None." when it stops.
    virtual void hashingFile(const char* text);
    // The shared files once hashing is done. The UI owns the list and its
    // records; the default deletes both.
    virtual void sharedFilesHashed(FileList* files);
    // A file was shared, its upload statistics changed, or a partial file
    // was reopened.
    virtual void fileUpdated(FileMeta* file);
    // A private message was accepted, or the other side refused.
    virtual void privateMessage(MessageRecord* record, const char* text);
    virtual void messageRecordChanged(MessageRecord* record);
    // Creates the HTTP protocol handler, keeps it (the destructor deletes
    // it) and registers it with the protocol manager. The client calls it
    // only when built to register its handlers at start.
    virtual void registerProtocolHandlers();
    IProtocolHandler* protocolHandler() const { return handler_; }

    // ShareUI, forwarded to the operations above.
    void sharedFileChanged(FileMeta* record) final { fileUpdated(record); }
    void showHashing(const char* text) final { hashingFile(text); }
    void setSharedFiles(FileList* list) final { sharedFilesHashed(list); }

private:
    IProtocolHandler* handler_ = nullptr;
};

// The current transfer UI, or null when none is attached.
TransferUI* currentTransferUI();
void setCurrentTransferUI(TransferUI* ui);
