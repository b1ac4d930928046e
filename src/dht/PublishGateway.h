#pragma once
// PublishGateway: what the rest of the client asks of the DHT: publishing
// the own files, the own locator, the settings, call-backs for firewalled
// peers. The facade (FlockGateway) is the one implementation; the newest
// one is reachable through thePublishGateway().
#include <cstdint>
#include <string>

class Hash128;
class UserMeta;

class PublishGateway {
public:
    PublishGateway();
    virtual ~PublishGateway();
    PublishGateway(const PublishGateway&) = delete;
    PublishGateway& operator=(const PublishGateway&) = delete;

    // A newly shared file (its hash): its source entry is published once
    // the firewall verdict allows it.
    virtual void onFileShared(const Hash128& fileHash) = 0;
    // Stores the buddy's address in the own user record.
    virtual void setBuddyAddress(uint32_t ip, uint16_t port);
    // Starts a call-back request for a firewalled peer.
    virtual bool askFor(UserMeta* peer) = 0;
    virtual void setServerAddress(uint32_t /*ip*/, uint16_t /*port*/) {}
    virtual bool getServerAddress(uint32_t& /*ip*/, uint16_t& /*port*/) { return false; }
    // Reloads the result filter.
    virtual void loadSettings();
    virtual void saveSettings() {}
    virtual std::string getLocator() = 0;
};

PublishGateway* thePublishGateway();
