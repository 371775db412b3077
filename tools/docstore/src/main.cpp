// docstore: a MongoDB-wire-compatible document server for development, tests
// and single-machine use. See tools/docstore/README.md.
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "catalog.hpp"
#include "commands.hpp"
#include "journal.hpp"
#include "log.hpp"
#include "options.hpp"
#include "server.hpp"

using namespace docstore;

namespace {

// Waits for SIGINT/SIGTERM, then lets running writes finish, flushes the
// journal and ends the process.
void awaitShutdown(sigset_t signals, Catalog& catalog, Journal* journal) {
    int sig = 0;
    while (sigwait(&signals, &sig) != 0) {
    }
    logLine(std::string{"received "} + (sig == SIGINT ? "SIGINT" : "SIGTERM") + ", shutting down");
    std::unique_lock lock{catalog.mutex()};
    if (journal) journal->flushForExit();
    std::fflush(stdout);
    _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    std::string problem;
    if (!parseOptions(argc, argv, options, problem)) {
        std::fprintf(stderr, "docstore: %s\n%s", problem.c_str(), usage().c_str());
        return 2;
    }
    if (options.help) {
        std::fputs(usage().c_str(), stdout);
        return 0;
    }
    // Every thread inherits this mask, so only the shutdown thread sees the signals.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    // Large blocks (message buffers above all) come from their own mappings,
    // so the memory of a big message goes back to the system when it is freed.
    mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
    // The heap grows 16 MiB at a time (address space; pages are taken as
    // they are used) instead of by what each allocation lacks: a store that
    // grows with every insert would otherwise pay a system call for every
    // few documents.
    mallopt(M_TOP_PAD, 16 * 1024 * 1024);
    // Every connection is a descriptor: allow as many as the system lets us.
    raiseFileLimit();

    std::unique_ptr<Journal> journal;
    if (options.dbpath) {
        if (Error e = Journal::open(*options.dbpath, options.sync, journal); !e.ok()) {
            std::fprintf(stderr, "docstore: %s\n", e.message.c_str());
            return 1;
        }
    }
    Catalog catalog{journal.get()};
    if (Error e = catalog.load(); !e.ok()) {
        std::fprintf(stderr, "docstore: %s\n", e.message.c_str());
        return 1;
    }
    Listener listener;
    if (Error e = Listener::open(options.listen, listener); !e.ok()) {
        std::fprintf(stderr, "docstore: %s\n", e.message.c_str());
        return 1;
    }
    ServerState state{catalog};
    std::thread{awaitShutdown, signals, std::ref(catalog), journal.get()}.detach();

    logLine(options.dbpath ? "storing in " + *options.dbpath + " (sync " + std::string{syncModeName(options.sync)} + ")"
                           : std::string{"storing in memory only"});
    std::printf("listening on %s:%u\n", options.listen.bind.c_str(), static_cast<unsigned>(listener.port()));
    std::fflush(stdout);
    listener.run(state);
    return 0;
}
