#pragma once
// The four master-mode commands that exercise the DHT: "testsearch text [n]"
// (one search on the text's hash), "testpublish key value tag [n]" (one
// entry), "starttestpublish prefix [n]" (100 entries) and "starttestsearch
// prefix [n]" (a pass of 100 searches every ten minutes, each reporting its
// result count to the statistics service). A missing or non-numeric n
// counts as 0. They have no help texts.
#include <cstdint>
#include <memory>
#include <string>

#include "core/ids/Hash128.h"
#include "core/msg/MessageQ.h"
#include "dht/requests/SearchCallbacks.h"

class LL;
class Service;
class ServiceSearch;

// What the commands need of the client; the DHT facade, the message queue
// and the statistics reporter in the running client, a recorder in tests.
class TestSearchHost
{
public:
    virtual ~TestSearchHost() = default;
    // Starts the search; false when none started (the callback is not
    // called then).
    virtual bool search(const ServiceSearch& search, ResultCallback* callback, int32_t nodeCount) = 0;
    virtual void unpublish(const Service& entry) = 0;
    virtual void publish(const Service& entry, int32_t nodeCount) = 0;
    // Where the results of "testsearch" go.
    virtual ResultCallback* consoleResults() = 0;
    virtual void post(MessageQMessage* message, uint32_t delayMs) = 0;
    // Runs a command line at once on the calling thread.
    virtual void runCommand(const char* line) = 0;
    // Sends the result count of one test search to the statistics service.
    virtual void report(const std::string& text, uint32_t count) = 0;
};

// The host the commands use: the running client's unless a test set one
// (null puts the client's back).
TestSearchHost& theTestSearchHost();
void setTestSearchHost(TestSearchHost* host);

namespace testsearch {

constexpr int32_t kMaxSearchNodes = 8;
constexpr int32_t kMaxPublishNodes = 10;
constexpr int32_t kSearchesPerPass = 100;
constexpr int32_t kPublishBurst = 100;
constexpr uint32_t kPassEveryMs = 600000;
constexpr uint16_t kWantedResults = 100;
constexpr const char* kTagName = "DLLE";

// The settings of the search passes, set by "starttestsearch".
struct Settings {
    std::string prefix;
    int32_t nodeCount = 0;
};
Settings settings();
void setSettings(const std::string& prefix, int32_t nodeCount);

void runTestSearch(TestSearchHost& host, const char* text, int32_t nodeCount);
void runTestPublish(TestSearchHost& host, const char* key, const char* value, const char* tag, int32_t nodeCount);
void runPublishBurst(TestSearchHost& host, const char* prefix, int32_t nodeCount);
// One pass: searches prefix0 to prefix99, then the next pass is posted.
void runSearchPass(TestSearchHost& host);
// "starttestsearch": new settings and a pass at once (a new chain).
void startSearchTest(TestSearchHost& host, const char* prefix, int32_t nodeCount);

// Appends the four commands (ServantCommand*) to the list.
void registerCommands(LL& masterList);

}  // namespace testsearch

// One pass of test searches, posted again every ten minutes.
class TestSearchMQM : public MessageQMessage
{
public:
    void execute() override;
};

// Counts the results of one test search and reports the count when the
// search ends; then deletes itself.
class SearchTesterCallback : public ResultCallback
{
public:
    SearchTesterCallback(TestSearchHost& host, const Hash128& target, std::string text);

    void onResult(const Service& entry) override;
    void searchDone(const Hash128& target) override;

    uint32_t count() const { return count_; }
    const std::string& text() const { return text_; }
    // Frees this callback (its search ended, or never started).
    void release();

private:
    TestSearchHost& host_;
    Hash128 target_;
    uint32_t count_ = 0;
    std::string text_;
};
