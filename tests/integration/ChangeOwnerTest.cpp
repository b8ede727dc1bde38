// The real binary started as root with <security><changeowner>: it binds a port below 1024, then runs
// as the named account, and what it writes later (logs, HLS segments) still gets written. And the
// <security> settings it refuses, each with its reason.

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/PrivilegedPort.h"
#include "support/ServerFixture.h"

namespace {

using namespace tavl::test;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

const std::string changeToNobody =
    "<security><chroot>0</chroot><changeowner><user>nobody</user><group>nogroup</group></changeowner></security>";

const std::string hlsMount = mountXml("/live", "<hls><enabled>1</enabled><segment-size>16kb</segment-size>"
                                               "<max-segments-in-playlist>3</max-segments-in-playlist></hls>");

class ChangeOwnerTest : public ServerFixture {};

struct Account {
    uid_t uid = 0;
    gid_t gid = 0;
};

// nobody and nogroup, when this system has them.
bool lookUpNobody(Account& account) {
    const passwd* user = ::getpwnam("nobody");
    const group* grp = ::getgrnam("nogroup");
    if (user == nullptr || grp == nullptr) {
        return false;
    }
    account.uid = user->pw_uid;
    account.gid = grp->gr_gid;
    return true;
}

std::set<gid_t> supplementaryGroupsOf(const char* user, gid_t gid) {
    std::vector<gid_t> groups(64);
    int count = static_cast<int>(groups.size());
    if (::getgrouplist(user, gid, groups.data(), &count) < 0) {
        return {};
    }
    return {groups.begin(), groups.begin() + count};
}

// The "Uid:", "Gid:" and "Groups:" lines of one thread's status file, as numbers.
struct ThreadIds {
    std::vector<long> uids;
    std::vector<long> gids;
    std::set<long> groups;
};

ThreadIds idsOf(const fs::path& status) {
    ThreadIds ids;
    std::istringstream lines(readFile(status));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string name;
        fields >> name;
        long value = 0;
        while (fields >> value) {
            if (name == "Uid:") {
                ids.uids.push_back(value);
            } else if (name == "Gid:") {
                ids.gids.push_back(value);
            } else if (name == "Groups:") {
                ids.groups.insert(value);
            }
        }
    }
    return ids;
}

void makeTraversable(const fs::path& dir) {
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
}

uid_t ownerOf(const fs::path& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? status.st_uid : static_cast<uid_t>(-1);
}

// The fault this pins: <changeowner> was ignored, so a server started as root to bind a low port served
// every connection as root.
TEST_F(ChangeOwnerTest, RootStartBindsALowPortThenRunsAsTheAccountAndStillWritesLogsAndSegments) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root: the server must be started as root to give its rights away";
    }
    Account nobody;
    if (!lookUpNobody(nobody)) {
        GTEST_SKIP() << "this system has no user nobody and group nogroup";
    }
    if (!haveTool("ffmpeg")) {
        GTEST_SKIP() << "ffmpeg is needed";
    }
    // The account reads the configuration again on SIGHUP and writes the segments; the logs are opened
    // before the change.
    for (const fs::path& dir : {tree.root(), tree.conf(), tree.webroot()}) {
        makeTraversable(dir);
    }
    ASSERT_EQ(0, ::chown((tree.webroot() / "hls").c_str(), nobody.uid, nobody.gid));

    port = freePrivilegedPort();
    RunningServer& server = startServer(changeToNobody + hlsMount);
    EXPECT_THAT(server.output(), HasSubstr("Running as user nobody"));

    // Every thread: real, effective, saved and file-system ids, and nobody's own groups only.
    const std::set<long> expectedGroups = [&] {
        const std::set<gid_t> groups = supplementaryGroupsOf("nobody", nobody.gid);
        return std::set<long>(groups.begin(), groups.end());
    }();
    const fs::path tasks = fs::path("/proc") / std::to_string(server.process().pid()) / "task";
    int threads = 0;
    for (const auto& task : fs::directory_iterator(tasks)) {
        SCOPED_TRACE(task.path().string());
        const ThreadIds ids = idsOf(task.path() / "status");
        EXPECT_EQ(std::vector<long>(4, static_cast<long>(nobody.uid)), ids.uids);
        EXPECT_EQ(std::vector<long>(4, static_cast<long>(nobody.gid)), ids.gids);
        EXPECT_EQ(expectedGroups, ids.groups);
        ++threads;
    }
    EXPECT_GT(threads, 2);

    // The low port answers, and what happens later is written as the account.
    EXPECT_THAT(get("/after-the-change"), HasSubstr("HTTP/1.1 404"));
    const fs::path accessLog = tree.log() / "access.log";
    EXPECT_TRUE(waitUntil([&] { return readFile(accessLog).find("/after-the-change") != std::string::npos; }, 10s));

    ChildProcess& encoder = spawn("encoder", "ffmpeg",
                                  {"-hide_banner", "-nostdin", "-loglevel", "warning", "-re", "-f", "lavfi", "-i",
                                   "sine=frequency=440:sample_rate=44100", "-t", "30", "-c:a", "libmp3lame", "-b:a",
                                   "128k", "-content_type", "audio/mpeg", "-f", "mp3",
                                   "icecast://source:hackme@127.0.0.1:" + std::to_string(port) + "/live"});
    const fs::path segments = tree.webroot() / "hls" / "live";
    fs::path segment;
    const bool segmentWritten = waitUntil(
        [&] {
            std::error_code error;
            for (const auto& entry : fs::directory_iterator(segments, error)) {
                if (entry.path().extension() == ".mp3" && fs::file_size(entry.path(), error) > 0) {
                    segment = entry.path();
                    return true;
                }
            }
            return false;
        },
        15s);
    ASSERT_TRUE(segmentWritten) << server.process().stderrText();
    EXPECT_EQ(nobody.uid, ownerOf(segment));
    encoder.stop();

    // SIGHUP opens the logs again: the files were given to the account, so it can, in place and after
    // logrotate moved them away (the folder is the account's for that).
    EXPECT_EQ(nobody.uid, ownerOf(accessLog));
    server.process().signal(SIGHUP);
    ASSERT_TRUE(waitForLog("Signal received: 1", 5s));
    ASSERT_EQ(0, ::chown(tree.log().c_str(), nobody.uid, nobody.gid));
    fs::rename(accessLog, tree.log() / "access.log.1");
    server.process().signal(SIGHUP);
    ASSERT_TRUE(waitForLog("Signal received: 1", 5s, 2));
    get("/after-the-reopen");
    EXPECT_TRUE(waitUntil([&] { return readFile(accessLog).find("/after-the-reopen") != std::string::npos; }, 10s));
    EXPECT_THAT(server.process().stderrText(), Not(HasSubstr("Could not reopen")));
    EXPECT_EQ(0, server.stop());
}

TEST_F(ChangeOwnerTest, RootStartWithoutChangeOwnerWarns) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root";
    }
    EXPECT_THAT(startServer({}).output(), HasSubstr("Running as root"));
    EXPECT_EQ(0, server->stop());
}

// Settings under which the server cannot run as written: each fails the check or the start with exit
// status 1 and says why.
TEST_F(ChangeOwnerTest, SecuritySettingsThatCannotRunAreRefusedNamingWhy) {
    struct Row {
        const char* label;
        std::string xml;
        bool checkOnly;
        bool needsRoot;
        std::string reason;
    };
    const std::vector<Row> rows = {
        {"chroot asked for", "<security><chroot>1</chroot></security>", true, false, "<chroot>1</chroot> is not supported"},
        {"chroot not a number", "<security><chroot>yes</chroot></security>", true, false, "is not supported"},
        {"changeowner without a user", "<security><changeowner><group>nogroup</group></changeowner></security>",
         true, false, "names no <user>"},
        {"unknown user", "<security><changeowner><user>tavl-no-such-user</user></changeowner></security>", true,
         false, "there is no user tavl-no-such-user"},
        {"unknown group",
         "<security><changeowner><user>nobody</user><group>tavl-no-such-group</group></changeowner></security>",
         true, false, "there is no group tavl-no-such-group"},
        // The HLS folder stays root's: the account could never write a segment.
        {"HLS folder the account cannot write", changeToNobody + hlsMount, false, true,
         "which user nobody cannot write"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        if (row.needsRoot && ::geteuid() != 0) {
            continue;
        }
        TempTree rowTree;
        makeTraversable(rowTree.root());
        makeTraversable(rowTree.webroot());
        const auto config = ConfigBuilder(rowTree).listenSocket(freePort()).extra(row.xml).write();
        std::vector<std::string> args = {"-c", config.string()};
        if (row.checkOnly) {
            args.push_back("-t");
        }
        const RunResult result = runTavlocast(args, 20s);
        EXPECT_EQ(1, result.status);
        EXPECT_THAT(result.out + result.err, HasSubstr(row.reason));
        EXPECT_THAT(result.out, Not(HasSubstr("Running with")));
    }
}

// The account is honoured only when it can be looked up; a file that changes to nobody checks as fine.
TEST_F(ChangeOwnerTest, ChangeOwnerToAnExistingAccountChecksAsFine) {
    Account nobody;
    if (!lookUpNobody(nobody)) {
        GTEST_SKIP() << "this system has no user nobody and group nogroup";
    }
    const auto config = ConfigBuilder(tree).listenSocket(freePort()).extra(changeToNobody).write();
    const RunResult result = runTavlocast({"-c", config.string(), "-t"}, 20s);
    EXPECT_EQ(0, result.status) << result.out << result.err;
    EXPECT_THAT(result.out, HasSubstr("Configuration file syntax is OK"));
}

} // namespace
