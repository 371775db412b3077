// docstoreProcess: runs the real docstore binary as a child process for tests,
// on a port it picks itself (--port 0), and RAII wrappers for libmongoc.
#pragma once

#include <bson/bson.h>
#include <mongoc/mongoc.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace docstore::test {

// The docstore under test: $CHAINFLOW_BIN_DIR/docstore, else the one this test was built with.
std::string docstoreBinary();

// A fresh empty directory under the system temp dir, removed by the destructor.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

class DocstoreProcess {
public:
    DocstoreProcess() = default;
    ~DocstoreProcess();
    DocstoreProcess(const DocstoreProcess&) = delete;
    DocstoreProcess& operator=(const DocstoreProcess&) = delete;

    // Starts docstore with `args` (plus --port 0) and waits for its
    // "listening on" line. False, with output() explaining, when it exits first.
    bool start(const std::vector<std::string>& args);
    // Runs docstore with `args` to its end; returns its exit status.
    int runToExit(const std::vector<std::string>& args);
    // Sends `sig` and waits for the process to end; returns the wait status.
    int stop(int sig);

    std::uint16_t port() const { return port_; }
    std::string uri() const;
    // What it wrote to standard error (and the start-up line).
    std::string output() const;

private:
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
    std::string errPath_;
    std::string startLine_;
};

struct BsonFree {
    void operator()(bson_t* b) const { bson_destroy(b); }
};
using Bson = std::unique_ptr<bson_t, BsonFree>;
// A document from relaxed extended JSON; aborts the test on bad JSON.
Bson json(const std::string& text);
std::string toJson(const bson_t* b);

struct ClientFree {
    void operator()(mongoc_client_t* c) const { mongoc_client_destroy(c); }
};
using Client = std::unique_ptr<mongoc_client_t, ClientFree>;
struct CollectionFree {
    void operator()(mongoc_collection_t* c) const { mongoc_collection_destroy(c); }
};
using Collection = std::unique_ptr<mongoc_collection_t, CollectionFree>;
struct CursorFree {
    void operator()(mongoc_cursor_t* c) const { mongoc_cursor_destroy(c); }
};
using Cursor = std::unique_ptr<mongoc_cursor_t, CursorFree>;

Client connect(const DocstoreProcess& p);
// Every document a cursor yields, as relaxed JSON; `error` gets the cursor's error.
std::vector<std::string> drain(mongoc_cursor_t* cursor, bson_error_t* error = nullptr);

}  // namespace docstore::test
