#pragma once

// The fixture of the tests that put real encoders and players on the server's mounts: the tools a case
// needs, the server from a list of mounts, ffmpeg players that stop at the first decoding error, and the
// check of what such a player decoded. The server must end by the soft stop with status 0.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "support/DecodingPlayer.h"
#include "support/ServerFixture.h"

namespace tavl::test {

class EncoderPeersFixture : public SoftStopServerFixture {
protected:
    // Whether every tool is on PATH; the first one missing is kept in missing for the skip message.
    bool haveTools(const std::vector<std::string>& tools) {
        for (const auto& tool : tools) {
            if (!haveTool(tool)) {
                missing = tool;
                return false;
            }
        }
        return true;
    }

    // The server with a normal mount for each name.
    void startMounts(const std::vector<std::string>& mounts) {
        std::string xml;
        for (const auto& mount : mounts) {
            xml += mountXml(mount);
        }
        startServer(xml);
    }

    // An ffmpeg player that decodes the mount for the given media seconds and stops at the first error.
    ChildProcess& player(const std::string& name, const std::string& mount, double seconds) {
        return spawn(name, "ffmpeg", decodingPlayerArgs(url(mount), seconds));
    }

    // The player ended well, logged no error, and decoded the seconds asked for (within half a second), or
    // at least measuredAtMost where its clock cannot show more.
    static void expectDecoded(ChildProcess& process, double seconds, const std::string& label,
                              double measuredAtMost = 1000) {
        const PlayerDecode decoded =
            playerDecode(process, std::chrono::milliseconds(static_cast<int>(seconds * 1000)) + 30s);
        EXPECT_EQ(0, decoded.status) << label << ":\n" << decoded.log;
        EXPECT_EQ("", decoded.log) << label;
        EXPECT_GE(decoded.seconds, std::min(seconds - 0.5, measuredAtMost)) << label << ":\n" << decoded.log;
    }

    std::string missing;
};

} // namespace tavl::test
