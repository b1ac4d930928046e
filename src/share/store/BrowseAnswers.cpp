/*
 * Caches built browse answers by key: answer() returns a kept one while it is fresh, otherwise
 * drops it, builds anew and evicts to stay within the size limit. Callers hold the bytes through a
 * shared pointer, so eviction does not pull them away.
 */
#include "share/store/BrowseAnswers.h"

#include <chrono>

#include "share/store/AccessGateway.h"

BrowseAnswers::BrowseAnswers(Clock clock) : clock_(std::move(clock)) {}

BrowseAnswers& BrowseAnswers::shared()
{
    static BrowseAnswers answers;
    return answers;
}

void BrowseAnswers::setClock(Clock clock)
{
    clock_ = std::move(clock);
    // Build times from two clocks cannot be compared, so the kept answers go.
    kept_.clear();
}

int64_t BrowseAnswers::now() const
{
    if (clock_) return clock_();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::shared_ptr<const std::string> BrowseAnswers::answer(const std::string& key,
                                                         const std::function<std::string()>& build)
{
    // Read before building, so a share change during the build leaves the answer already stale.
    const uint64_t changes = AccessGateway::changes();
    const int64_t at = now();
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
        if (it->key != key) continue;
        if (it->changes == changes && at - it->builtAt >= 0 && at - it->builtAt < kFreshMs) return it->bytes;
        kept_.erase(it);
        break;
    }
    ++builds_;
    auto bytes = std::make_shared<const std::string>(build());
    const int64_t size = static_cast<int64_t>(bytes->size() + key.size());
    if (size > kMaxBytes) return bytes;
    int64_t held = size;
    for (auto it = kept_.begin(); it != kept_.end();) {
        const int64_t one = static_cast<int64_t>(it->bytes->size() + it->key.size());
        // Stale answers go whatever their size. If the new one takes 12 MiB, a kept 6 fits (18)
        // but a following 4 would make 22 and is dropped.
        if (it->changes != changes || held + one > kMaxBytes) {
            it = kept_.erase(it);
        } else {
            held += one;
            ++it;
        }
    }
    kept_.push_front(Kept{key, changes, at, bytes});
    return bytes;
}
