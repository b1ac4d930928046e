// The admin cookie in-process: where its file goes, what it holds, and that
// only this process's own cookie logs in.
#include "app/controller/AdminCookie.h"

#include "TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <vector>
#include <regex>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// Sets or clears the three variables for one test and puts them back.
class TempEnvironment {
public:
    // Clears the variables too, so a test starts with none of them set whatever the caller's shell
    // exported.
    TempEnvironment()
    {
        for (const char* name : kNames) {
            const char* value = std::getenv(name);
            // The value is copied before unsetenv, which may invalidate the pointer from getenv. A
            // variable set to "" is kept as an empty string, apart from nullopt for one that was
            // unset.
            saved_.push_back(value ? std::optional<std::string>(value) : std::nullopt);
            unsetenv(name);
        }
    }
    ~TempEnvironment()
    {
        // saved_ was filled in kNames order, so index i pairs each value with its name.
        for (size_t i = 0; i < saved_.size(); ++i) {
            if (saved_[i])
                setenv(kNames[i], saved_[i]->c_str(), 1);
            else
                unsetenv(kNames[i]);
        }
    }

private:
    static constexpr const char* kNames[] = {"TMPDIR", "TMP", "TEMP"};
    std::vector<std::optional<std::string>> saved_;
};

}  // namespace

TEST(AdminCookie, PathTakesTheFirstTemporaryDirectoryThatIsSet)
{
    TempEnvironment env;
    EXPECT_EQ(ctl::adminCookiePath(4663), "/tmp/.bw-auth-cookie-4663");
    // The variables are added from the weakest to the strongest while the earlier ones stay set,
    // so each expectation shows the new one winning: TEMP over /tmp, TMP over TEMP, TMPDIR over
    // both.
    setenv("TEMP", "/c", 1);
    EXPECT_EQ(ctl::adminCookiePath(4663), "/c/.bw-auth-cookie-4663");
    setenv("TMP", "/b", 1);
    EXPECT_EQ(ctl::adminCookiePath(1), "/b/.bw-auth-cookie-1");
    setenv("TMPDIR", "/a", 1);
    EXPECT_EQ(ctl::adminCookiePath(65535), "/a/.bw-auth-cookie-65535");
}

TEST(AdminCookie, OwnCookieLogsInAndGoesWithItsFile)
{
    TempEnvironment env;
    TempDir dir;
    // Must come before createAdminCookie, or the cookie would land outside the test's own
    // directory.
    setenv("TMPDIR", dir.path().c_str(), 1);
    // A leftover regular file of ours is replaced.
    dir.write(".bw-auth-cookie-7", "stale\n");
    ASSERT_TRUE(ctl::createAdminCookie(7));

    const std::string text = dir.read(".bw-auth-cookie-7");
    // 64 lowercase hex digits on one line, then this process's ID on the next. The assertion stops
    // the test here because substr below relies on that layout.
    ASSERT_TRUE(std::regex_match(text, std::regex("^[0-9a-f]{64}\n" + std::to_string(getpid()) + "\n$"))) << text;
    struct stat info {};
    ASSERT_EQ(stat(dir.file(".bw-auth-cookie-7").c_str(), &info), 0);
    // The mask keeps the setuid, setgid and sticky bits beside the permissions and drops the file
    // type.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    const std::string cookie = text.substr(0, 64);
    // Asserted first because building a std::string from a null pointer is undefined.
    ASSERT_NE(std::getenv("BRINDLEWICK_ADMIN_COOKIE"), nullptr);
    EXPECT_EQ(std::string(std::getenv("BRINDLEWICK_ADMIN_COOKIE")), cookie);

    EXPECT_TRUE(ctl::isAdminCookie(cookie));
    // One digit short, one digit long and empty: a matching prefix is not enough.
    EXPECT_FALSE(ctl::isAdminCookie(cookie.substr(0, 63)));
    EXPECT_FALSE(ctl::isAdminCookie(cookie + "0"));
    EXPECT_FALSE(ctl::isAdminCookie(""));

    // A second cookie replaces the first.
    ASSERT_TRUE(ctl::createAdminCookie(7));
    const std::string second = dir.read(".bw-auth-cookie-7").substr(0, 64);
    EXPECT_NE(second, cookie);
    EXPECT_FALSE(ctl::isAdminCookie(cookie));
    EXPECT_TRUE(ctl::isAdminCookie(second));

    ctl::removeAdminCookie();
    EXPECT_FALSE(dir.exists(".bw-auth-cookie-7"));
    // Removal ends the login as well as deleting the file.
    EXPECT_FALSE(ctl::isAdminCookie(second));
    ctl::removeAdminCookie();  // twice is harmless
    // TempEnvironment does not cover this variable, so the test clears it itself.
    unsetenv("BRINDLEWICK_ADMIN_COOKIE");
}

TEST(AdminCookie, SecretsCompareWhole)
{
    struct Case {
        std::string a, b;
        bool same;
    } cases[] = {{"", "", true},           {"abc", "abc", true}, {"abc", "abd", false},
                 {"abc", "abcd", false},   {"abcd", "abc", false},
                 {std::string("a\0b", 3), std::string("a\0c", 3), false}};
    // The last pair is built with explicit lengths and differs only after a NUL byte; a comparison
    // that stopped at the NUL would call the two equal.
    for (const Case& c : cases) EXPECT_EQ(ctl::sameSecret(c.a, c.b), c.same) << c.a << " / " << c.b;
}
