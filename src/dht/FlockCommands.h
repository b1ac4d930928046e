#pragma once
// The DHT's console commands.
#include <memory>
#include <string>
#include <vector>

#include "core/app/ServantCommand.h"

class ServiceSearch;

// "boot ip port": boot from that node.
class BootstrapSC : public ServantCommand {
public:
    explicit BootstrapSC(const char* help) : ServantCommand("boot", help) {}
    void execute(UserCommand& command) override;
};

// "retest": the firewall test starts over.
class RetestFirewallSC : public ServantCommand {
public:
    explicit RetestFirewallSC(const char* help) : ServantCommand("retest", help) {}
    void execute(UserCommand& command) override;
};

// "vc": the contacts.
class ViewContactsSC : public ServantCommand {
public:
    explicit ViewContactsSC(const char* help) : ServantCommand("vc", help) {}
    void execute(UserCommand& command) override;
};

// "s word [word...] [-type]": a keyword search.
class FlockSearchSC : public ServantCommand {
public:
    static constexpr size_t kShortest = 3;
    explicit FlockSearchSC(const char* help) : ServantCommand("s", help) {}
    void execute(UserCommand& command) override;
    // The search for up to four arguments: words beginning with '-' only set
    // the type (the last one wins); the first other word is the keyword,
    // each further one of 3 or more characters a text term. Null when the
    // keyword is missing or shorter than 3 characters.
    static std::unique_ptr<ServiceSearch> buildSearch(const std::vector<std::string>& arguments);
};

// "uport [port]": shows or changes the DHT's UDP port.
class SetFlockPortSC : public ServantCommand {
public:
    explicit SetFlockPortSC(const char* help) : ServantCommand("uport", help) {}
    void execute(UserCommand& command) override;
};

// "dir" (master mode): the entries stored for other nodes.
class ViewDirectorySC : public ServantCommand {
public:
    ViewDirectorySC() : ServantCommand("dir", "") {}
    void execute(UserCommand& command) override;
};

// "g": the DHT status block.
class GetWNStatsSC : public ServantCommand {
public:
    explicit GetWNStatsSC(const char* help) : ServantCommand("g", help) {}
    void execute(UserCommand& command) override;
};

// Commands the client registers under no word; each is built with the word
// it would answer to.

// "loc": prints the own locator text.
class GetLocatorSC : public ServantCommand {
public:
    GetLocatorSC() : ServantCommand("loc", "") {}
    void execute(UserCommand& command) override;
};

// "udpverify ip port": sends the node check (opcode 31) with the own record
// to that address.
class UDPVerifySC : public ServantCommand {
public:
    UDPVerifySC() : ServantCommand("udpverify", "") {}
    void execute(UserCommand& command) override;
};

// "forcebuddy ip port": the node at that address is the next buddy candidate
// of the firewall test.
class ForceBuddySC : public ServantCommand {
public:
    ForceBuddySC() : ServantCommand("forcebuddy", "") {}
    void execute(UserCommand& command) override;
};

// "vbud": the nodes this node is buddy for.
class ViewBuddiesSC : public ServantCommand {
public:
    ViewBuddiesSC() : ServantCommand("vbud", "") {}
    void execute(UserCommand& command) override;
};

// "upnptest": the firewall test tries port mapping now.
class UPnPTestSC : public ServantCommand {
public:
    UPnPTestSC() : ServantCommand("upnptest", "") {}
    void execute(UserCommand& command) override;
};
