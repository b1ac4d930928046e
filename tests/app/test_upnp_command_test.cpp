// "testupnp" against a fake gateway that records what it is asked.
#include "app/TestUPnPCommand.h"
#include "app/UPnPGateway.h"
#include "core/app/UserCommand.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Turns every call on the gateway into one string in calls, so a test compares the order and the
// arguments of the whole exchange with a single vector.
class RecordingGateway : public UPnPGateway
{
public:
    explicit RecordingGateway(bool available) : available_(available) {}
    bool isAvailable() override
    {
        calls.push_back("isAvailable");
        return available_;
    }
    void discover() override { calls.push_back("discover"); }
    void release() override { calls.push_back("release"); }
    bool addPortMapping(Protocol protocol, uint16_t internalPort, uint16_t externalPort) override
    {
        // The protocol is written as its number: "add 1 4662 8888" means protocol 1, internal port
        // 4662, external port 8888.
        calls.push_back("add " + std::to_string(protocol) + " " + std::to_string(internalPort) + " " +
                        std::to_string(externalPort));
        return true;
    }
    bool removePortMapping(Protocol protocol, uint16_t externalPort) override
    {
        calls.push_back("remove " + std::to_string(protocol) + " " + std::to_string(externalPort));
        return true;
    }
    void setPortList(const std::vector<PortEntry>&) override { calls.push_back("setPortList"); }

    std::vector<std::string> calls;

private:
    bool available_;
};

}  // namespace

TEST(TestUPNPCommand, MapsOrUnmapsPort8888OnlyThroughAnAvailableGateway)
{
    using Calls = std::vector<std::string>;
    // With available false the expected list ends at "isAvailable": neither discovery nor mapping
    // may follow. The "offline" row shows that only the whole word "off", in either case, unmaps;
    // another argument, like none at all, maps the port.
    struct Case {
        const char* line;
        bool available;
        Calls calls;
    } cases[] = {
        {"testupnp", true, {"isAvailable", "discover", "add 1 4662 8888"}},
        {"testupnp off", true, {"isAvailable", "discover", "remove 1 8888"}},
        {"TESTUPNP OFF", true, {"isAvailable", "discover", "remove 1 8888"}},
        {"testupnp on", true, {"isAvailable", "discover", "add 1 4662 8888"}},
        {"testupnp offline", true, {"isAvailable", "discover", "add 1 4662 8888"}},
        {"testupnp off", false, {"isAvailable"}},
        {"testupnp", false, {"isAvailable"}},
    };
    TestUPNPSC command;
    EXPECT_STREQ("testupnp", command.name());
    EXPECT_STREQ("", command.help()) << "kept out of the help listing";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // A new gateway for each row starts with an empty call list. It is destroyed at the end of
        // the pass, which the null check after the loop relies on.
        RecordingGateway gateway(c.available);
        ASSERT_EQ(&gateway, theUPnPGateway());
        UserCommand line(c.line);
        // True is expected even for an unavailable gateway: the result says that the line was this
        // command's, not that a port was mapped.
        EXPECT_TRUE(command.matchAndRun(line));
        EXPECT_EQ(c.calls, gateway.calls);
    }

    // No gateway: nothing to ask, nothing breaks.
    ASSERT_EQ(nullptr, theUPnPGateway());
    for (const char* text : {"testupnp", "testupnp off"}) {
        UserCommand line(text);
        EXPECT_TRUE(command.matchAndRun(line));
    }
}
