// Asynchronous file reads, writes and sendfile against real files in a temp dir, with a real io_context
// and strand, and a loopback TCP pair as the sendfile target.

#include "AsyncFile.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/read.hpp>
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

namespace {

namespace fs = std::filesystem;
using tcp = boost::asio::ip::tcp;
using namespace std::chrono_literals;

// Error-level messages, as formatted by the caller.
class ErrorCapture : public spdlog::sinks::base_sink<std::mutex> {
public:
    // Returns a copy taken under the sink's mutex, so a test can keep and compare it while later
    // messages are still being added.
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return captured;
    }

protected:
    // base_sink already holds its mutex when it calls this, so locking here again would deadlock.
    // The payload is the bare message without time or level, and it is only a view into the log
    // call, which is why the text is copied. Other levels, critical included, are dropped.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        if (msg.level == spdlog::level::err) {
            captured.emplace_back(msg.payload.data(), msg.payload.size());
        }
    }
    void flush_() override {}

private:
    std::vector<std::string> captured;
};

// Bytes that differ from their neighbours, so that a misplaced or reordered piece shows.
std::string pattern(std::size_t size, unsigned seed = 0) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        // The values repeat after 251 bytes, a prime, so a piece shifted by a power of two does
        // not look the same. The second term shifts the sequence again at each 65536 bytes, and
        // the seed tells several texts apart: seed 0 begins 0, 131, 11, while seed 1 begins at 17.
        text[i] = static_cast<char>((i * 131 + i / 65536 + seed * 17) % 251);
    }
    return text;
}

std::string describe(const boost::system::error_code& ec) {
    if (!ec) {
        return "ok";
    }
    // Given a fixed short name so that expected events do not depend on the library's wording;
    // other errors keep the system's text, such as "Bad file descriptor".
    if (ec == boost::asio::error::eof) {
        return "eof";
    }
    return ec.message();
}

// Records completions as "name result bytes" and counts those that ran inside the starting call or
// off their strand.
struct Recorder {
    // True just while start runs its call; a completion that sees it set came from inside the
    // starting function.
    bool starting = false;
    int misplaced = 0;
    std::vector<std::string> events;

    void note(boost::asio::io_context::strand& strand, const std::string& name,
              const boost::system::error_code& ec, std::size_t bytes) {
        // Both breaches count as one. The strand test also catches a handler that was posted to
        // the io_context directly instead of through the strand it was given.
        if (starting || !strand.running_in_this_thread()) {
            ++misplaced;
        }
        events.push_back(name + " " + describe(ec) + " " + std::to_string(bytes));
    }

    // The returned callback refers to this recorder and to the strand, so both must live until run
    // has delivered the completion. The name is copied and may be a temporary.
    AsyncFileCallback callback(boost::asio::io_context::strand& strand, const std::string& name) {
        return [this, &strand, name](const boost::system::error_code& ec, std::size_t bytes) {
            note(strand, name, ec, bytes);
        };
    }

    // May be used again from inside a completion, as the chunk test does; the flag then covers the
    // nested call and shows whether that one completes inline.
    template <typename Start> void start(Start&& call) {
        starting = true;
        call();
        starting = false;
    }
};

class AsyncFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string templ = (fs::temp_directory_path() / "tavl-asyncfile-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so it needs the string's writable storage,
        // and the final name is read from the same string afterwards.
        ASSERT_NE(nullptr, mkdtemp(templ.data()));
        dir = templ;
        // The tested code logs through spdlog's global default logger. It is kept here and put
        // back in TearDown so that later tests do not write into this test's capture.
        previousLogger = spdlog::default_logger();
        capture = std::make_shared<ErrorCapture>();
        spdlog::set_default_logger(std::make_shared<spdlog::logger>("asyncfile-test", capture));
    }

    void TearDown() override {
        spdlog::set_default_logger(previousLogger);
        std::error_code ignored;
        // The overload with an error code does not throw on a file system error, so a failed
        // cleanup does not turn into a test failure.
        fs::remove_all(dir, ignored);
    }

    // Opening truncates, so table rows can reuse one name. The stream is closed when the function
    // returns, which puts the content on disk before the caller opens the path.
    fs::path writeFile(const std::string& name, const std::string& content) {
        fs::path path = dir / name;
        std::ofstream out(path, std::ios::binary);
        out << content;
        return path;
    }

    static std::string readFile(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::shared_ptr<tavl::async_stream_file> openFile(const fs::path& path, int mode) {
        auto file = std::make_shared<tavl::async_stream_file>();
        file->descriptor = openAsyncFile(path.string(), mode, io);
        // gtest's ASSERT macros need a void function, so this only records the failure and the
        // caller still gets the object.
        EXPECT_TRUE(file->descriptor && file->descriptor->is_open()) << path;
        return file;
    }

    // Runs until no work is left; the time limit only keeps a broken test from hanging.
    void run() {
        // Once an io_context has run out of work it stays stopped and would return at once; tests
        // that loop over rows call run repeatedly and need this reset.
        io.restart();
        io.run_for(30s);
        // run_for also returns when its time is up, but the context counts as stopped only when it
        // ran out of work, so this tells the two apart.
        EXPECT_TRUE(io.stopped()) << "operations still pending after the time limit";
    }

    fs::path dir;
    boost::asio::io_context io;
    // Declared after io because it is built from it; members are destroyed in reverse order, so
    // the strand goes first.
    boost::asio::io_context::strand strand{io};
    std::shared_ptr<ErrorCapture> capture;
    std::shared_ptr<spdlog::logger> previousLogger;
};

// ---- openAsyncFile

TEST_F(AsyncFileTest, OpenModeOneWritesAndTruncatesAnyOtherModeReads) {
    struct Row {
        const char* label;
        int mode;
        int access;
        std::uintmax_t sizeAfterOpen;
    };
    const Row rows[] = {
        {"mode 1 writes", 1, O_WRONLY, 0},
        {"mode 0 reads", 0, O_RDONLY, 3},
        {"mode 2 reads", 2, O_RDONLY, 3},
        {"mode -1 reads", -1, O_RDONLY, 3},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        // Written anew for each row, since the mode 1 row empties it and the reading rows expect
        // the 3 bytes of "old".
        fs::path path = writeFile("existing", "old");
        auto descriptor = openAsyncFile(path.string(), row.mode, io);
        ASSERT_TRUE(descriptor);
        int flags = fcntl(descriptor->native_handle(), F_GETFL);
        // The access mode is a small field, not a set of flags, and O_RDONLY is 0 on Linux, so it
        // has to be masked out and compared instead of tested as a bit.
        EXPECT_EQ(row.access, flags & O_ACCMODE);
        EXPECT_TRUE(flags & O_NONBLOCK);
        EXPECT_EQ(row.sizeAfterOpen, fs::file_size(path));
    }
    EXPECT_TRUE(capture->lines().empty());
}

TEST_F(AsyncFileTest, OpenForWritingCreatesAMissingFileWithMode0660) {
    // The process mask would take bits away from the mode asked for, so it is cleared for the one
    // open. It is process-wide and therefore restored before any assertion can leave the test.
    mode_t previousMask = umask(0);
    auto descriptor = openAsyncFile((dir / "new").string(), 1, io);
    umask(previousMask);
    ASSERT_TRUE(descriptor);
    struct stat info {};
    ASSERT_EQ(0, stat((dir / "new").c_str(), &info));
    EXPECT_EQ(0660u, info.st_mode & 0777u);
}

TEST_F(AsyncFileTest, OpenOfAMissingFileForReadingLogsAndReturnsEmpty) {
    std::string path = (dir / "missing").string();
    EXPECT_FALSE(openAsyncFile(path, 0, io));
    EXPECT_EQ(std::vector<std::string>{"Failed to open " + path + ". No such file or directory"},
              capture->lines());
}

// ---- asyncReadFileChunk

TEST_F(AsyncFileTest, ChunkReadsReportDataThenEndAsTheCallerAsksForMore) {
    struct Row {
        const char* label;
        std::size_t fileSize;
        int mode;
        std::size_t maxBytes;
        // Upper limit on the read calls; a row that reaches the end of the file stops earlier,
        // because the data handler does not ask again after an error.
        int chunksAsked;
        std::vector<std::string> events;
        std::size_t bytesRead;
    };
    // With 6 bytes and chunks of 4, the first call gives "data ok 4" and the second finds 2 bytes
    // and the end, so both callbacks run. With 8 bytes the second chunk is still full, so a third
    // call is needed to see the end, and it reports no data. The error row opens the file for
    // writing only, which makes the read fail.
    const Row rows[] = {
        {"empty file ends without data", 0, 0, 4, 5, {"end eof 0"}, 0},
        {"full chunk with more behind gives only data", 8, 0, 4, 1, {"data ok 4"}, 4},
        {"short last chunk gives data and end", 6, 0, 4, 5, {"data ok 4", "data eof 2", "end eof 2"}, 6},
        {"exact multiple ends with an empty read", 8, 0, 4, 5, {"data ok 4", "data ok 4", "end eof 0"}, 8},
        {"chunk above one system read is filled", 300000, 0, 200000, 5,
         {"data ok 200000", "data eof 100000", "end eof 100000"}, 300000},
        {"read error ends without data", 0, 1, 4, 5, {"end Bad file descriptor 0"}, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        std::string content = pattern(row.fileSize);
        auto file = openFile(writeFile("chunks", content), row.mode);
        // A buffer of another size must not decide how much is read.
        file->buffer = "stale buffer text";
        Recorder recorder;
        std::string gathered;
        int asked = 0;

        // A std::function so that the data handler inside can call it by name. It and everything
        // it captures by reference stay in scope until run has returned.
        std::function<void()> askNext = [&] {
            ++asked;
            recorder.start([&] {
                asyncReadFileChunk(
                    file, strand, file->buffer, row.maxBytes,
                    [&](const boost::system::error_code& ec, std::size_t bytes) {
                        recorder.note(strand, "data", ec, bytes);
                        // By the time of the data callback the buffer must hold exactly this
                        // chunk, with neither the stale text nor a rest of the chunk before it.
                        EXPECT_EQ(bytes, file->buffer.size());
                        gathered += file->buffer;
                        if (!ec && asked < row.chunksAsked) {
                            // The next read starts inside the running data handler, already on the
                            // strand. start sets its flag again, so a completion that ran straight
                            // from this call would be counted as misplaced.
                            askNext();
                        }
                    },
                    recorder.callback(strand, "end"));
            });
        };
        askNext();
        run();

        EXPECT_EQ(row.events, recorder.events);
        EXPECT_EQ(0, recorder.misplaced);
        // Compared as a bool so that a mismatch does not print hundreds of thousands of bytes.
        EXPECT_TRUE(gathered == content.substr(0, row.bytesRead));
        EXPECT_EQ(row.bytesRead, file->bytesTransferred);
    }
}

// ---- asyncReadFile

TEST_F(AsyncFileTest, WholeFileReadCollectsContentAndReportsTheLastChunk) {
    struct Row {
        const char* label;
        std::size_t fileSize;
        int mode;
        std::string done;
        std::vector<std::string> logs;
    };
    // The byte count of the callback is that of the last read, not the file's size: 10000 bytes
    // are two chunks of 4096 and a rest of 1808. At an exact multiple the end shows only in one
    // more read, which gives 0.
    const Row rows[] = {
        {"empty file", 0, 0, "done eof 0", {}},
        {"shorter than a chunk", 100, 0, "done eof 100", {}},
        {"exactly one chunk", 4096, 0, "done eof 0", {}},
        {"exactly two chunks ends with an empty read", 8192, 0, "done eof 0", {}},
        {"partial last chunk", 10000, 0, "done eof 1808", {}},
        {"read error is logged", 0, 1, "done Bad file descriptor 0",
         {"Overlapped read of async file failed. Bad file descriptor. Code 9"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        std::string content = pattern(row.fileSize);
        auto file = openFile(writeFile("whole", content), row.mode);
        // The capture keeps growing over the rows, so only the lines added after this point are
        // compared.
        auto logsBefore = capture->lines().size();
        Recorder recorder;
        recorder.start([&] { asyncReadFile(file, strand, file->buffer, recorder.callback(strand, "done")); });
        run();

        EXPECT_EQ(std::vector<std::string>{row.done}, recorder.events);
        EXPECT_EQ(0, recorder.misplaced);
        // The content must be complete although the callback only tells of the last chunk; in the
        // error row both sides are empty.
        EXPECT_TRUE(file->content == content);
        EXPECT_EQ(row.fileSize, file->bytesTransferred);
        auto lines = capture->lines();
        EXPECT_EQ(row.logs, std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(logsBefore),
                                                     lines.end()));
    }
}

// ---- asyncWriteFile and AlignedWriteBuffer

TEST(AlignedWriteBufferTest, HoldsAnAlignedPrivateCopySharedByItsCopies) {
    struct Row {
        const char* label;
        std::string text;
    };
    const Row rows[] = {{"empty", ""}, {"short", "hello"}, {"large", pattern(100000)}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        std::string source = row.text;
        AlignedWriteBuffer buffer = makeAlignedWriteBuffer(source);
        // Overwriting the source shows that the buffer holds its own bytes: the later comparison
        // with row.text fails if it still pointed here.
        source.assign(source.size(), 'x');
        AlignedWriteBuffer copy = buffer;

        ASSERT_TRUE(buffer.storage);
        EXPECT_EQ(row.text.size(), buffer.size);
        // Even an empty text gets a storage object; only the data pointer is null, so callers must
        // go by size.
        if (row.text.empty()) {
            EXPECT_EQ(nullptr, buffer.data);
        } else {
            ASSERT_NE(nullptr, buffer.data);
            EXPECT_EQ(0u, reinterpret_cast<std::uintptr_t>(buffer.data) % 16);
            EXPECT_EQ(row.text, std::string(buffer.data, buffer.size));
        }
        // A copy shares the storage instead of duplicating the bytes, so any one copy keeps the
        // data pointer of the others valid.
        EXPECT_EQ(buffer.storage, copy.storage);
        EXPECT_EQ(buffer.data, copy.data);
    }
}

// Regression: pieces of writes started back to back used to interleave in the file.
TEST_F(AsyncFileTest, BackToBackWritesLandInCallOrderAndWritesDoneRunsOnceAfterTheLast) {
    fs::path path = dir / "out";
    auto file = openFile(path, 1);
    // The second write completes on another strand, so one strand's own ordering cannot be what
    // keeps the three writes in sequence.
    boost::asio::io_context::strand otherStrand(io);
    std::string first = pattern(200000, 1);
    std::string second = pattern(150000, 2);
    std::string third = "tail";
    Recorder recorder;
    int writesDoneCalls = 0;

    recorder.start([&] {
        asyncWriteFile(strand, file, makeAlignedWriteBuffer(first), recorder.callback(strand, "first"));
        asyncWriteFile(otherStrand, file, makeAlignedWriteBuffer(second),
                       recorder.callback(otherStrand, "second"));
        // A write without a callback is allowed; it still counts as pending and must hold back
        // onWritesDone until it has finished.
        asyncWriteFile(strand, file, makeAlignedWriteBuffer(third), nullptr);
    });
    // The io_context has not run yet, so nothing has completed: the calls themselves raise the
    // counter.
    EXPECT_EQ(3, file->pendingWrites.load());
    // The total also grows when a write is started, not when it lands: 200000 + 150000 + 4 =
    // 350004 before the first handler runs.
    EXPECT_EQ(first.size() + second.size() + third.size(), file->bytesTransferred);
    // Set after the writes were started but before run, so no completion can have looked for it
    // yet.
    file->onWritesDone = [&](boost::system::error_code ec, std::string text) {
        ++writesDoneCalls;
        // The counter has to be down to 0 before the callback runs, so that code inside it sees
        // the file as idle.
        EXPECT_EQ(0, file->pendingWrites.load());
        recorder.events.push_back("writesDone " + describe(ec) + " [" + text + "]");
    };
    run();

    // The third write leaves no event of its own, as it had no callback; its end shows only
    // through writesDone coming last.
    EXPECT_EQ((std::vector<std::string>{"first ok 200000", "second ok 150000", "writesDone ok []"}),
              recorder.events);
    EXPECT_EQ(0, recorder.misplaced);
    EXPECT_EQ(1, writesDoneCalls);
    // The callback is dropped after use, which also releases what it captured.
    EXPECT_FALSE(file->onWritesDone);
    EXPECT_TRUE(readFile(path) == first + second + third);
    EXPECT_TRUE(capture->lines().empty());
}

TEST_F(AsyncFileTest, FailedWriteLogsBothLinesAndStillCompletes) {
    // Opened for reading only, so the write call itself fails with a bad descriptor and the file's
    // content must survive.
    auto file = openFile(writeFile("readonly", "kept"), 0);
    Recorder recorder;
    recorder.start([&] {
        asyncWriteFile(strand, file, makeAlignedWriteBuffer("bytes"), recorder.callback(strand, "written"));
    });
    file->onWritesDone = [&](boost::system::error_code ec, std::string) {
        recorder.events.push_back("writesDone " + describe(ec));
    };
    run();

    // The error reaches the write's own callback and is also handed on to onWritesDone.
    EXPECT_EQ((std::vector<std::string>{"written Bad file descriptor 0", "writesDone Bad file descriptor"}),
              recorder.events);
    EXPECT_EQ((std::vector<std::string>{"Overlapped write to disk failed. Bad file descriptor",
                                        "Error writing file: Bad file descriptor"}),
              capture->lines());
    // A failed write must leave the pending count as well, or onWritesDone would never run. The 5
    // bytes of "bytes" stay in bytesTransferred, because they were counted at the start.
    EXPECT_EQ(0, file->pendingWrites.load());
    EXPECT_EQ(5u, file->bytesTransferred);
    EXPECT_EQ("kept", readFile(dir / "readonly"));
}

// ---- asyncSendfile

// A connected loopback pair with small socket buffers, so that large files need many passes.
struct LoopbackPair {
    explicit LoopbackPair(boost::asio::io_context& io) : client(io), server(io) {
        // Port 0 lets the system choose a free one, so parallel test runs do not collide.
        tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
        // This blocking connect can finish before accept is called, because the kernel completes
        // the handshake for a listening socket; that is why one thread is enough.
        client.connect(acceptor.local_endpoint());
        acceptor.accept(server);
        server.set_option(boost::asio::socket_base::send_buffer_size(16384));
        client.set_option(boost::asio::socket_base::receive_buffer_size(16384));
        // As the session's earlier asynchronous reads leave it.
        server.native_non_blocking(true);
    }

    // Fills the send path until the kernel takes no more; returns what was queued.
    std::string fillSendBuffer() {
        std::string queued;
        std::string block(65536, 'F');
        // The bound stops the loop after at most 65536000 bytes if the kernel should keep on
        // taking data.
        for (int i = 0; i < 1000; ++i) {
            ssize_t n = ::send(server.native_handle(), block.data(), block.size(), MSG_DONTWAIT);
            if (n <= 0) {
                break;
            }
            // send may take only part of the block, so just the accepted bytes belong to what the
            // client will receive.
            queued.append(block, 0, static_cast<std::size_t>(n));
        }
        return queued;
    }

    tcp::socket client;
    tcp::socket server;
};

class AsyncSendfileTest : public AsyncFileTest {
protected:
    void SetUp() override {
        AsyncFileTest::SetUp();
        // A write to a reset connection must fail with an error, as in the server process.
        std::signal(SIGPIPE, SIG_IGN);
    }
};

TEST_F(AsyncSendfileTest, TransfersTheRequestedBytesByteForByte) {
    struct Row {
        const char* label;
        std::size_t fileSize;
        off_t startPosition;
        int64_t offset;
        std::size_t count;
        bool fillSocketFirst;
        bool closeFile;
        std::string result;
        std::size_t total;
        std::vector<std::string> logs;
    };
    // 4194304 bytes against socket buffers asked to be 16384, so one sendfile pass cannot take it
    // all.
    const std::size_t big = 4u << 20;
    const std::size_t mid = 1u << 20;
    const std::string eio = "Input/output error";
    // A transfer counts as ok only when the requested count was sent in full. Asking for 5000 of a
    // 1000-byte file sends 1000 and ends with the I/O error, without a log line; only a failing
    // sendfile call logs its errno. In the second row 4192304 bytes are sent from position 1000,
    // which leaves the last 1123 unsent, so an overrun shows.
    const Row rows[] = {
        {"whole file in several passes", big, 0, 0, big, false, false, "ok", big, {}},
        {"range from an offset", big + 123, 0, 1000, big - 2000, false, false, "ok", big - 2000, {}},
        {"full socket buffer waits and goes on", mid, 0, 0, mid, true, false, "ok", mid, {}},
        {"offset 0 means the file position", big, 100, 0, big - 100, false, false, "ok", big - 100, {}},
        {"count beyond the end reports what was sent", 1000, 0, 0, 5000, false, false, eio, 1000, {}},
        {"count 0 sends nothing", 1000, 0, 0, 0, false, false, eio, 0, {}},
        {"sendfile error is logged", 1000, 0, 0, 1000, false, true, eio, 0, {"sendfile result (errno): 9"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        std::string content = pattern(row.fileSize);
        auto file = openFile(writeFile("send", content), 0);
        // An offset of 0 makes the transfer begin at the descriptor's own position, so that
        // position is set for every row.
        ASSERT_EQ(row.startPosition, ::lseek(file->descriptor->native_handle(), row.startPosition, SEEK_SET));
        if (row.closeFile) {
            file->descriptor->close();
        }
        LoopbackPair pair(io);
        // The filler goes into the socket before the transfer and arrives first, so it leads the
        // expected bytes.
        std::string expected = row.fillSocketFirst ? pair.fillSendBuffer() : std::string();
        auto from = static_cast<std::size_t>(row.offset != 0 ? row.offset : row.startPosition);
        // substr throws when its start lies beyond the end, hence the limit. The length is the
        // total expected to be sent, not the count asked for.
        expected += content.substr(std::min(from, content.size()), row.total);
        auto logsBefore = capture->lines().size();

        std::string received;
        // The client has to drain the socket while the transfer runs, or a large one would stall.
        // This read ends only at the end of the stream, so its eof is expected and ignored.
        boost::asio::async_read(pair.client, boost::asio::dynamic_buffer(received),
                                [](const boost::system::error_code&, std::size_t) {});
        Recorder recorder;
        recorder.start([&] {
            tavl::async_stream_file::asyncSendfile(
                file, pair.server, strand, row.count, row.offset,
                [&](const boost::system::error_code& ec, std::size_t bytes) {
                    recorder.note(strand, "sent", ec, bytes);
                    // Tells the client that no more comes; without it the read stays pending and
                    // run reaches its time limit.
                    pair.server.shutdown(tcp::socket::shutdown_send);
                });
        });
        run();

        EXPECT_EQ(std::vector<std::string>{"sent " + row.result + " " + std::to_string(row.total)},
                  recorder.events);
        EXPECT_EQ(0, recorder.misplaced);
        // Checked apart from the content because a wrong length then prints as two numbers.
        EXPECT_EQ(expected.size(), received.size());
        EXPECT_TRUE(received == expected);
        auto lines = capture->lines();
        EXPECT_EQ(row.logs, std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(logsBefore),
                                                     lines.end()));
    }
}

// A transfer that the first pass completes ends inside the call, without a trip through the event loop;
// one that has to wait tells its progress callback first, with 0 when it found the socket full. The file
// is a descriptor kept out of the event loop, as the static-file road opens it.
TEST_F(AsyncSendfileTest, FirstPassEndsInsideTheCallAndEveryWaitIsAnnounced) {
    struct Row {
        const char* label;
        std::size_t fileSize;
        bool fillSocketFirst;
        bool endsInsideCall;
        // Only the beginning of the progress calls: how many more follow depends on how fast the
        // socket drains.
        std::vector<std::size_t> firstProgress;
    };
    const Row rows[] = {
        {"fits the socket", 4096, false, true, {}},
        {"socket full from the start", 4096, true, false, {0}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        const std::string content = pattern(row.fileSize);
        auto file = std::make_shared<tavl::async_stream_file>();
        file->unregisteredDescriptor = ::open(writeFile("send", content).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(file->unregisteredDescriptor, 0);
        LoopbackPair pair(io);
        std::string expected = row.fillSocketFirst ? pair.fillSendBuffer() : std::string();
        expected += content;
        std::string received;
        boost::asio::async_read(pair.client, boost::asio::dynamic_buffer(received),
                                [](const boost::system::error_code&, std::size_t) {});
        std::vector<std::string> events;
        std::vector<std::size_t> progress;
        bool returned = false;
        bool endedInsideCall = false;
        // Posted so that the call is made on the strand. The test above starts its transfers
        // outside the strand and expects the completion later, whereas here it may run before the
        // call returns.
        boost::asio::post(strand, [&] {
            tavl::async_stream_file::asyncSendfile(
                file, pair.server, strand, row.fileSize, 0,
                [&](const boost::system::error_code& ec, std::size_t bytes) {
                    // returned is set right after the call, so it is still false exactly when the
                    // completion runs within it.
                    endedInsideCall = !returned;
                    events.push_back(describe(ec) + " " + std::to_string(bytes));
                    pair.server.shutdown(tcp::socket::shutdown_send);
                },
                [&](std::size_t sent) { progress.push_back(sent); });
            returned = true;
        });
        run();

        EXPECT_EQ(std::vector<std::string>{"ok " + std::to_string(row.fileSize)}, events);
        EXPECT_EQ(row.endsInsideCall, endedInsideCall);
        // Fatal on purpose: with fewer entries than expected, the range built below would run past
        // the end of progress.
        ASSERT_GE(progress.size(), row.firstProgress.size());
        EXPECT_EQ(row.firstProgress, std::vector<std::size_t>(progress.begin(), progress.begin() +
                                                                    static_cast<std::ptrdiff_t>(row.firstProgress.size())));
        EXPECT_TRUE(received == expected);
    }
}

TEST_F(AsyncSendfileTest, ResetConnectionEndsWithEioAndTheBytesSentBefore) {
    // Far more than the socket buffers hold, so the transfer cannot have been complete before the
    // reset is noticed.
    const std::size_t size = 4u << 20;
    auto file = openFile(writeFile("send", pattern(size)), 0);
    LoopbackPair pair(io);
    // Closing with a zero linger time resets the connection.
    pair.client.set_option(boost::asio::socket_base::linger(true, 0));
    pair.client.close();

    boost::system::error_code result;
    std::size_t total = 0;
    int calls = 0;
    tavl::async_stream_file::asyncSendfile(file, pair.server, strand, size, 0,
                                           [&](const boost::system::error_code& ec, std::size_t bytes) {
                                               ++calls;
                                               result = ec;
                                               total = bytes;
                                           });
    run();

    EXPECT_EQ(1, calls);
    // The caller gets the general I/O error whatever the socket reported; the real errno goes only
    // to the log.
    EXPECT_EQ(boost::system::error_code(EIO, boost::system::generic_category()), result);
    EXPECT_LT(total, size);
    auto lines = capture->lines();
    // One failure must log one line, and the assertion is fatal because the next check reads
    // lines[0].
    ASSERT_EQ(1u, lines.size());
    // On Linux these are EPIPE and ECONNRESET; which one a write sees depends on whether the reset
    // was already reported on the socket, so both are accepted.
    EXPECT_TRUE(lines[0] == "sendfile result (errno): 32" || lines[0] == "sendfile result (errno): 104")
        << lines[0];
}

} // namespace
