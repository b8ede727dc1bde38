// Looking up the account the process runs as, and becoming it.

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ProcessOwner.h"

namespace {

using ::testing::HasSubstr;

TEST(LookUpOwnerTest, FindsTheUserAndGroupAndTakesTheLoginGroupWhenNoneIsNamed) {
    const passwd* root = ::getpwuid(0);
    ASSERT_NE(nullptr, root);
    const ProcessOwner loginGroup = lookUpOwner(root->pw_name, "");
    EXPECT_EQ(0u, loginGroup.uid);
    EXPECT_EQ(root->pw_gid, loginGroup.gid);
    EXPECT_FALSE(loginGroup.group.empty());

    const group* named = ::getgrgid(root->pw_gid);
    ASSERT_NE(nullptr, named);
    const ProcessOwner both = lookUpOwner(root->pw_name, named->gr_name);
    EXPECT_EQ(named->gr_gid, both.gid);
    EXPECT_EQ(named->gr_name, both.group);
}

TEST(LookUpOwnerTest, UnknownUserOrGroupIsNamed) {
    const passwd* root = ::getpwuid(0);
    ASSERT_NE(nullptr, root);
    struct Row {
        const char* label;
        std::string user;
        std::string group;
        const char* message;
    };
    const Row rows[] = {
        {"user", "tavl-no-such-user", "", "there is no user tavl-no-such-user"},
        {"group", root->pw_name, "tavl-no-such-group", "there is no group tavl-no-such-group"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        try {
            lookUpOwner(row.user, row.group);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& error) {
            EXPECT_THAT(error.what(), HasSubstr(row.message));
        }
    }
}

// The process already runs as the account: nothing to change, whoever runs the test.
TEST(BecomeOwnerTest, AccountTheProcessAlreadyHasIsKept) {
    ProcessOwner self;
    self.user = "self";
    self.group = "self";
    self.uid = ::getuid();
    self.gid = ::getgid();
    if (::geteuid() != self.uid || ::getegid() != self.gid) {
        GTEST_SKIP() << "real and effective ids differ";
    }
    EXPECT_NO_THROW(becomeOwner(self));
    EXPECT_EQ(self.uid, ::geteuid());
}

} // namespace
