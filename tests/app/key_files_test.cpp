// A run of the client builds its key ring but writes neither the key-ring
// file nor a random seed.
#include "ClientProcess.h"
#include "TempDir.h"

#include <gtest/gtest.h>

TEST(ClientKeyFiles, ARunWritesNoKeyRingAndNoRandomSeed)
{
    TempDir home;
    ClientLaunch launch{{}, home.path(), home.path()};
    ClientProcess client(launch);
    ASSERT_TRUE(client.waitForOutput("> ")) << client.output();
    client.send("q\ny\n");
    ASSERT_TRUE(client.waitForExit()) << client.output();
    EXPECT_EQ(client.exitCode(), 0);

    const std::string settings = settingsDirFor(launch);
    EXPECT_TRUE(settingsSavedIn(settings));
    for (const char* name : {"keyring.dat", "keyring.dat.bak", "keyring.dat.tmp", "prng.rnd"}) {
        EXPECT_FALSE(home.exists(".wendrel/" + std::string(name))) << name;
        EXPECT_FALSE(home.exists(name)) << name;
    }
}
