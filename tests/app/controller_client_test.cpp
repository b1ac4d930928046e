// A real client started with "-g" and a scripted controller on its admin
// port: login, every request and its answer, refusals, the admin cookie
// file, daemon mode and hostile input.
#include "ClientProcess.h"
#include "ControllerClient.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace ctltest;

namespace {

// Logs in and takes the initial status block.
void loginOk(ControllerClient& c, const std::string& name, const std::string& password)
{
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.login(name, password));
    Frame f;
    ASSERT_TRUE(c.next(f)) << "no answer to the login";
    ASSERT_EQ(f.opcode, 199);
}

// Runs a console line and answers what was printed up to a marker echoed
// after it; unlike ClientProcess::command it does not need the prompt to be
// the last output (controller traffic prints at any time).
std::string consoleRun(ClientProcess& client, const std::string& line, bool* ok = nullptr)
{
    static int markers = 0;
    const std::string marker = "@@console-" + std::to_string(++markers) + "@@\n";
    const size_t from = client.output().size();
    client.send(line + "\necho " + marker);
    const bool seen = client.waitForOutput(marker, 20s, from);
    if (ok) *ok = seen;
    return client.output().substr(from);
}

bool refused(ControllerClient& c) { return c.closedWithin(10s); }

Frame expectFrame(ControllerClient& c, uint8_t opcode, std::chrono::milliseconds wait = 10s)
{
    Frame f;
    EXPECT_TRUE(c.nextOf(opcode, f, wait)) << "no " << int(opcode);
    return f;
}

std::string fileRecord(const std::string& hash, const std::string& name, uint32_t size)
{
    // File hash, u32 0, u16 0, two tags: name (type 2, special id 1) and
    // size (type 3, special id 2).
    return hash + le32(0) + le16(0) + le32(2) + "\x02" + le16(1) + "\x01" + str(name) + "\x03" + le16(1) + "\x02" +
           le32(size);
}

double freeTempFromSpace(const std::string& text)
{
    const std::string key = "Space free on temp partion:";
    const size_t at = text.find(key);
    if (at == std::string::npos) return -1;
    return std::stod(text.substr(at + key.size()));
}

}  // namespace

TEST(ControllerClient, LoggedInControllerGetsAnAnswerToEveryRequestAndQuitEndsInOrder)
{
    Controlled run;
    TempDir pids;
    const std::string pidfile = pids.file("w.pid");
    run.start({"--pidfile=" + pidfile, "-g"});
    ClientProcess& client = *run.client;
    bool ok = false;
    consoleRun(client, "pass alice s3cret", &ok);
    ASSERT_TRUE(ok);

    ControllerClient c(run.adminPort);
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.login("alice", "s3cret"));
    Frame status;
    ASSERT_TRUE(c.next(status));
    ASSERT_EQ(status.opcode, 199);
    const std::string& p = status.payload;
    ASSERT_GE(p.size(), 30u);
    EXPECT_EQ(u16At(p, 0), 10300);
    EXPECT_EQ(u16At(p, 10), uint16_t(run.peerPort));
    EXPECT_EQ(u32At(p, p.size() - 12), 329243u);          // build date
    EXPECT_EQ(u32At(p, p.size() - 4), uint32_t(client.pid()));
    EXPECT_EQ(u16At(p, p.size() - 18), uint16_t(run.adminPort));
    size_t at = 14;
    strAt(p, at);  // user name
    EXPECT_NE(strAt(p, at).find(".wendrel/temp"), std::string::npos);
    EXPECT_NE(strAt(p, at).find(".wendrel/incoming"), std::string::npos);

    // Command lines run like console lines; their output comes back as 180
    // and is shown on the console too, never formatted again.
    ASSERT_TRUE(c.send(102, str("echo hello")));
    Frame line = expectFrame(c, 180);
    EXPECT_EQ(line.payload, str("hello"));
    EXPECT_TRUE(client.waitForOutput("hello\n"));
    ASSERT_TRUE(c.send(102, str("echo 100% sure %s %d")));
    EXPECT_EQ(expectFrame(c, 180).payload, str("100% sure %s %d"));
    EXPECT_TRUE(client.waitForOutput("100% sure %s %d\n"));

    // Reserved requests say so; ignored ones and unknown ones keep the
    // connection.
    ASSERT_TRUE(c.send(203, "anything"));
    EXPECT_EQ(expectFrame(c, 180).payload, str("Not implemented."));
    ASSERT_TRUE(c.send(212));
    ASSERT_TRUE(c.send(214, "x"));
    ASSERT_TRUE(c.send(216, le16(3)));
    ASSERT_TRUE(c.send(250, "x"));
    ASSERT_TRUE(c.send(207, std::string(16, '\x01')));
    ASSERT_TRUE(c.send(202, std::string(1, '\x01') + str("word")));

    ASSERT_TRUE(c.send(225));
    EXPECT_EQ(expectFrame(c, 199).payload.size(), p.size());

    ASSERT_TRUE(c.send(215));
    Frame dirs = expectFrame(c, 172);
    ASSERT_GE(dirs.payload.size(), 2u);
    const std::string vs = consoleRun(client, "vs");
    size_t d = 2;
    for (uint16_t i = 0; i < u16At(dirs.payload, 0); ++i) EXPECT_NE(vs.find(strAt(dirs.payload, d)), std::string::npos) << vs;

    ASSERT_TRUE(c.send(224));
    Frame files = expectFrame(c, 173);
    ASSERT_EQ(files.payload.size(), 4u);
    EXPECT_EQ(u32At(files.payload, 0), 0u);

    // Other programs write to the same disk meanwhile: the answer lies
    // between what the console says just before and just after it.
    const double spaceBefore = freeTempFromSpace(consoleRun(client, "space"));
    ASSERT_TRUE(c.send(228));
    Frame disk = expectFrame(c, 175);
    ASSERT_EQ(disk.payload.size(), 20u);
    const double spaceAfter = freeTempFromSpace(consoleRun(client, "space"));
    ASSERT_GE(spaceBefore, 0);
    ASSERT_GE(spaceAfter, 0);
    EXPECT_GE(f32At(disk.payload, 0), std::min(spaceBefore, spaceAfter) - 64.0);
    EXPECT_LE(f32At(disk.payload, 0), std::max(spaceBefore, spaceAfter) + 64.0);
    EXPECT_EQ(u32At(disk.payload, 8), 0u);

    // Download subscription: at once, then again after the period, until
    // unsubscribed.
    ASSERT_TRUE(c.send(217));
    expectFrame(c, 197, 2s);
    const auto first = std::chrono::steady_clock::now();
    expectFrame(c, 197, 10s);
    EXPECT_GE(std::chrono::steady_clock::now() - first, 2500ms);
    ASSERT_TRUE(c.send(219));
    expectFrame(c, 200, 2s);
    expectFrame(c, 200, 10s);
    ASSERT_TRUE(c.send(218));
    // Uploads alone go on; no download list after the unsubscription has
    // been read (the 180 below comes after it).
    ASSERT_TRUE(c.send(102, str("echo mark")));
    Frame f;
    while (c.next(f) && f.opcode != 180) {}
    bool sawUploads = false;
    const auto until = std::chrono::steady_clock::now() + 7s;
    while (std::chrono::steady_clock::now() < until) {
        if (!c.next(f, 500ms)) continue;
        EXPECT_NE(f.opcode, 197);
        sawUploads = sawUploads || f.opcode == 200;
    }
    EXPECT_TRUE(sawUploads);
    ASSERT_TRUE(c.send(220));

    // A download ordered by record: announced (188), shown by "vd",
    // answered by availability (174), paused, then cancelled (189).
    const std::string hash(16, '\x5a');
    ASSERT_TRUE(c.send(226, fileRecord(hash, "ctl-test.bin", 1000000)));
    Frame added = expectFrame(c, 188);
    ASSERT_GE(added.payload.size(), 26u);
    EXPECT_EQ(added.payload.substr(0, 16), hash);
    const uint32_t id = u32At(added.payload, added.payload.size() - 4);
    EXPECT_TRUE(waitFor([&] { return consoleRun(client, "vd").find("ctl-test.bin") != std::string::npos; }, 10s));
    ASSERT_TRUE(c.send(227, hash));
    Frame runs = expectFrame(c, 174);
    ASSERT_GE(runs.payload.size(), 16u);
    EXPECT_EQ(u32At(runs.payload, 0), id);
    const uint16_t n = u16At(runs.payload, 4);
    ASSERT_EQ(runs.payload.size(), 6u + 10u * n);
    EXPECT_EQ(u32At(runs.payload, 6), 0u);
    EXPECT_EQ(u32At(runs.payload, 6 + 10 * (n - 1) + 4), 1000000u);
    ASSERT_TRUE(c.send(208, hash));
    EXPECT_TRUE(waitFor([&] { return consoleRun(client, "vd").find("Paused") != std::string::npos; }, 10s))
        << consoleRun(client, "vd");
    ASSERT_TRUE(c.send(209, hash));
    EXPECT_TRUE(waitFor([&] { return consoleRun(client, "vd").find("Paused") == std::string::npos; }, 10s))
        << consoleRun(client, "vd");
    // Priorities (with a second download, so that the first need not stay
    // the highest): 4 and above change nothing; unknown hashes are ignored.
    const std::string other(16, '\x5b');
    ASSERT_TRUE(c.send(226, fileRecord(other, "ctl-other.bin", 2000000)));
    const Frame otherAdded = expectFrame(c, 188);
    // The path of its state file, as the message names it.
    const size_t pathAt = otherAdded.payload.find(run.home.path());
    const size_t metAt = otherAdded.payload.find(".met", pathAt);
    ASSERT_NE(metAt, std::string::npos);
    const std::string otherState = otherAdded.payload.substr(pathAt, metAt + 4 - pathAt);
    auto priorityOf = [&](const std::string& name) {
        const std::string vd = consoleRun(client, "vd");
        const size_t at = vd.find(name + ":\n");
        if (at == std::string::npos) return std::string();
        const size_t end = vd.find('\n', vd.find('\n', at) + 1);
        const std::string line = vd.substr(0, end);
        return line.substr(line.rfind('\t') + 1);
    };
    ASSERT_TRUE(c.send(211, hash + std::string(1, '\0')));
    EXPECT_TRUE(waitFor([&] { return priorityOf("ctl-test.bin") == "Low"; }, 10s)) << consoleRun(client, "vd");
    ASSERT_TRUE(c.send(211, hash + "\x04"));
    ASSERT_TRUE(c.send(211, std::string(16, '\x11') + std::string(1, '\x02')));
    ASSERT_TRUE(c.send(225));  // answered once the two above were read
    expectFrame(c, 199);
    EXPECT_EQ(priorityOf("ctl-test.bin"), "Low");
    ASSERT_TRUE(c.send(211, hash + "\x02"));
    EXPECT_TRUE(waitFor([&] { return priorityOf("ctl-test.bin") == "High"; }, 10s)) << consoleRun(client, "vd");
    ASSERT_TRUE(c.send(210, hash));
    EXPECT_EQ(expectFrame(c, 189).payload, hash);

    ASSERT_TRUE(run.tmp.exists(run.cookieName()));
    ASSERT_TRUE(c.send(101));
    ASSERT_TRUE(client.waitForExit()) << client.output();
    EXPECT_NE(client.output().find("End Wendrel\n"), std::string::npos);
    EXPECT_FALSE(run.tmp.exists(run.cookieName()));
    EXPECT_FALSE(pids.exists("w.pid"));
    EXPECT_TRUE(settingsSavedIn(run.home.file(".wendrel")));
    // The download left running was saved with its state file.
    EXPECT_EQ(::access(otherState.c_str(), F_OK), 0) << otherState;
}

TEST(ControllerClient, LoginsAreRefusedUnlessNameAndPasswordOrTheOwnCookieMatch)
{
    const std::string inherited(64, 'a');
    Controlled run;
    ClientLaunch l = run.launch({"-g"});
    l.environment.push_back({"BRINDLEWICK_ADMIN_COOKIE", inherited});
    run.client = std::make_unique<ClientProcess>(l);
    ClientProcess& client = *run.client;
    ASSERT_TRUE(client.waitForOutput(kGreeting)) << client.output();

    {  // No password set: a blank login is no login.
        ControllerClient c(run.adminPort);
        ASSERT_TRUE(c.login("", ""));
        EXPECT_TRUE(refused(c));
        EXPECT_EQ(c.received(), "");
        EXPECT_TRUE(client.waitForOutput("Invalid name and pass\n"));
    }
    bool ok = false;
    consoleRun(client, "pass alice s3cret", &ok);
    ASSERT_TRUE(ok);
    // The owner's address logs in once the wait of its blank login is over
    // (a login during it is closed unread); having logged in, it is not held
    // by the door's pace after the strangers' wrong logins below.
    EXPECT_TRUE(waitFor([&] {
        ControllerClient owner(run.adminPort);
        Frame f;
        return owner.login("alice", "s3cret") && owner.next(f, 2s) && f.opcode == 199;
    }, 10s));

    struct Case {
        const char* what;
        std::string frame;
    } refusals[] = {
        {"wrong password", ControllerClient::frame(100, str("alice") + str("s3cret!"))},
        {"wrong name", ControllerClient::frame(100, str("bob") + str("s3cret"))},
        {"password with a NUL after it", ControllerClient::frame(100, str("alice") + str(std::string("s3cret\0", 7)))},
        {"first frame not a login", ControllerClient::frame(102, str("echo hi"))},
        {"first frame a status request", ControllerClient::frame(225)},
        {"cookie of 40 characters", ControllerClient::frame(100, str("local_cookie") + str(std::string(40, '0')))},
        {"cookie inherited from the environment", ControllerClient::frame(100, str("local_cookie") + str(inherited))},
        {"the cookie under another name", ControllerClient::frame(100, str("alice") + str(run.cookie()))},
    };
    // Each from its own address: wrong logins slow their own address.
    int address = 10;
    for (const Case& r : refusals) {
        const std::string from = "127.0.0." + std::to_string(address++);
        ControllerClient c(run.adminPort, from.c_str());
        ASSERT_TRUE(c.sendRaw(r.frame)) << r.what;
        EXPECT_TRUE(refused(c)) << r.what;
        EXPECT_EQ(c.received(), "") << r.what;
    }

    // The cookie of the file logs in; a second good login is turned away
    // and the first controller stays.
    ASSERT_EQ(run.cookie().size(), 64u);
    auto first = std::make_unique<ControllerClient>(run.adminPort);
    loginOk(*first, "local_cookie", run.cookie());
    const size_t from = client.output().size();
    ControllerClient second(run.adminPort);
    ASSERT_TRUE(second.login("alice", "s3cret"));
    EXPECT_TRUE(refused(second));
    EXPECT_TRUE(client.waitForOutput("Another Control attempt\n", 10s, from));
    EXPECT_EQ(expectFrame(*first, 180).payload, str("Another Control attempt"));
    ASSERT_TRUE(first->send(225));
    expectFrame(*first, 199);

    // Once the first goes, name and password log in.
    first.reset();
    EXPECT_TRUE(waitFor([&] {
        ControllerClient again(run.adminPort);
        Frame f;
        return again.login("alice", "s3cret") && again.next(f, 2s) && f.opcode == 199;
    }, 10s));
}

TEST(ControllerClient, CookieFileIsPrivateHoldsCookieAndPidAndGoesAtEveryEnd)
{
    enum class End { Quit, Sigterm };
    for (End end : {End::Quit, End::Sigterm}) {
        Controlled run;
        run.start();
        const std::string path = run.tmp.file(run.cookieName());
        struct stat info {};
        ASSERT_EQ(lstat(path.c_str(), &info), 0);
        EXPECT_TRUE(S_ISREG(info.st_mode));
        EXPECT_EQ(info.st_mode & 07777, 0600u);
        const std::regex form("^[0-9a-f]{64}\n" + std::to_string(run.client->pid()) + "\n$");
        EXPECT_TRUE(std::regex_match(run.tmp.read(run.cookieName()), form)) << run.tmp.read(run.cookieName());
        if (end == End::Quit) {
            run.quitAtConsole();
        } else {
            run.client->signal(SIGTERM);
            ASSERT_TRUE(run.client->waitForExit()) << run.client->output();
            EXPECT_EQ(run.client->exitCode(), 0);
        }
        EXPECT_FALSE(run.tmp.exists(run.cookieName()));
    }
}

TEST(ControllerClient, APlantedLinkIsNeitherFollowedNorChanged)
{
    Controlled run;
    run.tmp.write("target", "mine\n");
    ASSERT_EQ(symlink(run.tmp.file("target").c_str(), run.tmp.file(run.cookieName()).c_str()), 0);
    run.start();
    EXPECT_TRUE(run.client->waitForOutput("Could not create cookie file")) << run.client->output();
    EXPECT_EQ(run.tmp.read("target"), "mine\n");
    run.quitAtConsole();
    struct stat info {};
    ASSERT_EQ(lstat(run.tmp.file(run.cookieName()).c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    EXPECT_EQ(run.tmp.read("target"), "mine\n");
}

TEST(ControllerClient, TwoClientsOnTwoAdminPortsKeepTwoCookieFiles)
{
    Controlled a;
    Controlled b;
    ClientLaunch lb = b.launch({"-g"});
    lb.environment = {{"TMPDIR", a.tmp.path()}};
    a.start();
    b.client = std::make_unique<ClientProcess>(lb);
    ASSERT_TRUE(b.client->waitForOutput(kGreeting));
    const std::string fileA = a.tmp.read(a.cookieName());
    const std::string fileB = a.tmp.read(b.cookieName());
    ASSERT_FALSE(fileA.empty());
    ASSERT_FALSE(fileB.empty());
    EXPECT_NE(fileA.substr(0, 64), fileB.substr(0, 64));
    a.quitAtConsole();
    EXPECT_FALSE(a.tmp.exists(a.cookieName()));
    EXPECT_TRUE(a.tmp.exists(b.cookieName()));
}

TEST(ControllerClient, DaemonWithoutConsoleIsDrivenByTheControllerAndEndsOnSigterm)
{
    struct Subreaper {
        Subreaper() { prctl(PR_SET_CHILD_SUBREAPER, 1); }
        ~Subreaper() { prctl(PR_SET_CHILD_SUBREAPER, 0); }
    } subreaper;
    Controlled run;
    TempDir pids;
    const std::string pidfile = pids.file("w.pid");
    ClientProcess launcher(run.launch({"--daemon", "--pidfile=" + pidfile, "-g", "-l"},
                                      {{"adminName", "alice"}, {"adminPass", "s3cret"}}));
    ASSERT_TRUE(launcher.waitForExit(10s));
    pid_t daemon = -1;
    ASSERT_TRUE(waitFor([&] {
        const std::string text = pids.read("w.pid");
        if (text.empty() || text.back() != '\n') return false;
        daemon = pid_t(std::stol(text));
        return true;
    }, 10s));
    struct Reaper {
        pid_t pid;
        ~Reaper()
        {
            if (pid <= 1) return;
            if (::kill(pid, 0) == 0) ::kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    } reaper{daemon};

    Frame f;
    ASSERT_TRUE(waitFor([&] {
        ControllerClient probe(run.adminPort);
        return probe.connected();
    }, 10s));
    ControllerClient c(run.adminPort);
    loginOk(c, "alice", "s3cret");
    ASSERT_TRUE(c.send(102, str("echo from afar")));
    EXPECT_EQ(expectFrame(c, 180).payload, str("from afar"));
    ASSERT_TRUE(c.send(225));
    Frame status = expectFrame(c, 199);
    EXPECT_EQ(u32At(status.payload, status.payload.size() - 4), uint32_t(daemon));
    EXPECT_TRUE(run.tmp.exists(run.cookieName()));

    ASSERT_EQ(::kill(daemon, SIGTERM), 0);
    int exitStatus = 0;
    ASSERT_TRUE(waitFor([&] { return waitpid(daemon, &exitStatus, WNOHANG) == daemon; }, 20s));
    reaper.pid = -1;
    ASSERT_TRUE(WIFEXITED(exitStatus));
    EXPECT_EQ(WEXITSTATUS(exitStatus), 0);
    EXPECT_FALSE(pids.exists("w.pid"));
    EXPECT_FALSE(run.tmp.exists(run.cookieName()));
    EXPECT_TRUE(c.closedWithin(5s));
}

TEST(ControllerClient, HostileControllersNeverStopTheClient)
{
    Controlled run;
    run.start({"-g"}, {{"adminName", "alice"}, {"adminPass", "s3cret"}});
    ClientProcess& client = *run.client;
    const std::vector<uint8_t> opcodes = {100, 101, 102, 202, 203, 207, 208, 209, 210, 211, 215, 216,
                                          217, 219, 224, 225, 226, 227, 228, 229};

    // Before a login: cut frames, lying lengths and a flood of quit lines.
    for (uint8_t op : opcodes) {
        ControllerClient c(run.adminPort);
        ASSERT_TRUE(c.sendRaw(std::string("\xe3", 1) + le32(60) + std::string(1, char(op)) + "\x05"));
    }
    {
        ControllerClient liar(run.adminPort);
        ASSERT_TRUE(liar.sendRaw(ControllerClient::frame(100, le16(60000) + "alice")));
        EXPECT_TRUE(refused(liar));
        ControllerClient huge(run.adminPort);
        ASSERT_TRUE(huge.sendRaw(std::string("\xe3", 1) + le32(0x7FFFFFFF) + "\x64"));
        EXPECT_TRUE(refused(huge));
    }
    for (int i = 0; i < 100; ++i) {
        ControllerClient c(run.adminPort);
        ASSERT_TRUE(c.send(102, str("q")));
    }

    // After a login: every opcode with a payload too short for it closes
    // only that controller.
    struct Bad {
        uint8_t opcode;
        std::string payload;
    } bad[] = {{102, le16(500) + "echo"}, {207, "abc"}, {208, "abc"}, {209, ""}, {210, "x"},
               {211, std::string(16, 'h')}, {216, "\x01"}, {226, "garbage"}, {226, ""}, {227, "abc"},
               {229, std::string(16, 'h')}, {202, "\xff\xff\xff"}};
    for (const Bad& b : bad) {
        ControllerClient c(run.adminPort);
        bool attached = false;
        ASSERT_TRUE(waitFor([&] {
            // The previous controller may still be attached for a moment.
            ControllerClient probe(run.adminPort);
            Frame f;
            attached = probe.login("alice", "s3cret") && probe.next(f, 2s) && f.opcode == 199;
            if (attached) {
                probe.send(b.opcode, b.payload);
                EXPECT_TRUE(probe.closedWithin(10s)) << int(b.opcode);
            }
            return attached;
        }, 15s)) << int(b.opcode);
    }

    // A command of the longest storable line inside a 100 KiB frame.
    ASSERT_TRUE(waitFor([&] {
        ControllerClient c(run.adminPort);
        Frame f;
        if (!(c.login("alice", "s3cret") && c.next(f, 2s) && f.opcode == 199)) return false;
        std::string text = le16(0xFFFF) + "echo " + std::string(0xFFFF - 5, 'x') + std::string(100 * 1024 - 0xFFFF, 'y');
        EXPECT_TRUE(c.send(102, text));
        Frame line;
        EXPECT_TRUE(c.nextOf(180, line, 10s));
        EXPECT_EQ(u16At(line.payload, 0), 2047);
        return true;
    }, 15s));

    // Still serving: the console answers and the peer door takes a peer.
    bool ok = false;
    EXPECT_NE(consoleRun(client, "echo still here", &ok).find("still here"), std::string::npos);
    EXPECT_TRUE(ok);
    ControllerClient peer(run.peerPort);
    EXPECT_TRUE(peer.connected());
    EXPECT_FALSE(client.exited());
}

TEST(ControllerClient, AdminSettingsChangedAtTheConsoleSurviveARestart)
{
    Controlled run;
    const int newPort = freePort(SOCK_STREAM);
    run.start({});
    bool ok = false;
    consoleRun(*run.client, "aport " + std::to_string(newPort), &ok);
    ASSERT_TRUE(ok);
    consoleRun(*run.client, "pass bob pw", &ok);
    ASSERT_TRUE(ok);
    run.quitAtConsole();

    ClientLaunch again = run.launch({"-g"});
    ClientProcess client(again);
    ASSERT_TRUE(client.waitForOutput(kGreeting));
    const std::string vo = consoleRun(client, "vo", &ok);
    EXPECT_NE(vo.find("Admin Port:\t\t" + std::to_string(newPort) + "\n"), std::string::npos) << vo;
    EXPECT_NE(vo.find("Admin Name:\t\tbob\n"), std::string::npos) << vo;
    EXPECT_NE(vo.find("Admin Pass:\t\tpw\n"), std::string::npos) << vo;
    EXPECT_NE(consoleRun(client, "aport").find(std::to_string(newPort) + "\n"), std::string::npos);
    ControllerClient c(newPort);
    loginOk(c, "bob", "pw");
}

TEST(ControllerClient, QuitWordFromTheControllerQuitsWithoutAskingTheConsole)
{
    Controlled run;
    run.start({"-g"}, {{"adminName", "alice"}, {"adminPass", "s3cret"}});
    ClientProcess& client = *run.client;
    ControllerClient c(run.adminPort);
    loginOk(c, "alice", "s3cret");

    // Lines typed at the console reach the attached controller too.
    const size_t from = client.output().size();
    client.send("echo typed here\n");
    EXPECT_EQ(expectFrame(c, 180).payload, str("typed here"));
    // The console is back in its read.
    ASSERT_TRUE(client.waitForOutput("typed here\n> ", 10s, from)) << client.output();

    ASSERT_TRUE(c.send(102, str(" Q ")));
    ASSERT_TRUE(client.waitForExit()) << client.output();
    EXPECT_EQ(client.output().find("Are you sure"), std::string::npos) << client.output();
    EXPECT_NE(client.output().find("End Wendrel\n"), std::string::npos);
    EXPECT_FALSE(run.tmp.exists(run.cookieName()));
    EXPECT_TRUE(c.closedWithin(5s));
}

TEST(ControllerClient, HasherReportsReachControllersThatComeAndGo)
{
    Controlled run;
    const std::string shared = run.home.file("shared");
    ASSERT_EQ(::mkdir(shared.c_str(), 0755), 0);
    for (int i = 0; i < 400; ++i) run.home.write("shared/f" + std::to_string(i) + ".txt", std::string(4096 + i, 'x'));
    run.start({"-g"}, {{"adminName", "alice"}, {"adminPass", "s3cret"}});
    ClientProcess& client = *run.client;

    // The hasher reports from its own thread while controllers attach and
    // go on the task thread. The first controller is attached before the
    // hashing starts, so it sees reports whatever the hasher's pace.
    int hashingSeen = 0;
    for (int round = 0; round < 30; ++round) {
        ControllerClient c(run.adminPort);
        Frame f;
        if (!(c.login("alice", "s3cret") && c.next(f, 5s) && f.opcode == 199)) continue;
        if (round == 0) client.send("a " + shared + "\n");
        while (c.next(f, round == 0 && hashingSeen == 0 ? 5s : 20ms))
            if (f.opcode == 195) ++hashingSeen;
    }
    EXPECT_GT(hashingSeen, 0);
    bool ok = false;
    EXPECT_NE(consoleRun(client, "echo alive", &ok).find("alive"), std::string::npos);
    EXPECT_TRUE(ok);
    EXPECT_FALSE(client.exited());
}

TEST(ControllerClient, CancelsADownloadListedAsErrorLoadingAndItsStateFilesGo)
{
    Controlled run;
    const std::vector<std::pair<std::string, std::string>> settings = {
        {"adminName", "alice"}, {"adminPass", "s3cret"}, {"oldStyleParts", "1"}};
    const std::string temp = run.home.file(".wendrel/temp");
    const auto listTemp = [&] { return run.home.names(".wendrel/temp"); };
    run.start({"-g"}, settings);
    run.client->send("dllink ql4z://|file|lost.bin|1000000|0123456789abcdef0123456789abcdef|\n");
    ASSERT_TRUE(run.client->waitForOutput("Downloading: lost.bin")) << run.client->output();
    run.quitAtConsole();
    // The data file is lost; its state file stays, so the next start lists
    // the download as "Error loading.".
    std::string data;
    for (const std::string& name : listTemp())
        if (name.size() > 5 && name.compare(name.size() - 5, 5, ".part") == 0) data = temp + "/" + name;
    ASSERT_FALSE(data.empty());
    ASSERT_EQ(::unlink(data.c_str()), 0);
    ASSERT_EQ(::access((data + ".met").c_str(), F_OK), 0);

    run.start({"-g"}, settings);
    ClientProcess& client = *run.client;
    ControllerClient c(run.adminPort);
    loginOk(c, "alice", "s3cret");
    const std::string hash("\x01\x23\x45\x67\x89\xab\xcd\xef\x01\x23\x45\x67\x89\xab\xcd\xef", 16);
    const Frame listed = expectFrame(c, 188);
    ASSERT_GE(listed.payload.size(), 16u);
    ASSERT_EQ(listed.payload.substr(0, 16), hash);

    // Pause, resume and a priority find it and leave it as it is.
    ASSERT_TRUE(c.send(208, hash));
    ASSERT_TRUE(c.send(209, hash));
    ASSERT_TRUE(c.send(211, hash + "\x02"));
    bool ok = false;
    EXPECT_NE(consoleRun(client, "vd", &ok).find("\t\tError loading.\t"), std::string::npos);
    EXPECT_TRUE(ok);

    ASSERT_TRUE(c.send(210, hash));
    EXPECT_EQ(expectFrame(c, 189).payload, hash);
    EXPECT_TRUE(waitFor([&] { return listTemp().empty(); }, 10s)) << listTemp().front();
    EXPECT_EQ(consoleRun(client, "vd", &ok).find("lost.bin"), std::string::npos);
    run.quitAtConsole();
}
