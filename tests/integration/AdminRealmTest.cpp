// The admin pages' challenge as monitoring tools meet it: munin's plugins and Python's urllib hand the
// credentials only to the realm they were given for, Icecast's.

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/ServerFixture.h"

namespace {

using namespace tavl::test;
using ::testing::HasSubstr;

class AdminRealmTest : public SoftStopServerFixture {};

// With our own realm in the challenge, urllib never sent the credentials and the tools got 401.
TEST_F(AdminRealmTest, UrllibWithIcecastsRealmReadsAdminStats) {
    if (!haveTool("python3")) {
        GTEST_SKIP() << "python3 is needed";
    }
    startServer("<authentication><admin-password>s3cret-admin</admin-password></authentication>"
                "<emulation><icecast-status-page>1</icecast-status-page></emulation>");

    // As munin's icecast plugins do it: the handler answers a challenge for this realm only.
    const std::string script = R"(
import sys, urllib.request, urllib.error
url = sys.argv[1]
for realm, password in (("Icecast2 Server", "s3cret-admin"), ("Icecast2 Server", "wrong")):
    auth = urllib.request.HTTPBasicAuthHandler()
    auth.add_password(realm=realm, uri=url, user="admin", passwd=password)
    opener = urllib.request.build_opener(auth)
    try:
        with opener.open(url, timeout=5) as answer:
            print(answer.status, answer.read().decode("utf-8", "replace")[:200].replace("\n", " "))
    except urllib.error.HTTPError as error:
        print(error.code)
)";
    ChildProcess& client = spawn("urllib", "python3", {"-c", script, url("/admin/stats")});
    ASSERT_EQ(0, client.wait(20s)) << client.stderrText();
    const std::string out = client.stdoutText();
    ASSERT_THAT(out, HasSubstr("\n401\n")) << out;
    EXPECT_EQ(0u, out.rfind("200 ", 0)) << out;
    EXPECT_THAT(out, HasSubstr("<icestats")) << out;
}

} // namespace
