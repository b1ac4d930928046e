/*
 * Turns console command lines into DHT searches and publishes, all made through a host object so
 * that the same code runs against the client or a replacement host. The command objects only parse
 * arguments and pass them to the functions in testsearch. The repeating search test is driven by a
 * message: a pass reads the shared settings, starts its searches and posts the next message. Its
 * callbacks outlive the pass; each is listed before its search starts and stays listed until
 * release takes it out.
 */
#include "app/TestSearchCommands.h"

#include "app/SearchStatsReporter.h"
#include "core/app/Application.h"
#include "core/app/ServantCommand.h"
#include "core/app/UserCommand.h"
#include "core/hash/MD4.h"
#include "core/lists/LL.h"
#include "core/records/MetaTag.h"
#include "core/records/Service.h"
#include "dht/FlockGateway.h"
#include "dht/PublishUI.h"
#include "dht/directory/ServiceSearch.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace {

// The test-search callbacks whose searches have not ended. A search still
// under way when the client stops never calls back: its callback is freed
// with this list at exit.
struct LiveCallbacks {
    // Held only while the list itself changes, not while a search is started or a callback is
    // destroyed.
    std::mutex lock;
    std::vector<std::unique_ptr<SearchTesterCallback>> list;
};

LiveCallbacks& liveCallbacks()
{
    static LiveCallbacks live;
    return live;
}

class ClientTestSearchHost : public TestSearchHost
{
public:
    bool search(const ServiceSearch& search, ResultCallback* callback, int32_t nodeCount) override
    {
        // Without a gateway the answer is false, which makes runSearchPass release the callback it
        // has just listed.
        FlockGateway* dht = theFlockGateway();
        return dht && dht->search(search, callback, nodeCount);
    }
    void unpublish(const Service& entry) override
    {
        if (FlockGateway* dht = theFlockGateway()) dht->unpublish(entry);
    }
    void publish(const Service& entry, int32_t nodeCount) override
    {
        if (FlockGateway* dht = theFlockGateway()) dht->publish(entry, false, 1.0, nullptr, nodeCount);
    }
    ResultCallback* consoleResults() override { return thePublishUI(); }
    void post(MessageQMessage* message, uint32_t delayMs) override
    {
        // Callers hand the message over for good: with no application to queue it, it is deleted
        // here.
        if (Application* app = Application::instance())
            app->messageQ().post(message, delayMs);
        else
            delete message;
    }
    void runCommand(const char* line) override
    {
        if (Application* app = Application::instance()) app->doCommand(line);
    }
    void report(const std::string& text, uint32_t count) override
    {
        FlockGateway* dht = theFlockGateway();
        // The report carries the node's own id, which comes from the gateway, so without one the
        // count is dropped.
        if (!dht) return;
        theSearchStatsReporter().report(statisticsHost(), dht->context().ownId.toHexString(), text, count);
    }
};

ClientTestSearchHost clientHost;
// Null selects clientHost. Atomic, so that the host can be switched while another thread looks it
// up.
std::atomic<TestSearchHost*> testHost{nullptr};

std::mutex settingsLock;
testsearch::Settings passSettings;

std::string orEmpty(const char* text)
{
    // A missing argument becomes empty text, because a std::string must not be built from a null
    // pointer.
    return text ? text : "";
}

int32_t countArgument(UserCommand& command)
{
    int32_t n = 0;
    // A failed parse gives 0 whatever nextInt left in n.
    if (!command.nextInt(n)) n = 0;
    return n;
}

// A search on the text's hash wanting up to 100 entries, no expression.
ServiceSearch searchFor(const char* text)
{
    ServiceSearch search(md4HashString(text));
    search.start = 0;
    search.count = testsearch::kWantedResults;
    return search;
}

class TestSearchSC : public ServantCommand
{
public:
    TestSearchSC() : ServantCommand("testsearch", "") {}
    void execute(UserCommand& command) override
    {
        // Fetched in a statement of its own: the order in which call arguments are evaluated is
        // unspecified, and the count has to be read after the text.
        const char* text = command.nextArg();
        testsearch::runTestSearch(theTestSearchHost(), text ? text : "", countArgument(command));
    }
};

class TestPublishSC : public ServantCommand
{
public:
    TestPublishSC() : ServantCommand("testpublish", "") {}
    void execute(UserCommand& command) override
    {
        // Each argument is copied before the next one is fetched, so the strings do not depend on
        // how long the returned pointer stays valid. The separate statements also fix the order
        // key, value, tag, count.
        const std::string key = orEmpty(command.nextArg());
        const std::string value = orEmpty(command.nextArg());
        const std::string tag = orEmpty(command.nextArg());
        testsearch::runTestPublish(theTestSearchHost(), key.c_str(), value.c_str(), tag.c_str(),
                                   countArgument(command));
    }
};

class StartPublishTestSC : public ServantCommand
{
public:
    StartPublishTestSC() : ServantCommand("starttestpublish", "") {}
    void execute(UserCommand& command) override
    {
        const std::string prefix = orEmpty(command.nextArg());
        testsearch::runPublishBurst(theTestSearchHost(), prefix.c_str(), countArgument(command));
    }
};

class StartSearchTestSC : public ServantCommand
{
public:
    StartSearchTestSC() : ServantCommand("starttestsearch", "") {}
    void execute(UserCommand& command) override
    {
        const std::string prefix = orEmpty(command.nextArg());
        testsearch::startSearchTest(theTestSearchHost(), prefix.c_str(), countArgument(command));
    }
};

}  // namespace

TestSearchHost& theTestSearchHost()
{
    // Loaded once, so that the null check and the result use the same pointer.
    TestSearchHost* host = testHost.load();
    return host ? *host : clientHost;
}

void setTestSearchHost(TestSearchHost* host)
{
    testHost.store(host);
}

namespace testsearch {

Settings settings()
{
    std::lock_guard<std::mutex> guard(settingsLock);
    return passSettings;
}

void setSettings(const std::string& prefix, int32_t nodeCount)
{
    // Both fields change under one lock, so a pass cannot pair a new prefix with an old node
    // count.
    std::lock_guard<std::mutex> guard(settingsLock);
    passSettings.prefix = prefix;
    passSettings.nodeCount = nodeCount;
}

void runTestSearch(TestSearchHost& host, const char* text, int32_t nodeCount)
{
    const ServiceSearch search = searchFor(text ? text : "");
    // Only the upper end is limited: 50 becomes 8, 3 stays 3, and a missing count arrives as 0.
    host.search(search, host.consoleResults(), std::min(nodeCount, kMaxSearchNodes));
}

void runTestPublish(TestSearchHost& host, const char* key, const char* value, const char* tag, int32_t nodeCount)
{
    Service entry;
    entry.serviceId = md4HashString(key ? key : "");
    entry.descId = md4HashString(value ? value : "");
    entry.setOrAddTag(kTagName, tag ? tag : "", TAG_STRING);
    const int32_t nodes = std::min(nodeCount, kMaxPublishNodes);
    // Both ids are hashes of the texts alone, so a repeated command addresses the same entry. The
    // unpublish has to come first, or it would withdraw the entry just published.
    host.unpublish(entry);
    host.publish(entry, nodes);
}

void runPublishBurst(TestSearchHost& host, const char* prefix, int32_t nodeCount)
{
    const std::string base = prefix ? prefix : "";
    for (int32_t i = 0; i < kPublishBurst; ++i) {
        // With prefix "abc" and count 5 the first line is "testpublish abc0 descID DLLE? 5" and
        // the last starts with "testpublish abc99". The entries therefore differ in service id and
        // share one description id. The count is passed on as given; runTestPublish limits it.
        const std::string line =
            "testpublish " + base + std::to_string(i) + " descID DLLE? " + std::to_string(nodeCount);
        host.runCommand(line.c_str());
    }
}

void runSearchPass(TestSearchHost& host)
{
    std::string prefix;
    int32_t nodes = 0;
    {
        std::lock_guard<std::mutex> guard(settingsLock);
        // The limited count is written back, so settings() shows 8 after a pass that was asked for
        // 20. Prefix and count are copied out so that the lock is free again while the searches
        // start.
        passSettings.nodeCount = std::min(passSettings.nodeCount, kMaxSearchNodes);
        prefix = passSettings.prefix;
        nodes = passSettings.nodeCount;
    }
    for (int32_t i = 0; i < kSearchesPerPass; ++i) {
        const std::string text = prefix + std::to_string(i);
        const ServiceSearch search = searchFor(text.c_str());
        auto owned = std::make_unique<SearchTesterCallback>(host, search.target, text);
        SearchTesterCallback* callback = owned.get();
        {
            // Listed before the search starts: if searchDone came during host.search, release
            // would otherwise not find the callback and could not free it.
            std::lock_guard<std::mutex> guard(liveCallbacks().lock);
            liveCallbacks().list.push_back(std::move(owned));
        }
        // A search that does not start never calls back: its callback goes
        // here.
        if (!host.search(search, callback, nodes)) callback->release();
    }
    // The delay counts from here, when the searches have been requested, not from their ends.
    // Callbacks of this pass may still be listed when the next one begins.
    host.post(new TestSearchMQM(), kPassEveryMs);
}

void startSearchTest(TestSearchHost& host, const char* prefix, int32_t nodeCount)
{
    // Stored before the message is posted, because the pass reads them when it runs. A chain
    // already under way is not cancelled; its next pass uses the new settings too.
    setSettings(prefix ? prefix : "", nodeCount);
    host.post(new TestSearchMQM(), 0);
}

void registerCommands(LL& masterList)
{
    masterList.append(new TestPublishSC());
    masterList.append(new TestSearchSC());
    masterList.append(new StartPublishTestSC());
    masterList.append(new StartSearchTestSC());
}

}  // namespace testsearch

void TestSearchMQM::execute()
{
    // At shutdown the queue runs what is left until it is empty: a pass
    // then would post the next one for ever.
    if (Application* app = Application::instance(); app && !app->isRunning()) return;
    // Also reached when there is no application object at all, so a pass can run with a
    // replacement host alone.
    testsearch::runSearchPass(theTestSearchHost());
}

SearchTesterCallback::SearchTesterCallback(TestSearchHost& host, const Hash128& target, std::string text)
    : host_(host), target_(target), text_(std::move(text))
{
}

void SearchTesterCallback::onResult(const Service&)
{
    // Counts calls, not distinct entries: the same entry delivered twice adds two.
    ++count_;
}

void SearchTesterCallback::searchDone(const Hash128&)
{
    // The report reads members, so it must come before release, after which this object must not
    // be touched.
    host_.report(text_, count_);
    release();
}

void SearchTesterCallback::release()
{
    // Frees this object.
    std::unique_ptr<SearchTesterCallback> self;
    LiveCallbacks& live = liveCallbacks();
    // Declared after self and therefore destroyed before it: the lock is already free when the
    // callback is deleted.
    std::lock_guard<std::mutex> guard(live.lock);
    const auto at = std::find_if(live.list.begin(), live.list.end(),
                                 [this](const std::unique_ptr<SearchTesterCallback>& c) { return c.get() == this; });
    // A callback that was never listed, such as one a caller built directly, is left to its owner.
    if (at == live.list.end()) return;
    // Moving the pointer out first leaves an empty slot, so the erase does not delete the object
    // under the lock.
    self = std::move(*at);
    live.list.erase(at);
}
