/*
 * Launches the docstore binary as a child process, learns its port from standard output and reaps
 * it, with small helpers for BSON and libmongoc beside that. Both start and runToExit go through
 * spawn, which sends standard error to a temporary file. They end in stop or leave a running child
 * for it, and stop searches that file, read by output, for sanitizer reports. connect builds its
 * address from the port start has parsed, so start must succeed first.
 */
#include "docstoreProcess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace docstore::test {

std::string docstoreBinary() {
    if (const char* dir = std::getenv("CHAINFLOW_BIN_DIR"); dir && *dir) {
        const auto p = std::filesystem::path{dir} / "docstore";
        if (std::filesystem::exists(p)) return p.string();
    }
    return DOCSTORE_BINARY;
}

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "docstore-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) ADD_FAILURE() << "mkdtemp failed";
    path_ = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

DocstoreProcess::~DocstoreProcess() {
    // stop comes before the file is removed because it reads the file for sanitizer reports.
    if (pid_ > 0) stop(SIGKILL);
    if (!errPath_.empty()) std::remove(errPath_.c_str());
}

namespace {

pid_t spawn(const std::vector<std::string>& args, int outFd, int errFd) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    dup2(outFd, 1);
    dup2(errFd, 2);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // _exit keeps a child whose execv failed from running the exit handlers and flushing the
    // buffers it copied from the test.
    _exit(127);
}

}  // namespace

bool DocstoreProcess::start(const std::vector<std::string>& args) {
    std::vector<std::string> full{docstoreBinary()};
    full.insert(full.end(), args.begin(), args.end());
    full.push_back("--port");
    full.push_back("0");
    std::string tmpl = (std::filesystem::temp_directory_path() / "docstore-err-XXXXXX").string();
    const int errFd = mkstemp(tmpl.data());
    errPath_ = tmpl;
    int out[2];
    if (errFd < 0 || pipe(out) != 0) return false;
    pid_ = spawn(full, out[1], errFd);
    // While the parent holds its copy of the write end, read sees no end of file, and a child that
    // exits early would go unnoticed until the deadline.
    close(out[1]);
    close(errFd);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{30};
    std::string text;
    bool ready = false;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd pfd{out[0], POLLIN, 0};
        if (poll(&pfd, 1, 100) <= 0) continue;
        char buf[256];
        const ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        const auto at = text.find("listening on ");
        // One read may stop in mid-line, so text accumulates and the port is parsed once the
        // newline is there; otherwise 40123 could be read as 401.
        const auto nl = text.find('\n', at == std::string::npos ? 0 : at);
        if (at != std::string::npos && nl != std::string::npos) {
            startLine_ = text.substr(at, nl - at);
            port_ = static_cast<std::uint16_t>(std::stoi(startLine_.substr(startLine_.rfind(':') + 1)));
            ready = true;
            break;
        }
    }
    close(out[0]);
    if (!ready) {
        startLine_ = text;
        stop(SIGKILL);
    }
    return ready;
}

int DocstoreProcess::runToExit(const std::vector<std::string>& args) {
    std::vector<std::string> full{docstoreBinary()};
    full.insert(full.end(), args.begin(), args.end());
    std::string tmpl = (std::filesystem::temp_directory_path() / "docstore-err-XXXXXX").string();
    const int errFd = mkstemp(tmpl.data());
    errPath_ = tmpl;
    const int devnull = open("/dev/null", O_WRONLY);
    pid_ = spawn(full, devnull, errFd);
    close(devnull);
    close(errFd);
    // Signal 0 delivers nothing, so stop just waits for the process to end by itself.
    return stop(0);
}

int DocstoreProcess::stop(int sig) {
    // With no child pid_ is -1, and kill(-1, sig) would signal every process the user may signal.
    // The check also makes a second stop harmless.
    if (pid_ <= 0) return 0;
    kill(pid_, sig);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    // A sanitizer report from the server fails the test that ran it.
    const std::string out = output();
    for (const char* report : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"})
        if (out.find(report) != std::string::npos) ADD_FAILURE() << "docstore reported:\n" << out;
    return status;
}

std::string DocstoreProcess::uri() const {
    return "mongodb://127.0.0.1:" + std::to_string(port_) + "/?serverSelectionTimeoutMS=5000&appname=docstore-test";
}

std::string DocstoreProcess::output() const {
    std::ifstream in{errPath_};
    std::stringstream s;
    s << in.rdbuf();
    return startLine_ + "\n" + s.str();
}

Bson json(const std::string& text) {
    bson_error_t error;
    bson_t* b = bson_new_from_json(reinterpret_cast<const std::uint8_t*>(text.data()),
                                   static_cast<ssize_t>(text.size()), &error);
    if (!b) {
        // The test is marked failed but carries on with an empty document, so callers get no null.
        ADD_FAILURE() << "bad JSON in test: " << text << ": " << error.message;
        b = bson_new();
    }
    return Bson{b};
}

std::string toJson(const bson_t* b) {
    char* s = bson_as_relaxed_extended_json(b, nullptr);
    std::string out = s ? s : "";
    bson_free(s);
    return out;
}

Client connect(const DocstoreProcess& p) {
    bson_error_t error;
    mongoc_uri_t* uri = mongoc_uri_new_with_error(p.uri().c_str(), &error);
    Client c{mongoc_client_new_from_uri(uri)};
    mongoc_uri_destroy(uri);
    mongoc_client_set_error_api(c.get(), MONGOC_ERROR_API_VERSION_2);
    return c;
}

std::vector<std::string> drain(mongoc_cursor_t* cursor, bson_error_t* error) {
    std::vector<std::string> out;
    const bson_t* doc;
    while (mongoc_cursor_next(cursor, &doc)) out.push_back(toJson(doc));
    bson_error_t local;
    // mongoc_cursor_next returns false both at the end and on an error, so the error is asked for
    // afterwards. Without an `error` argument it fails the test; with one, the caller judges it.
    if (mongoc_cursor_error(cursor, error ? error : &local) && !error) ADD_FAILURE() << local.message;
    return out;
}

}  // namespace docstore::test

namespace {
// libmongoc wants one init before any client and one cleanup at the end.
struct MongocRuntime {
    MongocRuntime() { mongoc_init(); }
    ~MongocRuntime() { mongoc_cleanup(); }
} runtime;
}  // namespace
