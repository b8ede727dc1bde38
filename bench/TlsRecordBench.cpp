// The cost of one TLS record on established server connections: SSL_write of one listener chunk into an
// output that takes every byte, round robin over many connections, so that the engine's state of each is
// cold again by its next record (as at 10000 listeners), against one connection that stays in the cache.
// The suite is the one the library's client offers first (AES-256-GCM) or the one browsers offer first
// (AES-128-GCM); the server keeps its record buffers between writes or gives them back after each, as
// its contexts do.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <benchmark/benchmark.h>

#include <array>
#include <cstddef>
#include <memory>
#include <vector>

namespace {

int sinkWrite(BIO*, const char*, int length) {
    return length;
}

long sinkControl(BIO*, int command, long, void*) {
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int sinkCreate(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

BIO_METHOD* sinkMethod() {
    static BIO_METHOD* const method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "bench sink");
        BIO_meth_set_write(m, sinkWrite);
        BIO_meth_set_ctrl(m, sinkControl);
        BIO_meth_set_create(m, sinkCreate);
        return m;
    }();
    return method;
}

void moveBytes(BIO* from, BIO* to) {
    std::array<char, 16384> bytes{};
    int n = 0;
    while ((n = BIO_read(from, bytes.data(), static_cast<int>(bytes.size()))) > 0) {
        BIO_write(to, bytes.data(), n);
    }
}

struct Connections {
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> server{nullptr, &SSL_CTX_free};
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> client{nullptr, &SSL_CTX_free};
    std::vector<SSL*> established;

    Connections(std::size_t count, const char* suites, bool releaseBuffers) {
        std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
        std::unique_ptr<X509, decltype(&X509_free)> certificate(X509_new(), &X509_free);
        X509_set_version(certificate.get(), 2);
        ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 1);
        X509_gmtime_adj(X509_getm_notBefore(certificate.get()), 0);
        X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 86400);
        X509_set_pubkey(certificate.get(), key.get());
        X509_set_issuer_name(certificate.get(), X509_get_subject_name(certificate.get()));
        X509_sign(certificate.get(), key.get(), EVP_sha256());
        server.reset(SSL_CTX_new(TLS_server_method()));
        SSL_CTX_use_certificate(server.get(), certificate.get());
        SSL_CTX_use_PrivateKey(server.get(), key.get());
        // As the server's contexts and streams set them.
        SSL_CTX_set_mode(server.get(), (releaseBuffers ? SSL_MODE_RELEASE_BUFFERS : 0) |
                                           SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        client.reset(SSL_CTX_new(TLS_client_method()));
        SSL_CTX_set_ciphersuites(client.get(), suites);
        for (std::size_t i = 0; i < count; ++i) {
            SSL* s = SSL_new(server.get());
            SSL* c = SSL_new(client.get());
            BIO* toServer = BIO_new(BIO_s_mem());
            BIO* fromServer = BIO_new(BIO_s_mem());
            BIO* toClient = BIO_new(BIO_s_mem());
            BIO* fromClient = BIO_new(BIO_s_mem());
            SSL_set_bio(s, toServer, fromServer);
            SSL_set_bio(c, toClient, fromClient);
            SSL_set_accept_state(s);
            SSL_set_connect_state(c);
            for (int step = 0; step < 8 && SSL_is_init_finished(s) == 0; ++step) {
                SSL_do_handshake(c);
                moveBytes(fromClient, toServer);
                SSL_do_handshake(s);
                moveBytes(fromServer, toClient);
            }
            ERR_clear_error();
            SSL_free(c);
            SSL_set0_wbio(s, BIO_new(sinkMethod()));
            established.push_back(s);
        }
    }
    ~Connections() {
        for (SSL* s : established) {
            SSL_free(s);
        }
    }
    Connections(const Connections&) = delete;
    Connections& operator=(const Connections&) = delete;
};

// Arguments: connections, record bytes (4900: a 300 ms poll of 128 kbit/s audio with its metadata), suite
// (0: AES-256-GCM, 1: AES-128-GCM), buffers given back after each write (1) or kept (0).
void BM_TlsRecordWrite(benchmark::State& state) {
    const char* suites = state.range(2) == 0 ? "TLS_AES_256_GCM_SHA384" : "TLS_AES_128_GCM_SHA256";
    Connections connections(static_cast<std::size_t>(state.range(0)), suites, state.range(3) != 0);
    const std::vector<char> chunk(static_cast<std::size_t>(state.range(1)), 'a');
    const int length = static_cast<int>(chunk.size());
    std::size_t next = 0;
    for (auto _ : state) {
        SSL* s = connections.established[next];
        next = next + 1 == connections.established.size() ? 0 : next + 1;
        if (SSL_write(s, chunk.data(), length) != length) {
            state.SkipWithError("SSL_write failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * state.range(1));
}
BENCHMARK(BM_TlsRecordWrite)
    ->ArgNames({"connections", "bytes", "aes128", "release"})
    ->Args({1, 4900, 0, 1})
    ->Args({10000, 4900, 0, 1})
    ->Args({10000, 4900, 1, 1})
    ->Args({10000, 4900, 0, 0})
    ->Args({10000, 16384, 0, 1})
    ->Unit(benchmark::kNanosecond);

} // namespace

BENCHMARK_MAIN();
