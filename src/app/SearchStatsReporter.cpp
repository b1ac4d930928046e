/*
 * Turns each report into a URL on the caller's thread and sends it from one detached worker, which
 * the first accepted report starts. The queue, the flags and the count share lock_, which the
 * worker releases while a request is under way. One condition variable serves both directions: it
 * wakes the worker for a URL or the stop, and the destructor once the worker is done.
 */
#include "app/SearchStatsReporter.h"

#include "core/options/AppOptions.h"
#include "i4min/net/i4_http_connection.h"
#include "i4min/string/i4_str.h"

#include <chrono>
#include <cstdio>
#include <thread>

SearchStatsReporter::~SearchStatsReporter()
{
    std::unique_lock<std::mutex> guard(lock_);
    stopping_ = true;
    // Waiting requests are discarded, so the wait below covers at most the one under way.
    queue_.clear();
    wake_.notify_all();
    // A request under way ends at its time-out at the latest.
    wake_.wait_for(guard, std::chrono::milliseconds(kRequestTimeoutMs + 1000),
                   [&] { return !workerStarted_ || workerDone_; });
}

std::string SearchStatsReporter::percentEncode(const std::string& text)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    // Unsigned, so that bytes from 0x80 up give a table index of 0 to 15: a space becomes %20 and
    // the byte 0xE9 becomes %E9.
    for (unsigned char c : text) {
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out.push_back(char(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

std::string SearchStatsReporter::reportUrl(const std::string& host, const std::string& clientHex,
                                           const std::string& text, uint32_t count)
{
    if (host.empty()) return "";
    std::string url = host.rfind("http://", 0) == 0 ? host : "http://" + host;
    while (!url.empty() && url.back() == '/') url.pop_back();
    url += kPath;
    url += "?client=" + percentEncode(clientHex) + "&search=" + percentEncode(text) +
           "&num=" + std::to_string(count);
    return url;
}

void SearchStatsReporter::report(const std::string& host, const std::string& clientHex, const std::string& text,
                                 uint32_t count)
{
    const std::string url = reportUrl(host, clientHex, text, count);
    if (url.empty()) return;
    std::lock_guard<std::mutex> guard(lock_);
    // A full queue drops the new report and keeps those already waiting.
    if (stopping_ || queue_.size() >= kMaxQueued) return;
    queue_.push_back(url);
    if (!workerStarted_) {
        workerStarted_ = true;
        std::thread(&SearchStatsReporter::run, this).detach();
    }
    wake_.notify_all();
}

uint64_t SearchStatsReporter::sentCount() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return sent_;
}

void SearchStatsReporter::run()
{
    for (;;) {
        std::string url;
        {
            std::unique_lock<std::mutex> guard(lock_);
            // The condition is tested before sleeping, so a URL queued before this thread first
            // gets here is not missed.
            wake_.wait(guard, [&] { return stopping_ || !queue_.empty(); });
            if (stopping_) {
                // Set with the lock held: the destructor can see the flag only after this thread
                // has released the lock on its way out.
                workerDone_ = true;
                wake_.notify_all();
                return;
            }
            url = queue_.front();
            queue_.pop_front();
        }
        i4_HttpConnection http;
        http.setTimeoutMs(kRequestTimeoutMs);
        i4_str body;
        http.getToString(url.c_str(), body);
        std::lock_guard<std::mutex> guard(lock_);
        // Counts failed requests too, since the outcome of getToString is not looked at.
        ++sent_;
    }
}

SearchStatsReporter& theSearchStatsReporter()
{
    // Never destroyed: its worker may outlive the exit handlers.
    static auto* reporter = new SearchStatsReporter();
    return *reporter;
}

std::string statisticsHost()
{
    // Read from the settings at each call; a missing key gives the empty host, for which report
    // queues nothing.
    const char* value = theGorbleOptions().getChildValue(SearchStatsReporter::kHostKey);
    return value ? value : "";
}
