// Strangers at the admin door of a real client started with "-g", from
// 127.0.0.2 while the owner's controller comes from 127.0.0.1: connections
// opened every 20 ms that never log in do not keep the owner out, and a
// password guesser is slowed to a few tries while the owner logs in at once.
#include "ControllerClient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

using namespace ctltest;
using namespace std::chrono_literals;

namespace {

constexpr const char* kStrangerAddress = "127.0.0.2";
const std::vector<std::pair<std::string, std::string>> kLogin = {{"adminName", "alice"}, {"adminPass", "s3cret"}};

size_t countOf(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// Reads the client's output until it holds `what` n times after `from`;
// false at the deadline.
bool waitForCount(ClientProcess& client, const std::string& what, size_t n, size_t from,
                  std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    size_t at = from;
    for (size_t i = 0; i < n; ++i) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !client.waitForOutput(what, left, at)) return false;
        at = client.output().find(what, at) + what.size();
    }
    return true;
}

// Threads that each run a stranger's loop until the object goes.
class Strangers {
public:
    template <class Loop>
    Strangers(int threads, Loop loop)
    {
        for (int i = 0; i < threads; ++i) threads_.emplace_back([this, loop] { loop(stop_); });
    }
    ~Strangers()
    {
        stop_ = true;
        for (std::thread& t : threads_) t.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

}  // namespace

TEST(ControllerStrangers, ConnectionsThatNeverLogInFromOneAddressDoNotKeepTheOwnerOut)
{
    Controlled run;
    run.start({"-g"}, kLogin);
    ClientProcess& client = *run.client;
    ASSERT_TRUE(client.ask("verbose", "Verbose mode on.\n")) << client.output();

    std::atomic<int> opened{0};
    Strangers stranger(1, [&](const std::atomic<bool>& stop) {
        std::deque<std::unique_ptr<ControllerClient>> held;
        while (!stop) {
            held.push_back(std::make_unique<ControllerClient>(run.adminPort, kStrangerAddress));
            if (held.back()->connected()) ++opened;
            if (held.size() > 100) held.pop_front();
            waitFor([&] { return stop.load(); }, 20ms);  // the stranger's pace, cut short by the stop
        }
    });
    ASSERT_TRUE(waitFor([&] { return opened >= 10; }, 10s));

    int logins = 0;
    for (int i = 0; i < 10; ++i) {
        ControllerClient owner(run.adminPort);
        if (owner.loginAccepted("alice", "s3cret", 3s)) ++logins;
    }
    EXPECT_GE(logins, 9) << client.output();
    EXPECT_TRUE(client.waitForOutput("Controller connection from 127.0.0.2 closed", 10s)) << client.output();
}

TEST(ControllerStrangers, APasswordGuesserIsSlowedWhileTheOwnerLogsInAtOnce)
{
    Controlled run;
    run.start({"-g"}, kLogin);
    ClientProcess& client = *run.client;
    const std::string refused = "Invalid name and pass\n";
    const size_t from = client.output().size();

    // Four guessers from one address, each trying again as soon as its
    // connection closes.
    const auto start = std::chrono::steady_clock::now();
    std::atomic<int> tries{0};
    Strangers guessers(4, [&](const std::atomic<bool>& stop) {
        while (!stop) {
            ControllerClient g(run.adminPort, kStrangerAddress);
            if (!g.login("alice", "guess" + std::to_string(tries++))) continue;
            while (!stop && !g.closedWithin(100ms)) {
            }
        }
    });
    ASSERT_TRUE(waitForCount(client, refused, 4, from, 20s)) << client.output();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const size_t early = countOf(client.output().substr(from), refused);
    EXPECT_LE(double(early) / seconds, 5.0) << early << " wrong logins in " << seconds << " s";
    EXPECT_GE(seconds, 3.0) << "each wrong login makes the next wait longer";

    // The guessers keep going; the owner's address does not wait for them.
    const auto ownerStart = std::chrono::steady_clock::now();
    ControllerClient owner(run.adminPort);
    EXPECT_TRUE(owner.loginAccepted("alice", "s3cret", 10s)) << client.output();
    EXPECT_LT(std::chrono::steady_clock::now() - ownerStart, 2s) << "the guessers wait 4 s at this point";
    ASSERT_TRUE(client.ask("echo read-so-far", "read-so-far\n")) << client.output();
    const size_t wrong = countOf(client.output().substr(from), refused);
    const double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LE(double(wrong) / total, 5.0) << wrong << " wrong logins in " << total << " s";
    EXPECT_GT(tries.load(), int(wrong)) << "the guessers tried more often than they were read";
}
