// Strangers at the admin door of a real client started with "-g", from
// 127.0.0.2 and other addresses of 127.0.0.0/8 while the owner's controller
// comes from 127.0.0.1: connections that never log in, from one address or
// from many holding every place, do not keep the owner out; password guessers
// from one address or from thousands are slowed to a few tries a second in
// all while the owner logs in at once.
#include "ControllerClient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <algorithm>
#include <deque>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace ctltest;
using namespace std::chrono_literals;

namespace {

constexpr const char* kStrangerAddress = "127.0.0.2";
constexpr int kPlacesPerAddress = 2;
constexpr int kPlaces = 16;

// The address of stranger i: 127.1.0.1 and on, never the owner's.
std::string strangerAddress(int i)
{
    return "127.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
}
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

class AddressesHoldingPlaces : public testing::TestWithParam<int>
{
};

TEST_P(AddressesHoldingPlaces, DoNotKeepTheOwnerOut)
{
    Controlled run;
    run.start({"-g"}, kLogin);
    const int addresses = GetParam();
    ASSERT_GE(addresses * kPlacesPerAddress, kPlaces) << "the strangers want every place";

    // Each address keeps its two connections open without a login, and
    // opens another as soon as one is closed.
    std::atomic<int> nextAddress{0};
    std::atomic<int> opened{0};
    Strangers holders(addresses, [&](const std::atomic<bool>& stop) {
        const std::string from = strangerAddress(nextAddress++);
        std::vector<std::unique_ptr<ControllerClient>> held(kPlacesPerAddress);
        while (!stop)
            for (auto& c : held)
                if (!c || c->closedWithin(5ms)) {
                    c = std::make_unique<ControllerClient>(run.adminPort, from.c_str());
                    if (c->connected()) ++opened;
                }
    });
    ASSERT_TRUE(waitFor([&] { return opened >= addresses * kPlacesPerAddress; }, 20s)) << opened.load();

    int logins = 0;
    for (int i = 0; i < 10; ++i) {
        ControllerClient owner(run.adminPort);
        if (owner.loginAccepted("alice", "s3cret", 3s)) ++logins;
    }
    EXPECT_GE(logins, 9) << run.client->output();
    std::cerr << addresses << " addresses holding places, " << opened.load() << " connections opened: the owner logged in "
              << logins << " times of 10\n";
}

INSTANTIATE_TEST_SUITE_P(ControllerStrangers, AddressesHoldingPlaces, testing::Values(8, 19));

TEST(ControllerStrangers, GuessersFromNineteenAddressesDoNotKeepTheOwnerOut)
{
    Controlled run;
    run.start({"-g"}, kLogin);
    ClientProcess& client = *run.client;
    ASSERT_TRUE(client.ask("verbose", "Verbose mode on.\n")) << client.output();
    const size_t from = client.output().size();

    // Each address guesses again as soon as its connection closes.
    constexpr int kAddresses = 19;
    std::atomic<int> nextAddress{0};
    std::atomic<int> tries{0};
    Strangers guessers(kAddresses, [&](const std::atomic<bool>& stop) {
        const std::string address = strangerAddress(nextAddress++);
        while (!stop) {
            ControllerClient g(run.adminPort, address.c_str());
            if (!g.login("alice", "guess" + std::to_string(tries++))) continue;
            while (!stop && !g.closedWithin(100ms)) {
            }
        }
    });
    // The attack stands once every address has had a wrong login judged,
    // and one of them has had its next.
    size_t lastFirst = from;
    for (int i = 0; i < kAddresses; ++i) {
        const std::string line = "Controller login from " + strangerAddress(i) + " was wrong";
        ASSERT_TRUE(client.waitForOutput(line, 30s, from)) << strangerAddress(i);
        lastFirst = std::max(lastFirst, client.output().find(line, from));
    }
    ASSERT_TRUE(client.waitForOutput("was wrong", 30s, client.output().find('\n', lastFirst)));
    ASSERT_TRUE(client.ask("verbose -", "Verbose mode off.\n")) << client.output().substr(from);

    int logins = 0;
    for (int i = 0; i < 10; ++i) {
        ControllerClient owner(run.adminPort);
        if (owner.loginAccepted("alice", "s3cret", 3s)) ++logins;
    }
    ASSERT_TRUE(client.ask("echo read-so-far", "read-so-far\n"));
    EXPECT_GE(logins, 9) << client.output().substr(client.output().size() - std::min<size_t>(client.output().size(), 4000));
    std::cerr << kAddresses << " addresses guessing, " << tries.load() << " tries: the owner logged in " << logins
              << " times of 10\n";
}

TEST(ControllerStrangers, ThousandsOfGuessingAddressesGetAFewWrongLoginsJudgedAndTheOwnerLogsInAtOnce)
{
    Controlled run;
    run.start({"-g"}, kLogin);
    ClientProcess& client = *run.client;
    const std::string refused = "Invalid name and pass\n";
    // The owner's controller has logged in from its address before.
    {
        ControllerClient owner(run.adminPort);
        ASSERT_TRUE(owner.loginAccepted("alice", "s3cret", 10s)) << client.output();
    }

    // 2,000 addresses, one wrong login each a round, eight at a time.
    constexpr int kAddresses = 2000;
    constexpr int kThreads = 8;
    std::atomic<int> nextThread{0};
    std::atomic<int> tries{0};
    Strangers guessers(kThreads, [&](const std::atomic<bool>& stop) {
        const int first = nextThread++;
        while (!stop)
            for (int i = first; i < kAddresses && !stop; i += kThreads) {
                const std::string address = strangerAddress(i);
                ControllerClient g(run.adminPort, address.c_str());
                if (!g.login("alice", "guess" + std::to_string(tries++))) continue;
                while (!stop && !g.closedWithin(100ms)) {
                }
            }
    });

    // Wrong logins judged in each second of the attack, read from the
    // client's output; the owner logs in from its own thread meanwhile.
    std::vector<double> ownerSeconds;
    std::thread ownerThread([&] {
        waitFor([&] { return tries >= kAddresses; }, 30s);  // a round into the attack
        for (int i = 0; i < 3; ++i) {
            const auto start = std::chrono::steady_clock::now();
            ControllerClient owner(run.adminPort);
            const bool in = owner.loginAccepted("alice", "s3cret", 10s);
            ownerSeconds.push_back(in ? std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()
                                      : 99.0);
        }
    });
    const int triesBefore = tries.load();
    std::vector<size_t> perSecond;
    size_t at = client.output().size();
    const auto start = std::chrono::steady_clock::now();
    while (perSecond.size() < 8 || tries.load() - triesBefore < 2 * kAddresses) {
        if (std::chrono::steady_clock::now() - start > 60s) break;
        client.waitForOutput("\x01 nothing the client prints", 1s, at);
        perSecond.push_back(countOf(client.output().substr(at), refused));
        at = client.output().size();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const int attempts = tries.load() - triesBefore;
    ownerThread.join();

    size_t judged = 0;
    size_t busiest = 0;
    for (size_t n : perSecond) {
        judged += n;
        busiest = std::max(busiest, n);
    }
    EXPECT_GE(attempts, 2 * kAddresses) << "two rounds of the attack in " << seconds << " s";
    EXPECT_GT(judged, 0u);
    EXPECT_LE(busiest, 10u) << "wrong logins judged in the busiest second";
    EXPECT_LE(double(judged) / seconds, 10.0);
    ASSERT_EQ(ownerSeconds.size(), 3u);
    for (double s : ownerSeconds) EXPECT_LT(s, 2.0) << "the owner's login took " << s << " s";
    std::cerr << attempts << " wrong logins tried from " << kAddresses << " addresses in " << seconds << " s, "
              << judged << " judged (busiest second " << busiest << "); the owner's logins took";
    for (double s : ownerSeconds) std::cerr << " " << s << " s";
    std::cerr << "\n";
}
