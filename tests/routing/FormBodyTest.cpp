// The metadata update form over a fake exchange: the heads refused before any body is read, how a body
// splits into fields, the update bounds, and an uploaded image stored under the web root's art folder.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "ServerConfig.h"
#include "routing/BodyBudget.h"
#include "routing/FormBody.h"
#include "routing/MetadataUpdateBounds.h"
#include "routing/routes/FakeExchange.h"
#include "support/ConfigOverride.h"
#include "support/TestSupport.h"

namespace {

using tavl::test::FakeExchange;
using tavl::test::FakeRouteServices;
using Headers = std::map<std::string, std::string>;

// The text in more goes straight after the closing quote of the name, so it has to start with "; "
// and may carry further header lines after a CRLF. The closing delimiter "--XYZ--" is not added
// here: the caller appends it after the last part.
std::string part(const std::string& name, const std::string& value, const std::string& more = {}) {
    return "--XYZ\r\nContent-Disposition: form-data; name=\"" + name + "\"" + more + "\r\n\r\n" + value + "\r\n";
}

// The length is taken from the finished body, because deliver() requires the requested size to
// equal the body's size exactly.
Headers formHeaders(const std::string& body) {
    return {{"content-type", "multipart/form-data; boundary=XYZ"}, {"content-length", std::to_string(body.size())}};
}

// A test first calls post(), which judges the head alone, and then deliver(), which supplies the
// bytes. The pointer in fields stays null until the form is accepted, so a null pointer after
// deliver() means refused or still being stored.
class FormBodyTest : public ::testing::Test {
protected:
    void SetUp() override {
        config.apply([this](ServerConfig& c) {
            c.webroot = tree.webroot().string();
            c.hostname = "radio.example";
        });
    }

    // A form request of /live whose fields land in fields.
    std::shared_ptr<FakeExchange> post(const Headers& headers) {
        // The strand belongs to the fixture's io_context, which no thread runs on its own: work
        // queued on it waits until a test runs io.
        auto exchange = std::make_shared<FakeExchange>(boost::asio::io_context::strand(io));
        exchange->request.method = "POST";
        exchange->request.path = "/live/metadata";
        exchange->request.mount = "/live";
        exchange->request.keepAlive = true;
        exchange->request.headers = headers;
        readForm(*exchange, services, [this](const std::shared_ptr<FormFields>& given) { fields = given; });
        return exchange;
    }

    // Hands the body to the exchange's body read, as the connection does once the body is in.
    void deliver(FakeExchange& exchange, const std::string& body) {
        // A failed assertion here leaves deliver() only, not the calling test. A missing reader
        // means that the head was already refused.
        ASSERT_TRUE(exchange.bodyReader);
        ASSERT_EQ(body.size(), exchange.bodyRequested);
        auto reserved = ReservedBody::reserve(budget, body.size());
        reserved->bytes = body;
        // Handed over once, as the connection does: a reader left on the exchange would keep it alive.
        std::exchange(exchange.bodyReader, nullptr)(reserved);
    }

    tavl::test::ConfigOverride config;
    tavl::test::TempTree tree;
    boost::asio::io_context io;
    FakeRouteServices services;
    BodyBudget budget{1 << 20};
    std::shared_ptr<FormFields> fields;
};

TEST_F(FormBodyTest, HeadsWithoutALengthOrABoundaryAreRefusedBeforeAnyBodyIsRead) {
    const std::string type = "multipart/form-data; boundary=XYZ";
    struct Row {
        const char* label;
        Headers headers;
    };
    // Each row spoils one thing in an otherwise acceptable head. The chunked row has a valid
    // length too, so it is the transfer encoding that gets it refused. 10485761 is 10 * 1024 *
    // 1024 + 1, one byte more than 10 MiB.
    const Row rows[] = {
        {"chunked", {{"content-type", type}, {"content-length", "10"}, {"transfer-encoding", "chunked"}}},
        {"no length", {{"content-type", type}}},
        {"length not a number", {{"content-type", type}, {"content-length", "3x"}}},
        {"length over the limit", {{"content-type", type}, {"content-length", "10485761"}}},
        {"no boundary", {{"content-type", "multipart/form-data"}, {"content-length", "10"}}},
        {"no content type", {{"content-length", "10"}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const auto exchange = post(row.headers);
        EXPECT_EQ(400, exchange->answer().status);
        // post() sets keepAlive to true, so false proves that the refusal cleared it. The unread
        // body would otherwise be taken for the next request on the connection.
        EXPECT_FALSE(exchange->request.keepAlive);
        EXPECT_FALSE(exchange->bodyReader);
    }
}

TEST_F(FormBodyTest, TheBodySplitsIntoItsNamedFieldsWithoutTheSendersFilePath) {
    // Three of these parts must vanish: local_art_path, which the server sets itself for a stored
    // image, the part without a name, and the art part, whose bytes are HTML although its header
    // claims image/png.
    const std::string body = part("song", "A - B") + part("artist", "A") + part("local_art_path", "/etc/passwd") +
                             "--XYZ\r\nContent-Type: text/plain\r\n\r\nnameless\r\n" +
                             part("art", "<html>not an image</html>", "; filename=\"x.png\"\r\nContent-Type: image/png") +
                             "--XYZ--\r\n";
    const auto exchange = post(formHeaders(body));
    deliver(*exchange, body);
    ASSERT_TRUE(fields);
    EXPECT_EQ((FormFields{{"song", "A - B"}, {"artist", "A"}}), *fields);
    // Accepting a form sends no answer; that is left to the callback that receives the fields.
    EXPECT_TRUE(exchange->answers.empty());
    EXPECT_TRUE(std::filesystem::is_empty(tree.webroot() / "art"));
}

TEST_F(FormBodyTest, AFieldOverTheBoundsRefusesTheWholeUpdateAndClosesTheConnection) {
    // The eight bytes are the PNG signature, so the image is acceptable by content and the long
    // song field is the sole reason for the refusal.
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
    // One byte over the limit is the smallest value that must be refused.
    const std::string body = part("song", std::string(metadataFieldBytesLimit + 1, 'x')) +
                             part("art", png, "; filename=\"a.png\"\r\nContent-Type: image/png") + "--XYZ--\r\n";
    const auto exchange = post(formHeaders(body));
    deliver(*exchange, body);
    EXPECT_FALSE(fields);
    EXPECT_EQ(413, exchange->answer().status);
    EXPECT_EQ(metadataTooLargeText, exchange->answer().body);
    EXPECT_FALSE(exchange->request.keepAlive);
    // Nothing of a refused update is stored.
    EXPECT_TRUE(std::filesystem::is_empty(tree.webroot() / "art"));
}

TEST_F(FormBodyTest, AnImageIsStoredUnderTheMountsArtFolderAndNamedInTheFields) {
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(3000, 'p');
    const std::string body =
        part("song", "S") + part("art", png, "; filename=\"../../a.png\"\r\nContent-Type: image/png") + "--XYZ--\r\n";
    Headers headers = formHeaders(body);
    headers["host"] = "radio.example:8443";
    const auto exchange = post(headers);
    // This is set after post() has already judged the head, and still has to show up as https in
    // artwork_url. It must come before deliver(), which starts the storing.
    exchange->secure = true;
    deliver(*exchange, body);
    // The image is written through the exchange's strand.
    for (int turn = 0; turn < 100 && !fields; ++turn) {
        // At most 100 turns of 50 ms, so about five seconds before the test gives up.
        io.run_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(fields);
    EXPECT_TRUE(exchange->answers.empty());
    EXPECT_EQ("S", (*fields)["song"]);
    EXPECT_EQ("image/png", (*fields)["art_content_type"]);
    const std::filesystem::path stored = (*fields)["local_art_path"];
    // The sender's file name "../../a.png" must not influence the folder. The expected side is
    // made canonical because the stored path has its symbolic links resolved, and a temporary
    // directory may lie behind one.
    EXPECT_EQ(std::filesystem::canonical(tree.webroot() / "art" / "live"), stored.parent_path());
    EXPECT_EQ(".png", stored.extension());
    EXPECT_EQ(png, tavl::test::readFile(stored));
    EXPECT_EQ("https://radio.example:8443/art/live/" + stored.filename().string(), (*fields)["artwork_url"]);
    // Only the image itself stays behind, no temporary file.
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(stored.parent_path())) {
        (void)entry;
        ++files;
    }
    EXPECT_EQ(1, files);
}

} // namespace
