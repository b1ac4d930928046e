#pragma once
// Joins the DHT: loads the contact file into a boot list, greets the boot
// nodes (opcode 10) three at a time, one group every 6 s, until enough
// contacts are known, and saves the routing table back into the contact
// file every hour. The first save of a run comes as soon as booting is over
// and the node knows contacts (booting succeeded, or it failed and others
// found the node later), so that a client ended without a clean exit
// (killed, crashed) in its first hour can join again.
//
// Booting ends with success at more than 10 contacts after a step or at 5
// or more after an answer 11, and with failure when the boot list is
// exhausted.
#include <cstdint>

#include "core/task/TimeSliceTask.h"
#include "dht/routing/NodeList.h"
#include "net/UDPDynamicAnnex.h"

class ContactList;
class FlockDatagramSink;
struct FlockContext;

class Booter : public UDPMessageHandler, public TimeSliceTask {
public:
    static constexpr int64_t kStepIntervalMs = 6000;
    static constexpr int64_t kSaveIntervalMs = 3600000;
    static constexpr uint32_t kNodesPerStep = 3;
    static constexpr uint32_t kMaxSaved = 500;
    // Contacts that end booting with success after a step (more than) and
    // after an answer (at least).
    static constexpr uint32_t kEnoughAfterStep = 10;
    static constexpr uint32_t kEnoughAfterAnswer = 5;

    explicit Booter(FlockContext& context);
    ~Booter() override;
    Booter(const Booter&) = delete;
    Booter& operator=(const Booter&) = delete;

    // Installs the booter as the handler of opcode 11.
    void registerHandlers(FlockDatagramSink& dispatch);
    // Loads the contact file into the boot list ("Error loading contact
    // list\n" when that fails), sorts it by ascending failures and restarts.
    void loadContacts();
    // Booting starts over from the first boot node.
    void restart();
    // A boot address typed by the user goes to the front of the boot list
    // (unless known), then booting restarts.
    void addBootNode(uint32_t ip, uint16_t port);
    // Merges the contacts into the boot list and writes the first 500 by
    // ascending failures to the contact file ("Error saving contact list\n"
    // when that fails). Answers whether the file was written.
    bool saveContacts(const ContactList& contacts);

    void onMessage(UDPMessage& message) override;
    bool doTask(int32_t elapsedMs) override;

    bool isBooting() const { return booting_; }
    bool succeeded() const { return success_; }
    const NodeList& bootList() const { return bootList_; }

private:
    void bootStep();
    void sendHello(const Node& node);
    void finish(bool success);
    // The first save of a run, once booting is over and the contact list
    // holds a contact.
    void saveFirstContacts();

    FlockContext& context_;
    NodeList bootList_;
    uint32_t index_ = 0;
    int64_t elapsedMs_ = 0;
    bool booting_ = false;
    bool success_ = false;
    bool firstSaved_ = false;
};
