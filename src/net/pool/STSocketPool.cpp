/*
 * Runs a pool pass under byte limits and keeps the transfer statistics. A busy doTask refills the
 * budgets, may update the peaks, then lets runConnections step the connections and sum their bytes
 * afresh; what is left of a limited download budget goes to the next busy pass. The totals are the
 * removed connections' bytes plus those of the live ones, so connectionLeaving has to bank a
 * connection's bytes before it is detached.
 */
#include "net/pool/STSocketPool.h"

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "core/strings/XMLStringTable.h"
#include "core/task/TaskThread.h"
#include "core/ui/AppUI.h"
#include "i4min/error/i4_error.h"
#include "i4min/string/i4_str.h"
#include "net/ByteBudgets.h"
#include "net/Connection.h"
#include "net/ConnectionOptions.h"

namespace {

struct Counts {
    uint64_t sent = 0;
    uint64_t received = 0;
};

// Every byte the connection has moved, sampled or not yet.
Counts bytesOf(Connection* connection, const ClockedConnection* clocked)
{
    Counts c;
    // A connection that is not a ClockedConnection has no sampled totals to add, so only its bytes
    // since the last sample count.
    if (clocked != nullptr) {
        c.sent = clocked->totalSent();
        c.received = clocked->totalReceived();
    }
    c.sent += connection->bytesSentSinceSample();
    c.received += connection->bytesReceivedSinceSample();
    return c;
}

void reportPollError(int code)
{
    const char* text = stringTable().lookupCStr("socketSetProb", nullptr);
    if (text != nullptr && text[0] != '\0') uiPrintLine("ERROR(%d) %s", code, text);
    else uiPrintLine("ERROR(%d) problem with socket set. Try reducing max connections", code);
}

}  // namespace

STSocketPool::STSocketPool(ConnectionOptions* options)
    : options_(options != nullptr ? options : &theConnectionOptions())
{
    // A full ring makes the first mean sound: eight slots of 40 average to 40, while empty slots
    // would pull it towards 0.
    for (int i = 0; i < kPeakRing; i++) {
        upRing_[i] = options_->peakUpRate();
        downRing_[i] = options_->peakDownRate();
    }
}

STSocketPool::~STSocketPool() = default;

int32_t STSocketPool::budgetFor(double limit, int64_t pendingMs)
{
    if (!std::isfinite(limit) || limit <= 0.0) return kUnlimitedBudget;
    if (pendingMs < 0) pendingMs = 0;
    if (pendingMs > kMaxPendingMs) pendingMs = kMaxPendingMs;
    // The fraction of the limit is dropped before multiplying: 50.9 over 200 ms gives 50 x 200 =
    // 10000 bytes.
    const double product = std::trunc(limit) * static_cast<double>(pendingMs);
    // Compared as doubles, because converting a double beyond the int32_t range is undefined.
    if (product >= static_cast<double>(kUnlimitedBudget)) return kUnlimitedBudget;
    return static_cast<int32_t>(product);
}

void STSocketPool::refillBudgets(int32_t pendingMs)
{
    const double maxDown = options_->getMaxDown();
    downloadBudget = budgetFor(maxDown, pendingMs);
    downloadLimited_ = downloadBudget != kUnlimitedBudget;
    if (downloadLimited_) {
        // The carried bytes cannot pile up past one second's worth. With a limit of 50, 100 ms
        // give 5000; 48000 left over would make 53000, and the cap cuts that to 50000. The sum is
        // made in 64 bits, so it does not overflow.
        const int64_t most = budgetFor(maxDown, kMaxPendingMs);
        downloadBudget = static_cast<int32_t>(std::min<int64_t>(most, downloadBudget + downloadLeft_));
    }
    // Cleared without a limit too, so an old remainder does not turn up when a limit is set again.
    downloadLeft_ = 0;
    uploadBudget = budgetFor(options_->getMaxUp(), pendingMs);
}

void STSocketPool::connectionLeaving(Connection* connection)
{
    // applyRemoves has already taken the connection off live_, so its bytes move from the live sum
    // to the removed sum and are counted once.
    const Counts c = bytesOf(connection, dynamic_cast<const ClockedConnection*>(connection));
    removedSent_ += c.sent;
    removedReceived_ += c.received;
}

int STSocketPool::pollSockets() { return waitForSockets(); }

bool STSocketPool::doTask(int32_t elapsedMs)
{
    if (elapsedMs < 0) elapsedMs = 0;
    bool more = false;
    try {
        // Kept within the budget's window, so a long quiet spell never
        // overflows the counter.
        pendingMs_ = pendingMs_ + elapsedMs > kMaxPendingMs ? kMaxPendingMs : pendingMs_ + elapsedMs;
        // Cleared so that an EINTR left by an earlier call is not taken for the reason of this
        // poll's failure.
        errno = 0;
        int ready = pollSockets();
        if (ready < 0 && errno == EINTR) ready = 0;  // a signal woke the poll: nothing to do
        if (ready < 0) {
            reportPollError(errno);
        } else if (ready == 0) {
            // pendingMs_ is kept on an idle pass, so the next busy pass gets a budget for the
            // quiet time as well, up to kMaxPendingMs.
            tickConnections(elapsedMs);
        } else {
            refillBudgets(pendingMs_);
            peakTimer_ += pendingMs_;
            // Strictly greater: busy passes of 100 ms each reach 4000 without an update and
            // trigger it at 4100.
            if (peakTimer_ > kPeakIntervalMs) {
                updatePeaks();
                peakTimer_ = 0;
            }
            const uint64_t movedBefore = totalSent_ + totalReceived_;
            more = runConnections(elapsedMs);
            // Without a limit nothing is carried, otherwise the huge unlimited value would count
            // as saved bytes once a limit is set.
            downloadLeft_ = downloadLimited_ ? downloadBudget : 0;
            pendingMs_ = 0;
            // Bytes moved: the next pass may follow at once (its wait for
            // the sockets paces it), a stream is not held up by the pause.
            if (totalSent_ + totalReceived_ != movedBefore) TaskThread::noteProgress();
        }
        // Applied after the stepping, so live_ is not changed by the queues while it is being
        // iterated.
        processPending();
    } catch (const i4_err&) {
        uiPrintVerbose("*** Exception in stsocketpool::run()\n");
        return false;
    }
    return more;
}

bool STSocketPool::runConnections(int32_t elapsedMs)
{
    bool more = false;
    double sentRate = 0.0, receivedRate = 0.0;
    uint64_t sent = removedSent_, received = removedReceived_;
    LLIterator it(live_);
    while (auto* connection = static_cast<Connection*>(it.next())) {
        connection->clockTick(elapsedMs);
        if (connection->doTask()) more = true;
        const auto* clocked = dynamic_cast<const ClockedConnection*>(connection);
        if (clocked != nullptr) {
            sentRate += clocked->averageSentRate();
            receivedRate += clocked->averageReceivedRate();
        }
        // Counted after doTask, so the bytes of this very step are in the totals that doTask
        // compares.
        const Counts c = bytesOf(connection, clocked);
        sent += c.sent;
        received += c.received;
    }
    // Stored only after the loop: if a connection raises, the figures of the last complete pass
    // stay.
    sentRate_ = sentRate;
    receivedRate_ = receivedRate;
    totalSent_ = sent;
    totalReceived_ = received;
    // The connection served first (and first to draw on the budgets) moves
    // to the end.
    if (live_.count() > 1) live_.append(live_.removeAt(0));
    return more;
}

// A rise shows at once, a fall slowly. With peak and ring at 40, a rate of 20 gives the sample (20
// + 3 x 40) / 4 = 35 and the peak (7 x 40 + 35) / 8 = 39.375. A rate of 80 is stored as it is; the
// mean is only 45, so the last line lifts the peak to 80.
void STSocketPool::updatePeak(double current, double& peak, double* ring, int& index)
{
    // An idle direction leaves its peak and ring alone instead of wearing them down.
    if (current == 0.0) return;
    const double sample =
        peak <= current ? current : static_cast<double>(static_cast<float>((current + 3.0 * peak) / 4.0));
    ring[index] = sample;
    index = (index + 1) % kPeakRing;
    double sum = 0.0;
    for (int i = 0; i < kPeakRing; i++) sum += ring[i];
    // 0.125 is one over kPeakRing written out; the two must change together.
    peak = static_cast<double>(static_cast<float>(sum * 0.125));
    if (peak < current) peak = current;
}

void STSocketPool::updatePeaks()
{
    double down = options_->peakDownRate();
    updatePeak(options_->currentDownRate(), down, downRing_, downIndex_);
    options_->setPeakDownRate(down);
    double up = options_->peakUpRate();
    updatePeak(options_->currentUpRate(), up, upRing_, upIndex_);
    options_->setPeakUpRate(up);
}
