/*
 * Checks how HTTPStreamingServer builds, reloads and selects TLS contexts, and how its TLS
 * listener treats real connections. A test CA issues certificate and key files into a temp
 * directory, commitConfig publishes their paths, and the server loads them; the certificate a
 * client then receives shows which context was chosen. The context tests run handshakes in memory
 * without an event loop, while TLSSessionTest accepts loopback sockets on a worker thread.
 * Configuration and default logger are shared by the whole process, so each test commits its own
 * configuration and the fixture puts the logger back.
 */
#include "ServerConfig.h"
#include "http/HTTPStreamingServer.h"
#include "routing/HTTPSessionFactory.h"
#include "support/TimingsOverride.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <optional>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Owning handles for the OpenSSL objects the tests make.
struct OpenSSLFree {
    // One overload per type lets a single deleter serve every Owned handle. unique_ptr does not
    // call it for a null pointer.
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
    void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
    void operator()(X509* certificate) const { X509_free(certificate); }
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
    void operator()(SSL* connection) const { SSL_free(connection); }
    void operator()(BIO* bio) const { BIO_free(bio); }
};
template <typename T> using Owned = std::unique_ptr<T, OpenSSLFree>;

// Collects the message text of every log line; safe to read while another thread logs.
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
  public:
    // Returns a copy made under the sink's mutex, so the caller can compare it while another
    // thread goes on logging.
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return stored;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        stored.clear();
    }

  protected:
    // base_sink calls this with mutex_ already held, so locking it here again would deadlock. The
    // payload is a view that is valid only during the call, hence the copy into a string.
    void sink_it_(const spdlog::details::log_msg& message) override {
        stored.emplace_back(message.payload.data(), message.payload.size());
    }
    // Required by base_sink; the lines are in memory already, so there is nothing to write out.
    void flush_() override {}

  private:
    std::vector<std::string> stored;
};

// Makes a 2048-bit RSA key or an EC key on P-256. The EC keys are quick to make; RSA is there for
// the cipher suite that needs an RSA certificate.
Owned<EVP_PKEY> generateKey(bool rsa) {
    Owned<EVP_PKEY_CTX> context(EVP_PKEY_CTX_new_from_name(nullptr, rsa ? "RSA" : "EC", nullptr));
    EVP_PKEY* key = nullptr;
    // The steps depend on their order: initialise, set the size or the curve, then generate. The
    // chain stops at the first one that fails, and key is filled only by the last.
    if (!context || EVP_PKEY_keygen_init(context.get()) != 1 ||
        (rsa ? EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), 2048)
             : EVP_PKEY_CTX_set_group_name(context.get(), "P-256")) != 1 ||
        EVP_PKEY_generate(context.get(), &key) != 1) {
        throw std::runtime_error("key generation failed");
    }
    return Owned<EVP_PKEY>(key);
}

// A certificate for commonName signed by issuerKey; self-signed when issuer is null.
Owned<X509> makeCertificate(const std::string& commonName, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey,
                            long serial) {
    Owned<X509> certificate(X509_new());
    // The stored number is one less than the version, so 2 means X.509 version 3, which extensions
    // require.
    X509_set_version(certificate.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), serial);
    // Valid from an hour ago until a day from now, so a small step of the clock does not make a
    // new certificate invalid.
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 86400);
    // The certificate takes its own reference to the key, and the caller remains the owner of its
    // handle.
    X509_set_pubkey(certificate.get(), key);
    X509_NAME* subject = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
    // The issuer's name must equal the subject of the CA certificate, as this is how a client
    // finds the signer when it builds the chain.
    X509_set_issuer_name(certificate.get(), issuer ? X509_get_subject_name(issuer) : subject);
    // Only the self-signed certificate is marked as a CA. Without the mark a verifying client
    // would not accept it as the issuer of the others.
    if (issuer == nullptr) {
        X509_EXTENSION* extension =
            X509V3_EXT_conf_nid(nullptr, nullptr, NID_basic_constraints, "critical,CA:TRUE");
        X509_add_ext(certificate.get(), extension, -1);
        // X509_add_ext stored a copy, so the extension made here still has to be freed.
        X509_EXTENSION_free(extension);
    }
    // Comes last because the signature covers all the fields set above; a later change would make
    // it invalid. The call returns the signature's size, or 0 on failure.
    if (X509_sign(certificate.get(), issuerKey, EVP_sha256()) == 0) {
        throw std::runtime_error("certificate signing failed");
    }
    return certificate;
}

// Callers use the result as a temporary, so the file is flushed and closed at the end of the
// statement that writes it. It is complete before a server opens it.
Owned<BIO> openForWrite(const fs::path& path) {
    Owned<BIO> bio(BIO_new_file(path.c_str(), "w"));
    if (!bio) {
        throw std::runtime_error("cannot write " + path.string());
    }
    return bio;
}

std::string commonNameOf(X509* certificate) {
    // Zeroed, so a subject without a common name gives an empty string. A longer name would be cut
    // to fit.
    char name[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, name, sizeof(name));
    return name;
}

// Holds the paths of two PEM files, not their contents, which is the form the configuration takes.
struct Credential {
    std::string certificate;
    std::string key;
};

// What a client saw at the end of a handshake.
struct Handshake {
    // The other members keep their defaults unless both sides finished, so a test can compare them
    // without looking at a half-done handshake.
    bool completed = false;
    std::string commonName;
    // Size of the server's temporary key, which shows the Diffie-Hellman group in use; 0 when
    // there was none.
    int serverKeyExchangeBits = 0;
};

// Tells a side that waits for its peer from one that failed. SSL_get_error needs the result of the
// call just made on the same connection, with no other OpenSSL call on this thread in between.
bool wantsMore(SSL* connection, int result) {
    const int error = SSL_get_error(connection, result);
    return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
}

// Runs a whole handshake in memory between a client and a connection made from serverContext.
Handshake handshakeInMemory(SSL_CTX* serverContext, SSL_CTX* clientContext, const char* serverName) {
    Owned<SSL> server(SSL_new(serverContext));
    Owned<SSL> client(SSL_new(clientContext));
    BIO* serverEnd = nullptr;
    BIO* clientEnd = nullptr;
    // What one end writes the other end reads, with no socket involved. A size of 0 selects
    // OpenSSL's default buffer size.
    BIO_new_bio_pair(&serverEnd, 0, &clientEnd, 0);
    // The same BIO serves for reading and writing, and the connection takes ownership of it.
    // SSL_free releases it, so the two ends get no Owned handle.
    SSL_set_bio(server.get(), serverEnd, serverEnd);
    SSL_set_bio(client.get(), clientEnd, clientEnd);
    SSL_set_accept_state(server.get());
    SSL_set_connect_state(client.get());
    // A null name sends no server name at all, which is the case where the default context has to
    // answer.
    if (serverName != nullptr) {
        SSL_set_tlsext_host_name(client.get(), serverName);
    }

    bool clientDone = false;
    bool serverDone = false;
    // Both sides run on one thread, so they take turns: each goes as far as the bytes from the
    // other allow and then reports that it wants more. The round limit keeps a handshake that
    // makes no progress from looping forever.
    for (int round = 0; round < 100 && !(clientDone && serverDone); ++round) {
        if (!clientDone) {
            const int result = SSL_do_handshake(client.get());
            clientDone = result == 1;
            if (!clientDone && !wantsMore(client.get(), result)) {
                break;
            }
        }
        if (!serverDone) {
            const int result = SSL_do_handshake(server.get());
            serverDone = result == 1;
            if (!serverDone && !wantsMore(server.get(), result)) {
                break;
            }
        }
    }
    // A failed handshake leaves entries in this thread's error queue. SSL_get_error looks at that
    // queue, so they could make a later handshake appear to have failed.
    ERR_clear_error();

    Handshake outcome;
    outcome.completed = clientDone && serverDone;
    if (outcome.completed) {
        // The get1 form hands over a reference, which the Owned handle gives back.
        Owned<X509> peer(SSL_get1_peer_certificate(client.get()));
        outcome.commonName = peer ? commonNameOf(peer.get()) : "";
        EVP_PKEY* exchangeKey = nullptr;
        // Asked on the client, this gives the temporary key the server sent. The caller owns it
        // and frees it after reading its size.
        if (SSL_get_peer_tmp_key(client.get(), &exchangeKey) == 1) {
            outcome.serverKeyExchangeBits = EVP_PKEY_get_bits(exchangeKey);
            EVP_PKEY_free(exchangeKey);
        }
    }
    return outcome;
}

void commitConfig(const Credential& global, const std::map<std::string, Credential>& vhosts,
                  const std::string& dhParams = "", const std::string& ciphers = DEFAULT_CIPHER_LIST) {
    // As a reload does: fill the next slot of the ring, then make it current.
    ServerConfig* next = &ConfigWriter::next();
    // Every field a test depends on is written before commit, since the server reads whatever
    // configuration is current.
    next->sslCertificate = global.certificate;
    next->sslPrivateKey = global.key;
    next->sslDhParams = dhParams;
    next->sslAllowedCiphers = ciphers;
    // The slot may still hold the hosts of an earlier commit, which would otherwise come back with
    // this one.
    next->vhosts.clear();
    for (const auto& [host, credential] : vhosts) {
        next->vhosts[host] = VhostConfig{host, credential.certificate, credential.key, nullptr};
    }
    ConfigWriter::commit();
}

std::vector<std::string>
keysOf(const std::map<std::string, std::shared_ptr<boost::asio::ssl::context>>& map) {
    // A std::map iterates in name order, so the expected lists must be sorted: "*.example.com"
    // stands before "foo*.com".
    std::vector<std::string> keys;
    for (const auto& entry : map) {
        keys.push_back(entry.first);
    }
    return keys;
}

// Begins with the quote that closes the host name, so the expected line is the opening text, the
// name and this suffix.
const std::string VHOST_DISABLED_SUFFIX = "\" until the above error(s) are fixed.";

// A CA, certificates it issued for the names the tests serve, and a few unusable files, made once per
// run in a temp dir. Each test gets a server on a loopback port (never accepting) and captured logs.
class TLSContextTest : public ::testing::Test {
  protected:
    // googletest runs this once for each suite. TLSSessionTest inherits it, so the files are made
    // anew for that suite after the first suite's teardown has removed them.
    static void SetUpTestSuite() {
        // The process id keeps test processes that run at the same time out of each other's files.
        directory = fs::temp_directory_path() / ("tavl-tls-" + std::to_string(::getpid()));
        fs::create_directories(directory);

        auto caKey = generateKey(false);
        // Released from its handle into a static raw pointer, because every test's client trusts
        // it; TearDownTestSuite frees it. The CA's key lives only in this function, so all
        // certificates have to be issued here.
        caCertificate = makeCertificate("Tavlocast Test CA", caKey.get(), nullptr, caKey.get(), 1).release();
        PEM_write_bio_X509(openForWrite(directory / "ca.crt").get(), caCertificate);

        // The CA certificate has serial 1 and the issued ones count up from 2, as an issuer must
        // not use a number twice.
        long serial = 2;
        // Writes a certificate and its key and records the two paths under the common name. Tests
        // then look credentials up by the host or pattern they serve and compare the same string
        // with what the client received.
        const auto issue = [&](const std::string& file, const std::string& commonName, bool rsa) {
            auto key = generateKey(rsa);
            auto certificate = makeCertificate(commonName, key.get(), caCertificate, caKey.get(), serial++);
            Credential credential{(directory / (file + ".crt")).string(),
                                  (directory / (file + ".key")).string()};
            PEM_write_bio_X509(openForWrite(credential.certificate).get(), certificate.get());
            // No cipher is given, so the key is written unencrypted and can be loaded without a
            // passphrase.
            PEM_write_bio_PrivateKey(openForWrite(credential.key).get(), key.get(), nullptr, nullptr, 0,
                                     nullptr, nullptr);
            credentials[commonName] = credential;
        };
        issue("global", "global", false);
        issue("exact", "exact.example.com", false);
        issue("wildcard", "*.example.com", false);
        issue("catchall", "*", false);
        issue("midstar", "foo*.com", false);
        issue("new", "new.example.com", false);
        // The DHE-RSA cipher suite in the key exchange test can only be served with an RSA
        // certificate.
        issue("rsa", "rsa-global", true);

        // ffdhe2048, to tell a configured parameter file from the built-in 4096-bit group.
        Owned<EVP_PKEY_CTX> dhContext(EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr));
        EVP_PKEY* dhParameters = nullptr;
        EVP_PKEY_paramgen_init(dhContext.get());
        EVP_PKEY_CTX_set_group_name(dhContext.get(), "ffdhe2048");
        EVP_PKEY_paramgen(dhContext.get(), &dhParameters);
        Owned<EVP_PKEY> dhOwner(dhParameters);
        dhFile = (directory / "dh2048.pem").string();
        PEM_write_bio_Parameters(openForWrite(dhFile).get(), dhParameters);

        // Two different failures are needed: this file exists but cannot be parsed, while the
        // missing path is never created.
        garbageFile = (directory / "garbage.pem").string();
        std::ofstream(garbageFile) << "not a PEM file\n";
        missing = (directory / "missing.pem").string();
    }

    static void TearDownTestSuite() {
        X509_free(caCertificate);
        caCertificate = nullptr;
        // The overload with an error code does not throw, so a file that cannot be removed does
        // not fail the suite.
        std::error_code ignored;
        fs::remove_all(directory, ignored);
    }

    void SetUp() override {
        // The sink is installed before the server is made, so lines logged while it is constructed
        // are captured too, and TearDown restores the logger kept here.
        previousLogger = spdlog::default_logger();
        sink = std::make_shared<CaptureSink>();
        spdlog::set_default_logger(std::make_shared<spdlog::logger>("tls-test", sink));
        server = makeServer(false);
        // The first server of the process may log its CPU steering line.
        sink->clear();

        clientContext.reset(SSL_CTX_new(TLS_client_method()));
        // The client trusts the test CA alone, and the verify mode makes an unknown issuer fail
        // the handshake. No host name check is set up, so a handshake also completes when the
        // certificate names another host; the selection tests rely on this to see the default
        // certificate.
        X509_STORE_add_cert(SSL_CTX_get_cert_store(clientContext.get()), caCertificate);
        SSL_CTX_set_verify(clientContext.get(), SSL_VERIFY_PEER, nullptr);
    }

    void TearDown() override {
        // The server goes first, so anything it logs while being destroyed still reaches the sink
        // and not the restored logger.
        server.reset();
        spdlog::set_default_logger(previousLogger);
    }

    std::shared_ptr<HTTPStreamingServer> makeServer(bool tls) {
        return std::make_shared<HTTPStreamingServer>(
            ioContext, ListenSocketConfig{"127.0.0.1", 0, tls, nullptr}, nullptr, nullptr, startHTTPSessionFactory);
    }

    Handshake handshake(const char* serverName) {
        // Fetches the default context on every call, so a handshake after a reload starts from the
        // one now in place.
        return handshakeInMemory(server->serverTLSContext->native_handle(), clientContext.get(), serverName);
    }

    static inline fs::path directory;
    static inline X509* caCertificate = nullptr;
    static inline std::map<std::string, Credential> credentials;
    static inline std::string dhFile;
    static inline std::string garbageFile;
    static inline std::string missing;

    std::shared_ptr<spdlog::logger> previousLogger;
    std::shared_ptr<CaptureSink> sink;
    // Declared before the server, which uses it, so it is destroyed after it.
    boost::asio::io_context ioContext;
    std::shared_ptr<HTTPStreamingServer> server;
    Owned<SSL_CTX> clientContext;
};

TEST_F(TLSContextTest, MissingFilesAreReportedInCheckOrderWithThePath) {
    // createTLSContext is given the file paths directly but takes the cipher list from the current
    // configuration, so one has to be committed.
    commitConfig(credentials["global"], {});
    const Credential& good = credentials["global"];
    const std::string dhMessage = "A dhparams file specified in your config is missing. (" + missing +
                                  ")\nYou can create it by running:\n\t$ openssl dhparam -out " + missing +
                                  " 2048\n(Make sure that directory exists and is writable first!)";
    const std::string certificateMessage =
        "The SSL certificate in your config could not be found. (" + missing + ")";
    const std::string keyMessage = "The SSL private key in your config could not be found. (" + missing + ")";
    const struct {
        const char* label;
        std::string dhParams;
        std::string certificate;
        std::string key;
        std::string expected;
    } rows[] = {
        {"DH file missing", missing, good.certificate, good.key, dhMessage},
        {"DH file checked before certificate", missing, missing, missing, dhMessage},
        {"certificate missing", "", missing, good.key, certificateMessage},
        {"certificate checked before key", "", missing, missing, certificateMessage},
        {"key missing", "", good.certificate, missing, keyMessage},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        try {
            server->createTLSContext(row.dhParams, row.certificate, row.key);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(row.expected, e.what());
        }
    }
}

TEST_F(TLSContextTest, UnusableFilesNameTheFailingStep) {
    // These files exist, so they pass the checks for missing files and fail when the library loads
    // them, with another exception type.
    commitConfig(credentials["global"], {});
    const struct {
        const char* label;
        std::string dhParams;
        std::string certificate;
        std::string key;
        std::string step;
        // The log line names the file too: the library's error alone did not say which.
        std::string file;
    } rows[] = {
        {"certificate not PEM", "", garbageFile, credentials["global"].key, "use_certificate_chain_file",
         "TLS certificate " + garbageFile},
        {"key of another certificate", "", credentials["exact.example.com"].certificate,
         credentials["global"].key, "use_private_key_file", "TLS private key " + credentials["global"].key},
        {"DH file not PEM", garbageFile, credentials["global"].certificate, credentials["global"].key,
         "use_tmp_dh_file", "DH parameter file " + garbageFile},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        try {
            server->createTLSContext(row.dhParams, row.certificate, row.key);
            ADD_FAILURE() << "no exception";
        } catch (const boost::system::system_error& e) {
            // rfind with position 0 tests for a prefix. The library's own error text follows the
            // file name and is left out of the comparison.
            EXPECT_EQ(0U, std::string(e.what()).rfind(row.step + ": " + row.file + ":", 0)) << e.what();
        }
    }
}

TEST_F(TLSContextTest, ContextOffersTLS12UpAndIgnoresARejectedCipherList) {
    // Looks for a suite by name instead of comparing the whole list, as OpenSSL also lists its TLS
    // 1.3 suites there, which this setting does not control.
    const auto hasCipher = [](SSL_CTX* context, const std::string& name) {
        STACK_OF(SSL_CIPHER)* ciphers = SSL_CTX_get_ciphers(context);
        for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
            if (name == SSL_CIPHER_get_name(sk_SSL_CIPHER_value(ciphers, i))) {
                return true;
            }
        }
        return false;
    };
    const Credential& global = credentials["global"];

    commitConfig(global, {}, "", "ECDHE-ECDSA-AES256-GCM-SHA384");
    const auto configured = server->createTLSContext("", global.certificate, global.key);
    EXPECT_TRUE(hasCipher(configured->native_handle(), "ECDHE-ECDSA-AES256-GCM-SHA384"));
    // The AES128 suite is absent when a single suite is configured. Its presence after the
    // rejected list below shows that the context fell back to a wider list.
    EXPECT_FALSE(hasCipher(configured->native_handle(), "ECDHE-ECDSA-AES128-GCM-SHA256"));
    // SSL_OP_ALL with SSL_OP_NO_SSLv3, SSL_OP_NO_TLSv1 and SSL_OP_NO_TLSv1_1.
    EXPECT_EQ(0x96000850U, SSL_CTX_get_options(configured->native_handle()) & 0x96000850U);

    commitConfig(global, {}, "", "NOT-A-CIPHER");
    const auto rejected = server->createTLSContext("", global.certificate, global.key);
    EXPECT_TRUE(hasCipher(rejected->native_handle(), "ECDHE-ECDSA-AES128-GCM-SHA256"));
    // Installed as the default context, because the handshake starts from that one. Completing it
    // shows that the context is usable, not merely built.
    server->serverTLSContext = rejected;
    EXPECT_TRUE(handshake(nullptr).completed);
    EXPECT_TRUE(sink->lines().empty());
}

TEST_F(TLSContextTest, DHEUsesTheBuiltInFfdhe4096UnlessAFileIsConfigured) {
    Owned<SSL_CTX> dheClient(SSL_CTX_new(TLS_client_method()));
    // In TLS 1.3 the key exchange no longer follows from the cipher suite. Staying at 1.2 with a
    // single DHE suite forces the server to use its DH parameters.
    SSL_CTX_set_max_proto_version(dheClient.get(), TLS1_2_VERSION);
    ASSERT_EQ(1, SSL_CTX_set_cipher_list(dheClient.get(), "DHE-RSA-AES128-GCM-SHA256"));
    const Credential& rsa = credentials["rsa-global"];
    const struct {
        const char* label;
        std::string dhParams;
        int bits;
    } rows[] = {
        {"configured file", dhFile, 2048},
        {"built-in group", "", 4096},
    };
    // The sizes tell the sources apart: the file holds a 2048-bit group and the built-in one has
    // 4096 bits, so the size of the server's key shows which was used.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        commitConfig(rsa, {}, row.dhParams);
        // Without a server name the callback switches to the default context.
        server->serverTLSContext = server->createTLSContext(row.dhParams, rsa.certificate, rsa.key);
        const Handshake outcome =
            handshakeInMemory(server->serverTLSContext->native_handle(), dheClient.get(), nullptr);
        ASSERT_TRUE(outcome.completed);
        EXPECT_EQ(row.bits, outcome.serverKeyExchangeBits);
    }
}

TEST_F(TLSContextTest, LoadFilesWildcardPatternsApartAndGoesOnPastABrokenVhost) {
    // Kept to show that loading puts a new context in place of the one the server started with.
    const auto bare = server->serverTLSContext;
    commitConfig(credentials["global"], {{"exact.example.com", credentials["exact.example.com"]},
                                         {"broken.example.com", {missing, missing}},
                                         {"*.example.com", credentials["*.example.com"]},
                                         {"foo*.com", credentials["foo*.com"]}});
    server->loadTLSContexts();

    EXPECT_NE(bare, server->serverTLSContext);
    // A name goes to the wildcard map when it holds a star anywhere, so "foo*.com" is filed there
    // although its star is not first. The broken host appears in neither map.
    EXPECT_EQ(std::vector<std::string>{"exact.example.com"}, keysOf(server->tlsContextsByHost));
    EXPECT_EQ((std::vector<std::string>{"*.example.com", "foo*.com"}), keysOf(server->wildcardTLSContexts));
    // The whole log is compared: first the cause, then which host it disables. The hosts that
    // loaded log nothing.
    EXPECT_EQ((std::vector<std::string>{
                  "The SSL certificate in your config could not be found. (" + missing + ")",
                  "SSL/TLS support is disabled for VHost \"broken.example.com" + VHOST_DISABLED_SUFFIX}),
              sink->lines());
}

TEST_F(TLSContextTest, ReloadKeepsContextsThatFailAndDropsHostsThatLeft) {
    commitConfig(credentials["global"], {{"exact.example.com", credentials["exact.example.com"]},
                                         {"*.example.com", credentials["*.example.com"]}});
    server->loadTLSContexts();
    // The pointers are kept because a context that survives a failed reload must be the same
    // object, not one built again.
    const auto global = server->serverTLSContext;
    const auto exact = server->tlsContextsByHost.at("exact.example.com");

    // Both the global and the exact host's certificates are gone; the wildcard host left the configuration.
    commitConfig({missing, missing}, {{"exact.example.com", {missing, missing}},
                                      {"new.example.com", credentials["new.example.com"]}});
    server->loadTLSContexts();
    EXPECT_EQ(global, server->serverTLSContext);
    EXPECT_EQ(exact, server->tlsContextsByHost.at("exact.example.com"));
    EXPECT_EQ((std::vector<std::string>{"exact.example.com", "new.example.com"}),
              keysOf(server->tlsContextsByHost));
    // A host that left the configuration is dropped, whereas one that is still configured but
    // fails to load keeps its old context.
    EXPECT_TRUE(server->wildcardTLSContexts.empty());
    // The global certificate is reported before the host, and each cause is followed by the line
    // saying that the earlier certificate stays in use.
    EXPECT_EQ((std::vector<std::string>{
                  "The SSL certificate in your config could not be found. (" + missing + ")",
                  "TLS goes on with the certificate loaded before until the above error(s) are fixed.",
                  "The SSL certificate in your config could not be found. (" + missing + ")",
                  "VHost \"exact.example.com\" goes on with the certificate loaded before until the above "
                  "error(s) are fixed."}),
              sink->lines());
    EXPECT_EQ("global", handshake(nullptr).commonName);
    EXPECT_EQ("exact.example.com", handshake("exact.example.com").commonName);
    // This name was covered by the wildcard before the reload. With the wildcard gone it gets the
    // global certificate.
    EXPECT_EQ("global", handshake("www.example.com").commonName);

    // With usable files the default context is replaced again, and the empty host list removes
    // even the host whose context had been kept.
    commitConfig(credentials["rsa-global"], {});
    server->loadTLSContexts();
    EXPECT_EQ("rsa-global", handshake(nullptr).commonName);
    EXPECT_TRUE(server->tlsContextsByHost.empty());
}

TEST_F(TLSContextTest, ServerNamePicksExactHostThenWildcardThenDefault) {
    const std::map<std::string, Credential> hosts = {{"exact.example.com", credentials["exact.example.com"]},
                                                     {"*.example.com", credentials["*.example.com"]},
                                                     {"foo*.com", credentials["foo*.com"]}};
    std::map<std::string, Credential> withCatchAll = hosts;
    withCatchAll["*"] = credentials["*"];
    const struct {
        const char* label;
        bool catchAll;
        const char* serverName;
        const char* expected;
    } rows[] = {
        {"no server name", false, nullptr, "global"},
        {"exact host", false, "exact.example.com", "exact.example.com"},
        {"one label under the wildcard", false, "www.example.com", "*.example.com"},
        {"several labels under the wildcard", false, "a.b.example.com", "*.example.com"},
        {"the wildcard's suffix itself", false, ".example.com", "*.example.com"},
        {"suffix without its dot", false, "example.com", "global"},
        {"exact host in other case", false, "EXACT.EXAMPLE.COM", "global"},
        {"unconfigured host", false, "other.net", "global"},
        {"star not first never matches", false, "foo1.com", "global"},
        {"catch-all before other patterns", true, "www.example.com", "*"},
        {"catch-all takes any host", true, "other.net", "*"},
        {"exact host before catch-all", true, "exact.example.com", "exact.example.com"},
        {"catch-all needs a server name", true, nullptr, "global"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        commitConfig(credentials["global"], row.catchAll ? withCatchAll : hosts);
        // The same server is loaded again for every row, so hosts from the row before must not
        // remain.
        server->loadTLSContexts();
        const Handshake outcome = handshake(row.serverName);
        EXPECT_TRUE(outcome.completed);
        EXPECT_EQ(row.expected, outcome.commonName);
    }
}

TEST_F(TLSContextTest, VhostsAreServedWhileTheGlobalCertificateIsMissing) {
    // Only the global files are missing. A client that names the configured host must still be
    // switched to that host's context.
    commitConfig({missing, missing}, {{"exact.example.com", credentials["exact.example.com"]}});
    server->loadTLSContexts();

    EXPECT_EQ(
        (std::vector<std::string>{"The SSL certificate in your config could not be found. (" + missing + ")",
                                  "SSL/TLS support is disabled until the above error(s) are fixed."}),
        sink->lines());
    EXPECT_EQ("exact.example.com", handshake("exact.example.com").commonName);
    // The default context holds no certificate.
    EXPECT_FALSE(handshake(nullptr).completed);
    // A name that matches no host ends at the default context, which has nothing to offer, so the
    // handshake fails.
    EXPECT_FALSE(handshake("other.net").completed);
}

// A TCP connection to the loopback port; reads and writes give up after 20 seconds.
int connectLoopback(unsigned short port) {
    // The caller owns the returned descriptor and closes it. A failed connect gives -1 with
    // nothing left open.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Without a limit, a server that neither answers nor closes would hang the test run instead of
    // failing the test.
    timeval limit{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether the peer ended the connection (end of stream or reset) before the read limit.
bool closedByPeer(int fd) {
    char buffer[4096];
    for (int reads = 0; reads < 1000; ++reads) {
        // Received bytes are thrown away, since the server may send a TLS alert before it closes;
        // only the end matters.
        const ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
        if (got == 0 || (got < 0 && errno == ECONNRESET)) {
            return true;
        }
        // An interrupted call is tried again. Any other error, such as the read limit running out,
        // means that the peer has not closed.
        if (got < 0 && errno != EINTR) {
            return false;
        }
    }
    return false;
}

// A TLS listening server accepting on a worker thread.
class TLSSessionTest : public TLSContextTest {
  protected:
    void SetUp() override {
        TLSContextTest::SetUp();
        // Committed before the TLS server is made, because the fixture does not call
        // loadTLSContexts itself and the sessions need these certificates.
        commitConfig(credentials["global"], {{"exact.example.com", credentials["exact.example.com"]}});
        tlsServer = makeServer(true);
        port = tlsServer->acceptor.local_endpoint().port();
        // The first accept is started before the worker runs, so no two threads use the server
        // here.
        tlsServer->doAccept();
        sink->clear();
        // Keeps run() from returning whenever the loop has nothing to do for a moment; without it
        // the worker could end between connections.
        work.emplace(ioContext.get_executor());
        worker = std::thread([this] { ioContext.run(); });
    }

    void TearDown() override {
        // Connections still inside the request handler keep the loop busy, so stop it once the
        // server has stopped accepting.
        std::promise<void> stopped;
        // Stopping is posted so that it runs on the worker thread, which is the one using the
        // server. The lambda holds its own share of the server, and the promise may be captured by
        // reference because this function waits for it.
        boost::asio::post(ioContext, [&stopped, target = tlsServer] {
            target->stop();
            stopped.set_value();
        });
        stopped.get_future().wait();
        work.reset();
        // Letting go of the guard only allows run() to end; this call makes it return even with
        // handlers pending, so that join cannot block on them.
        ioContext.stop();
        worker.join();
        // Released after the join, when no handler can be running on the worker any more.
        tlsServer.reset();
        TLSContextTest::TearDown();
    }

    std::shared_ptr<HTTPStreamingServer> tlsServer;
    unsigned short port = 0;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
    std::thread worker;
};

TEST_F(TLSSessionTest, CompletedHandshakeReachesRequestReading) {
    const int fd = connectLoopback(port);
    ASSERT_GE(fd, 0);
    Owned<SSL> client(SSL_new(clientContext.get()));
    // The connection does not take over the socket, so the descriptor is closed separately at the
    // end.
    SSL_set_fd(client.get(), fd);
    SSL_set_tlsext_host_name(client.get(), "exact.example.com");
    ASSERT_EQ(1, SSL_connect(client.get()));
    Owned<X509> peer(SSL_get1_peer_certificate(client.get()));
    ASSERT_TRUE(peer);
    EXPECT_EQ("exact.example.com", commonNameOf(peer.get()));

    // HTTP/1.0 without keep-alive, so the connection is expected to end after the answer, and that
    // ends the read loop below.
    const std::string request = "GET / HTTP/1.0\r\n\r\n";
    ASSERT_EQ(static_cast<int>(request.size()),
              SSL_write(client.get(), request.data(), static_cast<int>(request.size())));
    std::string response;
    char buffer[4096];
    for (int reads = 0; reads < 100; ++reads) {
        const int got = SSL_read(client.get(), buffer, sizeof(buffer));
        if (got <= 0) {
            break;
        }
        response.append(buffer, static_cast<std::size_t>(got));
    }
    // Any status will do: a reply that starts as HTTP shows that the request was read after the
    // handshake.
    EXPECT_EQ(0U, response.rfind("HTTP/", 0)) << response;
    // The read that ended the loop may have left an error in this thread's queue, where a later
    // test would find it.
    ERR_clear_error();
    ::close(fd);
}

TEST_F(TLSSessionTest, FailedAndSilentHandshakesAreClosedWithoutALogLine) {
    // The silent client is closed at the handshake deadline, shortened from its 5 s.
    tavl::test::TimingsOverride timers([](tavl::Timings& t) { t.tlsHandshake = std::chrono::milliseconds(500); });
    const int plainHttp = connectLoopback(port);
    const int silent = connectLoopback(port);
    ASSERT_GE(plainHttp, 0);
    ASSERT_GE(silent, 0);
    const std::string request = "GET / HTTP/1.0\r\n\r\n";
    // Plain HTTP is not a TLS ClientHello, so this client's handshake fails on what it sent. The
    // silent client sends nothing and can only be ended by the deadline.
    ASSERT_EQ(static_cast<ssize_t>(request.size()), ::send(plainHttp, request.data(), request.size(), 0));

    EXPECT_TRUE(closedByPeer(plainHttp));
    EXPECT_TRUE(closedByPeer(silent));
    // Checked after both connections have ended, when their handshakes are over. SetUp cleared the
    // lines logged while the server started.
    EXPECT_TRUE(sink->lines().empty());
    ::close(plainHttp);
    ::close(silent);
}

} // namespace
