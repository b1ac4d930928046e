#pragma once
// The interface of a ring client (a closed group of members who connect to
// each other, chat and browse each other's folders), its callbacks and the
// texts of its events. The system carries no concrete ring.
//
// Registration and the detaching of callbacks when an interface goes happen
// under one process-wide lock.

#include <cstdint>

#include "core/lists/LL.h"

class RingInterface;
class RingMember;
class i4_file;
class i4_str;

// Event texts of a ring, in the base library's formatter.
namespace ring_text {
constexpr const char* kSeeking = "Seeking ring '%s'";
constexpr const char* kJoining = "Joining ring '%s' as %s (%s)";
constexpr const char* kSeekError = "Error seeking ring '%s' : %s";
constexpr const char* kConnected = "Connected to ring '%s' as %s (%s).";
constexpr const char* kConnectedOutOfDate =
    "Connected to ring '%s' as %s (%s) [WARNING: Using out-of-date authentication information.]";
constexpr const char* kEntryDenied = "Connected to ring '%s' but denied authenticated entry by other ringmembers";
constexpr const char* kDisconnected = "Disconnected from ring '%s'.";
constexpr const char* kDenied = "Denied connection for ring '%s'.";
constexpr const char* kMemberJoined = "User %s (%s) has joined ring '%s'.";
constexpr const char* kMemberLeft = "User %s (%s) has left ring '%s'.";
constexpr const char* kMemberRenamed = "User %s (%s) renamed to '%s'.";
constexpr const char* kPermissionsChanged = "User %s (%s) permissions changed.";
constexpr const char* kPermissionsSet = "Permissions have been set.";
}  // namespace ring_text

// Told of a ring's events; every notification but ringGone does nothing by
// default.
class RingClient {
public:
    virtual ~RingClient() = default;

    // The interface the client was registered with is being destroyed.
    virtual void ringGone(RingInterface* ring) = 0;

    virtual void seeking(const char* /*ring*/) {}
    virtual void seekFailed(const char* /*ring*/, const char* /*error*/) {}
    virtual void joining(const char* /*ring*/) {}
    virtual void connected(const char* /*ring*/, bool /*outOfDate*/) {}
    virtual void entryDenied(const char* /*ring*/) {}
    virtual void disconnected(const char* /*ring*/) {}
    virtual void connectionDenied(const char* /*ring*/) {}
    virtual void memberJoined(const char* /*ring*/, const char* /*user*/) {}
    virtual void memberLeft(const char* /*ring*/, const char* /*user*/) {}
    virtual void memberRenamed(const char* /*user*/, const char* /*newName*/) {}
    virtual void permissionsChanged(const char* /*user*/) {}
};

// A client bound to one interface: registered with it on construction and
// whenever the interface is replaced (unregistered from the old one), and
// unregistered when destroyed.
class RingClientCallback : public RingClient {
public:
    explicit RingClientCallback(RingInterface* ring);
    ~RingClientCallback() override;
    RingClientCallback(const RingClientCallback&) = delete;
    RingClientCallback& operator=(const RingClientCallback&) = delete;

    void setRing(RingInterface* ring);
    RingInterface* ring() const { return ring_; }
    void ringGone(RingInterface* ring) override;

private:
    RingInterface* ring_ = nullptr;
};

// The user's view of a ring: shows a failed seek and a disconnection as
// lines of the UI; the other notifications show nothing.
class RingUI : public RingClient {
public:
    void ringGone(RingInterface* /*ring*/) override {}
    void seeking(const char* /*ring*/) override {}
    void joining(const char* /*ring*/) override {}
    void memberRenamed(const char* /*user*/, const char* /*newName*/) override {}
    void permissionsChanged(const char* /*user*/) override {}
    void seekFailed(const char* ring, const char* error) override;
    void disconnected(const char* ring) override;
};

// Receives the ring's messages; bound to one interface like
// RingClientCallback.
class RingMessageCallback {
public:
    explicit RingMessageCallback(RingInterface* ring);
    virtual ~RingMessageCallback();
    RingMessageCallback(const RingMessageCallback&) = delete;
    RingMessageCallback& operator=(const RingMessageCallback&) = delete;

    // One message (see RingMessages.h) from a member; whether it was taken.
    virtual bool onRingMessage(uint32_t id, RingMember* from, i4_file* body) = 0;

    void setRing(RingInterface* ring);
    RingInterface* ring() const { return ring_; }
    // The interface is being destroyed.
    void ringGone(RingInterface* ring);

private:
    RingInterface* ring_ = nullptr;
};

class RingInterface {
public:
    RingInterface() = default;
    // Detaches every registered client and message callback.
    virtual ~RingInterface();
    RingInterface(const RingInterface&) = delete;
    RingInterface& operator=(const RingInterface&) = delete;

    // --- what a concrete ring provides
    virtual const char* ringName() const = 0;
    virtual bool seek(const char* ring) = 0;
    virtual void leave() = 0;
    virtual bool sendChat(const char* text) = 0;
    virtual uint32_t memberCount() const = 0;
    // The member at the index, or null.
    virtual RingMember* memberAt(uint32_t index) = 0;

    // --- registration (each once; a second registration is ignored)
    void registerClient(RingClient* client);
    void unregisterClient(RingClient* client);
    void registerMessageCallback(RingMessageCallback* callback);
    void unregisterMessageCallback(RingMessageCallback* callback);
    uint32_t clientCount() const;
    uint32_t messageCallbackCount() const;

    // --- events: each shows its text (ring_text) and tells the clients
    void reportSeeking(const char* ring);
    void reportJoining(const char* ring, const char* user, const char* id);
    void reportSeekError(const char* ring, const char* error);
    void reportConnected(const char* ring, const char* user, const char* id, bool outOfDate);
    void reportEntryDenied(const char* ring);
    void reportDisconnected(const char* ring);
    void reportDenied(const char* ring);
    void reportMemberJoined(const char* ring, const char* user, const char* id);
    void reportMemberLeft(const char* ring, const char* user, const char* id);
    void reportMemberRenamed(const char* user, const char* id, const char* newName);
    void reportPermissionsChanged(const char* user, const char* id);
    void reportPermissionsSet();

protected:
    // Shows one event line; the default prints it as a line of the UI.
    virtual void showEvent(const i4_str& text);

private:
    // Formats an event text (names as arguments) and shows it.
    void showFormatted(const char* format, ...);
    template <class Notify>
    void tellClients(Notify notify);

    LL clients_;           // RingClient*, not owned
    LL messageCallbacks_;  // RingMessageCallback*, not owned
};
