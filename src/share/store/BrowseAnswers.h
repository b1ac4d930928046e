#pragma once
// The browse answers built lately, so that peers asking again and again for
// a large directory's files (or for the directory list) cost the task thread
// one build a second, not one a request. An answer is kept with the store
// changes count of its build (AccessGateway::changes()) and is reused while
// that count holds and it is younger than kFreshMs; the answers kept hold at
// most kMaxBytes together (the oldest go first; a larger one is not kept).
//
// Task thread only. The clock is a seam for tests.
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>

class BrowseAnswers {
public:
    using Clock = std::function<int64_t()>;  // milliseconds, steady
    static constexpr int64_t kFreshMs = 1000;
    static constexpr int64_t kMaxBytes = 20LL << 20;

    explicit BrowseAnswers(Clock clock = {});
    BrowseAnswers(const BrowseAnswers&) = delete;
    BrowseAnswers& operator=(const BrowseAnswers&) = delete;

    // The answers of the program's writers.
    static BrowseAnswers& shared();

    // The answer kept under the key, else the one build makes now (kept).
    // An empty answer stands for none.
    std::shared_ptr<const std::string> answer(const std::string& key, const std::function<std::string()>& build);

    void setClock(Clock clock);
    void clear() { kept_.clear(); }
    // How many times build ran.
    uint64_t builds() const { return builds_; }

private:
    struct Kept {
        std::string key;
        uint64_t changes;
        int64_t builtAt;
        std::shared_ptr<const std::string> bytes;
    };
    int64_t now() const;

    Clock clock_;
    std::list<Kept> kept_;  // newest first
    uint64_t builds_ = 0;
};
