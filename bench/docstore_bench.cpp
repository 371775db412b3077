// docstore_bench: what chainflow's walker asks of its database, measured
// against a running docstore. Sequential find-one by an indexed key and
// single inserts from one client, each beside a bare TCP round trip of the
// same request and reply sizes; lookup time at 1,000 and at 1,000,000
// documents; and the server's memory per stored document.
//   docstore_bench --port P --pid PID [--docs N] [--ops N]
// Prints one line per figure. The raw-wire client hand-builds OP_MSG, so
// the figures are the server's; the libmongoc lines add the driver's cost.
// bson_t carries an alignment attribute that GCC reports as ignored when the
// type appears in a template argument (std::vector<bson_t*>); harmless here.
#pragma GCC diagnostic ignored "-Wignored-attributes"

#include <arpa/inet.h>
#include <bson/bson.h>
#include <mongoc/mongoc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Ends the process at once, so callers need no error path. std::exit does not unwind the stack, so
// the destructors of main's locals, EchoServer's join among them, do not run.
[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "docstore_bench: %s\n", what.c_str());
    std::exit(1);
}

// Both the docstore connection and the echo client come through here, so the two sides of each
// ratio use the same loopback address and socket options.
int connectTo(std::uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("cannot connect");
    const int one = 1;
    // Without TCP_NODELAY, Nagle's algorithm may hold back a small write while earlier data is
    // unacknowledged, and that wait would be counted as round trip time.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// write() may take fewer bytes than asked, so the loop moves on by what was taken until nothing is
// left.
void writeAll(int fd, const std::uint8_t* p, std::size_t n) {
    while (n) {
        const ssize_t w = write(fd, p, n);
        if (w <= 0) die("write failed");
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

void readAll(int fd, std::uint8_t* p, std::size_t n) {
    while (n) {
        const ssize_t r = read(fd, p, n);
        // A result of 0 means the peer closed the connection; in the middle of an expected message
        // that is as fatal as an error.
        if (r <= 0) die("read failed");
        p += r;
        n -= static_cast<std::size_t>(r);
    }
}

// One raw OP_MSG connection to docstore.
class Wire {
public:
    explicit Wire(std::uint16_t port) : fd_(connectTo(port)) {}
    ~Wire() { close(fd_); }

    // Sends `body` (with kind-1 `sequence` documents when given) and returns the reply body.
    const std::vector<std::uint8_t>& call(const bson_t* body, const char* sequence = nullptr,
                                          const std::vector<bson_t*>& docs = {}) {
        request_.clear();
        // Leaves room for the 16-byte message header and 4 zero bytes of flags. The header holds
        // the total length, so it is filled in once the sections are appended.
        request_.resize(16 + 4);
        // Kind 0 marks a section that is a single BSON document, the command body.
        request_.push_back(0);
        append(bson_get_data(body), body->len);
        if (sequence) {
            // A kind-1 section's size counts itself, the name with its terminating NUL, and the
            // documents, but not the kind byte. For "documents" that is 4 + 9 + 1 = 14 bytes plus
            // the BSON.
            std::uint32_t size = 4 + static_cast<std::uint32_t>(std::strlen(sequence)) + 1;
            for (bson_t* d : docs) size += d->len;
            request_.push_back(1);
            append(&size, 4);
            append(sequence, std::strlen(sequence) + 1);
            for (bson_t* d : docs) append(bson_get_data(d), d->len);
        }
        // The header is the total length, a request id, the id answered (0 in a request) and the
        // opcode 2013, OP_MSG. The integers are copied in host byte order, which fits the
        // little-endian wire format on a little-endian host.
        const std::int32_t header[4] = {static_cast<std::int32_t>(request_.size()), ++id_, 0, 2013};
        std::memcpy(request_.data(), header, 16);
        writeAll(fd_, request_.data(), request_.size());
        std::int32_t h[4];
        readAll(fd_, reinterpret_cast<std::uint8_t*>(h), 16);
        // The length in the reply's header includes the header itself, so after these 16 bytes,
        // length - 16 are still to be read.
        reply_.resize(static_cast<std::size_t>(h[0]));
        std::memcpy(reply_.data(), h, 16);
        readAll(fd_, reply_.data() + 16, reply_.size() - 16);
        // The reference is to a buffer that the next call() overwrites, so a caller must finish
        // with the reply, or with a bson_t laid over it, before calling again.
        return reply_;
    }
    // The size of the latest request, valid after a call(). The benchmark passes it to the echo
    // client so that both sides send equally much.
    std::size_t requestBytes() const { return request_.size(); }

private:
    void append(const void* p, std::size_t n) {
        const auto* b = static_cast<const std::uint8_t*>(p);
        request_.insert(request_.end(), b, b + n);
    }
    int fd_;
    std::int32_t id_ = 0;
    std::vector<std::uint8_t> request_;
    std::vector<std::uint8_t> reply_;
};

// The reply document of an OP_MSG reply.
bson_t* replyDoc(const std::vector<std::uint8_t>& reply, bson_t* storage) {
    // The document starts at byte 21: 16 of header, 4 of flags and 1 kind byte. bson_init_static
    // copies nothing, so `storage` is usable only while `reply` keeps its bytes, and it needs no
    // bson_destroy.
    if (reply.size() < 21 || !bson_init_static(storage, reply.data() + 21, reply.size() - 21)) die("bad reply");
    return storage;
}

// A bare TCP peer that answers each request of `in` bytes with `out` bytes.
class EchoServer {
public:
    EchoServer() {
        listen_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        // The port stays 0, so bind() lets the system choose a free one, and getsockname() then
        // reads it back for port().
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listen_, 4) != 0 ||
            getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            die("echo server");
        port_ = ntohs(addr.sin_port);
        // Started last, because serve() uses listen_ from its first step.
        thread_ = std::thread{[this] { serve(); }};
    }
    // shutdown() makes the blocked accept() fail on Linux, which ends serve() and lets join()
    // return. Clients must be gone by then: while one is connected, the thread waits in read() on
    // that connection instead.
    ~EchoServer() {
        shutdown(listen_, SHUT_RDWR);
        close(listen_);
        thread_.join();
    }
    std::uint16_t port() const { return port_; }

    // A client of the echo peer sending `in` bytes and reading `out` back per round trip.
    class Client {
    public:
        // `in` must be at least 8, since the two sizes are written over the first 8 bytes of the
        // request.
        Client(std::uint16_t port, std::size_t in, std::size_t out) : fd_(connectTo(port)), req_(in, 0), rep_(out, 0) {
            const std::uint32_t sizes[2] = {static_cast<std::uint32_t>(in), static_cast<std::uint32_t>(out)};
            std::memcpy(req_.data(), sizes, 8);  // the peer learns both sizes from each request
        }
        ~Client() { close(fd_); }
        void roundTrip() {
            writeAll(fd_, req_.data(), req_.size());
            readAll(fd_, rep_.data(), rep_.size());
        }

    private:
        int fd_;
        std::vector<std::uint8_t> req_, rep_;
    };

private:
    // Handles one connection at a time. A second client gets no answers until the first one
    // closes, so clients must not overlap.
    void serve() {
        for (;;) {
            const int fd = accept(listen_, nullptr, nullptr);
            if (fd < 0) return;
            const int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            std::vector<std::uint8_t> buf;
            for (;;) {
                std::uint32_t sizes[2];
                const ssize_t r = read(fd, sizes, 8);
                // A closed client gives 0 here, which ends this connection and returns to
                // accept().
                if (r != 8) break;
                // One buffer serves both directions, so it takes the larger size. Of the request,
                // 8 bytes are already read, hence sizes[0] - 8 below; the reply sends whatever the
                // buffer holds, as only its length matters.
                buf.resize(std::max(sizes[0], sizes[1]));
                readAll(fd, buf.data(), sizes[0] - 8);
                writeAll(fd, buf.data(), sizes[1]);
            }
            close(fd);
        }
    }
    int listen_;
    std::uint16_t port_;
    std::thread thread_;
};

std::string hex(std::mt19937_64& rng, int n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    // 16 divides the generator's 2^64 range evenly, so each digit is equally likely. The same seed
    // gives the same text, which nodeId() depends on.
    for (int i = 0; i < n; ++i) s += digits[rng() % 16];
    return s;
}

// A graph node as chainflow stores it: {_id, id, label, title, group, value, shape, type}.
bson_t* nodeDoc(std::uint64_t i) {
    // Seeding with i makes the "id" a function of the number alone, so a lookup can recompute it
    // without a stored list. The "_id" below is new on each call.
    std::mt19937_64 rng{i};
    std::string id(1, '1');
    id += hex(rng, 33);
    bson_t* d = bson_new();
    bson_oid_t oid;
    bson_oid_init(&oid, nullptr);
    BSON_APPEND_OID(d, "_id", &oid);
    BSON_APPEND_UTF8(d, "id", id.c_str());
    BSON_APPEND_UTF8(d, "label", id.substr(0, 8).c_str());
    BSON_APPEND_UTF8(d, "title", id.c_str());
    // Seven consecutive numbers share a group: 0 to 6 give "0", 7 to 13 give "1".
    BSON_APPEND_UTF8(d, "group", std::to_string(i / 7).c_str());
    BSON_APPEND_INT32(d, "value", 1);
    BSON_APPEND_UTF8(d, "shape", "dot");
    BSON_APPEND_UTF8(d, "type", "address");
    // The caller owns the document and must bson_destroy it.
    return d;
}

// Must draw exactly as nodeDoc() does, with the same seed, leading '1' and 33 digits, 34
// characters in all. If the two drift apart, lookups ask for keys that were not loaded.
std::string nodeId(std::uint64_t i) {
    std::mt19937_64 rng{i};
    std::string id(1, '1');
    id += hex(rng, 33);
    return id;
}

void command(Wire& w, const char* json) {
    bson_error_t error;
    // A length of -1 tells libbson that the text is NUL-terminated.
    bson_t* cmd = bson_new_from_json(reinterpret_cast<const std::uint8_t*>(json), -1, &error);
    if (!cmd) die(error.message);
    bson_t reply;
    replyDoc(w.call(cmd), &reply);
    bson_iter_t it;
    // bson_iter_as_double converts integer and boolean values too, so "ok" may come as 1, 1.0 or
    // true.
    if (!bson_iter_init_find(&it, &reply, "ok") || bson_iter_as_double(&it) != 1.0) die(std::string{"failed: "} + json);
    bson_destroy(cmd);
}

// Loads documents [first, first+n) into `coll` in batches of 1000.
double load(Wire& w, const char* coll, std::uint64_t first, std::uint64_t n) {
    double bytes = 0;
    for (std::uint64_t start = first; start < first + n; start += 1000) {
        std::vector<bson_t*> docs;
        for (std::uint64_t i = start; i < std::min(first + n, start + 1000); ++i) {
            docs.push_back(nodeDoc(i));
            bytes += docs.back()->len;
        }
        bson_t* body = BCON_NEW("insert", BCON_UTF8(coll), "$db", BCON_UTF8("bench"));
        w.call(body, "documents", docs);
        bson_destroy(body);
        // call() has copied the documents into its own request buffer, so they can be freed as
        // soon as it returns.
        for (bson_t* d : docs) bson_destroy(d);
    }
    return bytes / static_cast<double>(n);
}

bson_t* findOneBody(const char* coll, const std::string& id) {
    // With a limit of 1 in a single batch, the answer is complete in one reply and no cursor needs
    // a getMore or a close. The caller owns the returned body.
    return BCON_NEW("find", BCON_UTF8(coll), "filter", "{", "id", BCON_UTF8(id.c_str()), "}", "limit", BCON_INT64(1),
                    "singleBatch", BCON_BOOL(true), "$db", BCON_UTF8("bench"));
}

// Operations per second of `op` run `n` times.
template <class Op>
double rate(Op&& op, int n) {
    const auto start = Clock::now();
    for (int i = 0; i < n; ++i) op();
    return n / std::chrono::duration<double>(Clock::now() - start).count();
}

// Takes a copy, since sorting would disturb the caller's order, and needs at least one value. An
// even count gives the upper middle: of 10 values, index 5, the sixth smallest.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The operation and the bare round trip are measured in turns, so that a
// busy machine slows both alike; the ratio is the median of the rounds.
struct Paired {
    double opsPerSec;
    double tcpPerSec;
    // The median of the ratios of each round, which need not equal tcpPerSec / opsPerSec.
    double ratio;
};
template <class Op>
Paired paired(Op&& op, EchoServer::Client& tcp, int n, int rounds = 5) {
    std::vector<double> ops, tcps, ratios;
    // An untimed warm-up of a tenth of the operations, 2000 for n = 20000, on both connections.
    for (int i = 0; i < n / 10; ++i) {
        op();
        tcp.roundTrip();
    }
    for (int r = 0; r < rounds; ++r) {
        // Each round runs n / rounds operations: 20000 over 5 rounds is 4000 of each kind.
        const double o = rate(op, n / rounds);
        const double t = rate([&] { tcp.roundTrip(); }, n / rounds);
        ops.push_back(o);
        tcps.push_back(t);
        // Rates are inverse to times, so t / o says how many bare round trips one operation lasts:
        // 30000 / 20000 = 1.5.
        ratios.push_back(t / o);
    }
    return Paired{median(ops), median(tcps), median(ratios)};
}

// Find-one bodies for random indexed keys among the first `docs` of `coll`.
std::vector<bson_t*> lookupBodies(const char* coll, std::uint64_t docs) {
    // The fixed seed gives the same keys on each run for the same `docs`, which must not be 0.
    // Keys may repeat. The bodies are built ahead so that building them stays out of the timed
    // loops; the caller frees them.
    std::mt19937_64 rng{99};
    std::vector<bson_t*> bodies;
    for (int i = 0; i < 1000; ++i) bodies.push_back(findOneBody(coll, nodeId(rng() % docs)));
    return bodies;
}

long rssKiB(int pid) {
    std::ifstream in{"/proc/" + std::to_string(pid) + "/status"};
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    die("cannot read the server's memory (need --pid of docstore)");
}

}  // namespace

int main(int argc, char** argv) {
    std::uint16_t port = 0;
    int pid = 0;
    std::uint64_t bigDocs = 1000000;
    int ops = 20000;
    // Options are read in pairs. An unknown name is skipped with its value, and a last name
    // without a value is not looked at.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--port") port = static_cast<std::uint16_t>(std::atoi(argv[i + 1]));
        else if (a == "--pid") pid = std::atoi(argv[i + 1]);
        else if (a == "--docs") bigDocs = std::strtoull(argv[i + 1], nullptr, 10);
        else if (a == "--ops") ops = std::atoi(argv[i + 1]);
    }
    if (!port || !pid) die("usage: docstore_bench --port P --pid PID [--docs N] [--ops N]");

    Wire w{port};
    EchoServer echo;
    // Clears what an earlier run may have left, for example one that ended in die() before the
    // drop at the end of main.
    command(w, R"({"dropDatabase": 1, "$db": "bench"})");
    // The indexes are created before the loads, so loading includes their upkeep and the lookups
    // by "id" have them from the start.
    command(w, R"({"createIndexes": "small", "indexes": [{"key": {"id": 1}, "name": "id_1"}], "$db": "bench"})");
    command(w, R"({"createIndexes": "large", "indexes": [{"key": {"id": 1}, "name": "id_1"}], "$db": "bench"})");
    load(w, "small", 0, 1000);

    // Find-one by indexed key, beside a TCP round trip of the same sizes.
    const auto smallBodies = lookupBodies("small", 1000);
    std::size_t next = 0;
    auto findOne = [&] { return w.call(smallBodies[next++ % smallBodies.size()]).size(); };
    // One call ahead of the measurement gives the reply size, and makes requestBytes() that of a
    // find. Each id has 34 characters, so the requests are equally long.
    const std::size_t findReply = findOne();
    {
        // The enclosing block closes this client before the insert part opens its own; the echo
        // thread would otherwise never get to the second one.
        EchoServer::Client tcp{echo.port(), w.requestBytes(), findReply};
        const Paired p = paired(findOne, tcp, ops);
        std::printf("find-one by indexed key (raw wire): %.0f ops/s; bare TCP round trip of %zu/%zu bytes: %.0f/s; "
                    "ratio %.2f (goal <= 2)\n",
                    p.opsPerSec, w.requestBytes(), findReply, p.tcpPerSec, p.ratio);
    }

    // Insert from one client.
    {
        std::vector<bson_t*> docs;
        // Documents are made ahead so that only the insert is timed. Twice `ops` is enough to send
        // each at most once: by default 1 + 2000 + 20000 = 22001 inserts draw on 40000 documents,
        // so no "_id" repeats.
        for (int i = 0; i < ops * 2; ++i) docs.push_back(nodeDoc(5000000 + static_cast<std::uint64_t>(i)));
        bson_t* body = BCON_NEW("insert", BCON_UTF8("inserts"), "ordered", BCON_BOOL(true), "$db", BCON_UTF8("bench"));
        std::size_t n = 0;
        auto insertOne = [&] { return w.call(body, "documents", {docs[n++ % docs.size()]}).size(); };
        const std::size_t insertReply = insertOne();
        EchoServer::Client tcp{echo.port(), w.requestBytes(), insertReply};
        const Paired p = paired(insertOne, tcp, ops);
        std::printf("insert one document (raw wire): %.0f ops/s; bare TCP round trip of %zu/%zu bytes: %.0f/s; "
                    "ratio %.2f (goal <= 2)\n",
                    p.opsPerSec, w.requestBytes(), insertReply, p.tcpPerSec, p.ratio);
        bson_destroy(body);
        for (bson_t* d : docs) bson_destroy(d);
    }

    // The same two operations through libmongoc, as chainflow makes them.
    {
        // libmongoc must be initialised before its other calls and cleaned up after its last
        // object is destroyed, which fixes the order at the end of this block.
        mongoc_init();
        const std::string uri = "mongodb://127.0.0.1:" + std::to_string(port) + "/";
        mongoc_client_t* client = mongoc_client_new(uri.c_str());
        mongoc_collection_t* coll = mongoc_client_get_collection(client, "bench", "small");
        std::mt19937_64 rng{5};
        bson_t* opts = BCON_NEW("limit", BCON_INT64(1), "singleBatch", BCON_BOOL(true));
        auto findOnce = [&] {
            // Keys come from 0 to 999, the numbers loaded into "small", so an empty result is an
            // error. Unlike the raw-wire figure, this one includes making the id and the filter.
            bson_t* filter = BCON_NEW("id", BCON_UTF8(nodeId(rng() % 1000).c_str()));
            mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(coll, filter, opts, nullptr);
            const bson_t* doc;
            if (!mongoc_cursor_next(cursor, &doc)) die("libmongoc find found nothing");
            mongoc_cursor_destroy(cursor);
            bson_destroy(filter);
        };
        // Also gets connecting out of the way, as the client connects on first use rather than
        // when it is created.
        for (int i = 0; i < ops / 10; ++i) findOnce();
        std::printf("find-one by indexed key (libmongoc): %.0f ops/s\n", rate(findOnce, ops));
        mongoc_collection_t* ins = mongoc_client_get_collection(client, "bench", "inserts2");
        std::uint64_t i = 7000000;
        bson_error_t error;
        auto insertOnce = [&] {
            // Building the document falls inside the timed call here, whereas the raw-wire insert
            // takes documents made beforehand.
            bson_t* d = nodeDoc(i++);
            if (!mongoc_collection_insert_one(ins, d, nullptr, nullptr, &error)) die(error.message);
            bson_destroy(d);
        };
        std::printf("insert one document (libmongoc): %.0f ops/s\n", rate(insertOnce, ops));
        bson_destroy(opts);
        mongoc_collection_destroy(ins);
        mongoc_collection_destroy(coll);
        mongoc_client_destroy(client);
        mongoc_cleanup();
    }

    // Lookup time and memory at a million documents.
    const long before = rssKiB(pid);
    const auto loadStart = Clock::now();
    const double avgBson = load(w, "large", 0, bigDocs);
    // Covers building the documents in load() as well as sending them and waiting for the replies.
    const double loadSecs = std::chrono::duration<double>(Clock::now() - loadStart).count();
    std::this_thread::sleep_for(std::chrono::milliseconds{200});
    const long after = rssKiB(pid);
    // Growth in KiB turned into bytes per document: 500000 KiB over 1000000 documents is 512
    // bytes.
    const double perDoc = static_cast<double>(after - before) * 1024.0 / static_cast<double>(bigDocs);
    std::printf("loaded %llu documents in %.1f s (%.0f docs/s in batches of 1000)\n",
                static_cast<unsigned long long>(bigDocs), loadSecs, static_cast<double>(bigDocs) / loadSecs);
    // Lookups in the small and the large collection, in turns.
    const auto largeBodies = lookupBodies("large", bigDocs);
    std::size_t a = 0, b = 0;
    std::vector<double> smallUs, largeUs, ratios;
    for (int r = 0; r < 10; ++r) {
        // 1e6 divided by operations per second gives microseconds per operation: 50000/s is 20 us.
        // With the default ops each turn makes 2000 calls, going twice through the 1000 bodies.
        const double s1 = 1e6 / rate([&] { w.call(smallBodies[a++ % smallBodies.size()]); }, ops / 10);
        const double l1 = 1e6 / rate([&] { w.call(largeBodies[b++ % largeBodies.size()]); }, ops / 10);
        smallUs.push_back(s1);
        largeUs.push_back(l1);
        // Taken within a round, so a slow spell that covers both turns largely cancels out.
        ratios.push_back(l1 / s1);
    }
    std::printf("find-one latency: %.1f us at 1000 documents, %.1f us at %llu; ratio %.2f (goal <= 1.25)\n",
                median(smallUs), median(largeUs), static_cast<unsigned long long>(bigDocs), median(ratios));
    for (bson_t* d : largeBodies) bson_destroy(d);
    for (bson_t* d : smallBodies) bson_destroy(d);
    std::printf("memory per stored document: %.0f bytes for %.0f bytes of BSON (index on id included); ratio %.2f "
                "(goal <= 2)\n",
                perDoc, avgBson, perDoc / avgBson);
    command(w, R"({"dropDatabase": 1, "$db": "bench"})");
    return 0;
}
