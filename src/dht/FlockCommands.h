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

// Commands the client registers under no word: a table that wants them
// makes them with the word and help text it chooses.

// Prints the own locator text. It reads one argument, which only has to be
// there: without it numbered user text 28 is printed instead.
class GetLocatorSC : public ServantCommand {
public:
    explicit GetLocatorSC(const char* word, const char* help = "") : ServantCommand(word, help) {}
    void execute(UserCommand& command) override;
};

// Arguments "ip port": sends the node check (opcode 31) with the own record
// to that address.
class UDPVerifySC : public ServantCommand {
public:
    explicit UDPVerifySC(const char* word, const char* help = "") : ServantCommand(word, help) {}
    void execute(UserCommand& command) override;
};

// Arguments "ip port": the node at that address is the next buddy candidate
// of the firewall test.
class ForceBuddySC : public ServantCommand {
public:
    explicit ForceBuddySC(const char* word, const char* help = "") : ServantCommand(word, help) {}
    void execute(UserCommand& command) override;
};

// The nodes this node is buddy for.
class ViewBuddiesSC : public ServantCommand {
public:
    explicit ViewBuddiesSC(const char* word, const char* help = "") : ServantCommand(word, help) {}
    void execute(UserCommand& command) override;
};

// The firewall test tries port mapping now.
class UPnPTestSC : public ServantCommand {
public:
    explicit UPnPTestSC(const char* word, const char* help = "") : ServantCommand(word, help) {}
    void execute(UserCommand& command) override;
};
