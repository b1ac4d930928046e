// A child rewrites "friend.met" again and again, alternating between two
// friend lists, and is killed at a random moment: the file then always loads
// as one of the two lists whole.
#include "TempDir.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <random>

#include "core/ids/Hash128.h"
#include "friends/FriendList.h"
#include "net/peer/UserMeta.h"

namespace {

// The tag goes into both the address and the id, so lists filled with different tags share no
// friend. With tag 1, i = 399 gives address 0x0A01018F, port 4399 and id bytes 1, 143, 1.
void fill(FriendList& friends, uint32_t count, uint8_t tag)
{
    for (uint32_t i = 0; i < count; ++i) {
        UserMeta user(0x0A000000u + (uint32_t(tag) << 16) + i + 1, static_cast<uint16_t>(4000 + i));
        Hash128 id;
        id[0] = tag;
        id[1] = static_cast<unsigned char>(i & 0xFF);
        id[2] = static_cast<unsigned char>(i >> 8);
        id[15] = 1;
        user.setUserId(id);
        user.setName(("friend number " + std::to_string(i)).c_str());
        friends.add(user);
    }
}

}  // namespace

TEST(FriendFileCrash, AKillWhileSavingLeavesOneListWhole)
{
    // The two sizes must differ, since the loaded count alone tells which list was read.
    constexpr uint32_t kFirst = 400;
    constexpr uint32_t kSecond = 123;
    TempDir dir;
    const std::string path = dir.file("friend.met");
    {
        FriendList initial;
        fill(initial, kFirst, 1);
        // A whole file exists before the first fork, so a child killed before finishing any save
        // still leaves one to load.
        ASSERT_TRUE(initial.saveTo(path.c_str()));
    }
    // The fixed seed repeats the same delays, 2000 to 31999 microseconds per round.
    std::mt19937 rng(20261212);
    for (int round = 0; round < 12; ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child never leaves this loop, so it cannot run on into the parent's checks; only
            // the signal ends it.
            for (uint64_t i = 0;; ++i) {
                FriendList friends;
                if (i % 2)
                    fill(friends, kFirst, 1);
                else
                    fill(friends, kSecond, 2);
                friends.saveTo(path.c_str());
            }
        }
        ::usleep(static_cast<useconds_t>(2000 + rng() % 30000));
        ::kill(child, SIGKILL);
        int status = 0;
        // Reaping the child first ensures that nothing is still writing when the file is loaded.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        FriendList loaded;
        loaded.loadFrom(path.c_str());
        EXPECT_TRUE(loaded.count() == kFirst || loaded.count() == kSecond) << "round " << round << ": " << loaded.count();
    }
}
