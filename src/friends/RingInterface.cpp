/*
 * Spreads ring events to the screen and to registered clients. Each report method first prints a
 * formatted line through showFormatted and then calls the matching method on the clients through
 * tellClients; reportPermissionsSet only prints. Callback objects and interfaces point at each
 * other, and one shared lock keeps both sides in step: setRing moves a registration, and whichever
 * side is destroyed first clears the other's pointer. Message callbacks are registered and counted
 * here but not called with events.
 */
#include "friends/RingInterface.h"

#include <cstdarg>
#include <mutex>
#include <vector>

#include "core/ui/AppUI.h"
#include "i4min/string/i4_str.h"

namespace {

// Guards every registration list and the detaching at destruction.
std::recursive_mutex& registrationLock()
{
    // Recursive because rebind and the interface's destructor hold it while calling functions that
    // lock it again.
    static std::recursive_mutex lock;
    return lock;
}

// Moves a callback's registration from its current interface to another.
template <class Callback>
void rebind(Callback* callback, RingInterface*& current, RingInterface* next,
            void (RingInterface::*unregister)(Callback*), void (RingInterface::*enrol)(Callback*))
{
    // One lock spans leaving the old interface and joining the new one, so no other thread sees
    // the callback registered with both or its pointer out of step with the lists.
    std::lock_guard<std::recursive_mutex> hold(registrationLock());
    // Setting the same interface again does nothing, which also makes a null to null change
    // harmless.
    if (next == current) return;
    if (current) (current->*unregister)(callback);
    current = next;
    if (current) (current->*enrol)(callback);
}

void forget(RingInterface*& current, RingInterface* gone)
{
    std::lock_guard<std::recursive_mutex> hold(registrationLock());
    // Compares first, so that notice from an interface the callback has already left does not cut
    // its present link. Nothing is unregistered here, because the interface has taken the callback
    // off its list already.
    if (gone == current) current = nullptr;
}

}  // namespace

// --- RingClientCallback

RingClientCallback::RingClientCallback(RingInterface* ring)
{
    setRing(ring);
}

RingClientCallback::~RingClientCallback()
{
    // Takes the object off the interface's list, which would otherwise keep a pointer to a
    // destroyed client.
    setRing(nullptr);
}

void RingClientCallback::setRing(RingInterface* ring)
{
    // The template argument is spelled out because this is a RingClientCallback while the
    // interface's functions take a RingClient, and deduction would find two different types.
    rebind<RingClient>(this, ring_, ring, &RingInterface::unregisterClient, &RingInterface::registerClient);
}

void RingClientCallback::ringGone(RingInterface* ring)
{
    forget(ring_, ring);
}

// --- RingMessageCallback

RingMessageCallback::RingMessageCallback(RingInterface* ring)
{
    setRing(ring);
}

RingMessageCallback::~RingMessageCallback()
{
    setRing(nullptr);
}

void RingMessageCallback::setRing(RingInterface* ring)
{
    rebind<RingMessageCallback>(this, ring_, ring, &RingInterface::unregisterMessageCallback,
                                &RingInterface::registerMessageCallback);
}

void RingMessageCallback::ringGone(RingInterface* ring)
{
    forget(ring_, ring);
}

// --- RingInterface

RingInterface::~RingInterface()
{
    // Each entry is removed before it is told, so the loop moves forward even though ringGone does
    // not unregister. It ends when removeAt returns null on an empty list.
    std::lock_guard<std::recursive_mutex> hold(registrationLock());
    while (auto* client = static_cast<RingClient*>(clients_.removeAt(0))) client->ringGone(this);
    while (auto* callback = static_cast<RingMessageCallback*>(messageCallbacks_.removeAt(0)))
        callback->ringGone(this);
}

void RingInterface::registerClient(RingClient* client)
{
    std::lock_guard<std::recursive_mutex> hold(registrationLock());
    // Registering twice leaves one entry, so a client is told once per event and a single removal
    // is enough.
    clients_.addUnique(client);
}

void RingInterface::unregisterClient(RingClient* client)
{
    std::lock_guard<std::recursive_mutex> hold(registrationLock());
    clients_.remove(client);
}

void RingInterface::registerMessageCallback(RingMessageCallback* callback)
{
    std::lock_guard<std::recursive_mutex> hold(registrationLock());
    messageCallbacks_.addUnique(callback);
}

void RingInterface::unregisterMessageCallback(RingMessageCallback* callback)
{
    std::lock_guard<std::recursive_mutex> hold(registrationLock());
    messageCallbacks_.remove(callback);
}

uint32_t RingInterface::clientCount() const
{
    std::lock_guard<std::recursive_mutex> hold(registrationLock());
    return clients_.count();
}

uint32_t RingInterface::messageCallbackCount() const
{
    std::lock_guard<std::recursive_mutex> hold(registrationLock());
    return messageCallbacks_.count();
}

void RingInterface::showEvent(const i4_str& text)
{
    // The text is passed as an argument and not as the format, so a percent sign in a ring or user
    // name is printed as it is. Without an interface the line is dropped.
    if (AppUI* ui = theAppUI()) ui->printLine("%s", text.c_str());
}

void RingInterface::showFormatted(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    i4_str text;
    // The line is complete before showEvent runs, so showEvent needs none of the variable
    // arguments.
    text.vsprintf(format, args);
    va_end(args);
    showEvent(text);
}

template <class Notify>
void RingInterface::tellClients(Notify notify)
{
    // A snapshot, so that a client may unregister while being told.
    std::vector<RingClient*> clients;
    {
        std::lock_guard<std::recursive_mutex> hold(registrationLock());
        LLIterator it(clients_);
        while (auto* client = static_cast<RingClient*>(it.next())) clients.push_back(client);
    }
    // The lock is released by now, so a client may change its registration from inside the call.
    // One that leaves during the round is still in the snapshot, so clients must stay alive until
    // the round ends.
    for (RingClient* client : clients) notify(client);
}

void RingInterface::reportSeeking(const char* ring)
{
    showFormatted(ring_text::kSeeking, ring);
    tellClients([&](RingClient* c) { c->seeking(ring); });
}

void RingInterface::reportJoining(const char* ring, const char* user, const char* id)
{
    showFormatted(ring_text::kJoining, ring, user, id);
    // Clients get the ring alone; the user and id appear only in the printed line.
    tellClients([&](RingClient* c) { c->joining(ring); });
}

void RingInterface::reportSeekError(const char* ring, const char* error)
{
    showFormatted(ring_text::kSeekError, ring, error);
    tellClients([&](RingClient* c) { c->seekFailed(ring, error); });
}

void RingInterface::reportConnected(const char* ring, const char* user, const char* id, bool outOfDate)
{
    // Both texts receive the same three arguments, so they must take them in the same order.
    // Clients get the out-of-date state as a flag instead.
    showFormatted(outOfDate ? ring_text::kConnectedOutOfDate : ring_text::kConnected, ring, user, id);
    tellClients([&](RingClient* c) { c->connected(ring, outOfDate); });
}

void RingInterface::reportEntryDenied(const char* ring)
{
    showFormatted(ring_text::kEntryDenied, ring);
    tellClients([&](RingClient* c) { c->entryDenied(ring); });
}

void RingInterface::reportDisconnected(const char* ring)
{
    showFormatted(ring_text::kDisconnected, ring);
    tellClients([&](RingClient* c) { c->disconnected(ring); });
}

void RingInterface::reportDenied(const char* ring)
{
    showFormatted(ring_text::kDenied, ring);
    tellClients([&](RingClient* c) { c->connectionDenied(ring); });
}

void RingInterface::reportMemberJoined(const char* ring, const char* user, const char* id)
{
    // The ring comes last here, unlike in reportJoining, so the arguments must keep the order the
    // text expects. The same holds for reportMemberLeft.
    showFormatted(ring_text::kMemberJoined, user, id, ring);
    tellClients([&](RingClient* c) { c->memberJoined(ring, user); });
}

void RingInterface::reportMemberLeft(const char* ring, const char* user, const char* id)
{
    showFormatted(ring_text::kMemberLeft, user, id, ring);
    tellClients([&](RingClient* c) { c->memberLeft(ring, user); });
}

void RingInterface::reportMemberRenamed(const char* user, const char* id, const char* newName)
{
    // No ring is passed on, neither to the text nor to the clients, so a client learns just the
    // old and the new name.
    showFormatted(ring_text::kMemberRenamed, user, id, newName);
    tellClients([&](RingClient* c) { c->memberRenamed(user, newName); });
}

void RingInterface::reportPermissionsChanged(const char* user, const char* id)
{
    showFormatted(ring_text::kPermissionsChanged, user, id);
    tellClients([&](RingClient* c) { c->permissionsChanged(user); });
}

void RingInterface::reportPermissionsSet()
{
    // A fixed text without arguments, so it skips the formatting step.
    showEvent(i4_str(ring_text::kPermissionsSet));
}

void RingUI::seekFailed(const char* ring, const char* error)
{
    // Null strings become empty ones, because passing null to a "%s" is undefined.
    if (AppUI* ui = theAppUI()) ui->printLine(ring_text::kSeekError, ring ? ring : "", error ? error : "");
}

void RingUI::disconnected(const char* ring)
{
    if (AppUI* ui = theAppUI()) ui->printLine(ring_text::kDisconnected, ring ? ring : "");
}
