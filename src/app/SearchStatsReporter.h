#pragma once
// Sends the results of test searches to a statistics web service: an HTTP
// GET of "/scripts/addstat.php?client=<own node id>&search=<text>&num=<n>"
// on the host of the "statHost" setting ("host[:port]", or a URL beginning
// with "http://"); with no host set, nothing is sent anywhere. Requests are
// queued and sent one after another by a worker thread of their own, so the
// task thread never waits on the network. The response is read and ignored.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

class SearchStatsReporter
{
public:
    // The settings key of the statistics host.
    static constexpr const char* kHostKey = "statHost";
    static constexpr const char* kPath = "/scripts/addstat.php";
    // Requests waiting beyond this are dropped (a dead host must not make the
    // queue grow without bound).
    static constexpr size_t kMaxQueued = 10000;
    // How long one request may take.
    static constexpr int64_t kRequestTimeoutMs = 20000;

    SearchStatsReporter() = default;
    ~SearchStatsReporter();
    SearchStatsReporter(const SearchStatsReporter&) = delete;
    SearchStatsReporter& operator=(const SearchStatsReporter&) = delete;

    // The URL of one report; empty without a host.
    static std::string reportUrl(const std::string& host, const std::string& clientHex, const std::string& text,
                                 uint32_t count);
    // Every byte but the unreserved ones (letters, digits, "-._~") as %XX.
    static std::string percentEncode(const std::string& text);

    // Queues the report for the host (nothing without one); any thread.
    void report(const std::string& host, const std::string& clientHex, const std::string& text, uint32_t count);
    // Requests sent so far (tests).
    uint64_t sentCount() const;

private:
    void run();

    mutable std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::string> queue_;
    bool workerStarted_ = false;
    bool stopping_ = false;
    bool workerDone_ = false;
    uint64_t sent_ = 0;
};

// The process's reporter, and the statistics host the settings name (empty:
// none).
SearchStatsReporter& theSearchStatsReporter();
std::string statisticsHost();
