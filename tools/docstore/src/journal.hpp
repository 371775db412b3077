// journal: the append-only file of acknowledged writes under --dbpath. Each
// record is [u32 length][u32 CRC-32C][op, db, collection, BSON document]
// (InsertAt: [op, db, collection, i64 record id, BSON document]) and
// describes its effect fully (a replace carries the whole new document), so
// replaying the records in order rebuilds the store exactly, natural order
// included. A record is queued (in memory, in order) before the change it
// describes is applied, and written (write(2)) before the write is
// acknowledged: commit() writes the records of every writer queued so far at
// once (group commit), so a crashed process loses nothing it acknowledged;
// when it is also on disk (fdatasync) depends on the sync mode.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "bsonDoc.hpp"
#include "error.hpp"

namespace docstore {

enum class SyncMode {
    Always,  // fdatasync before every write is acknowledged (group commit)
    Batch,   // fdatasync within kBatchWindow after writes
    None,    // the operating system decides
};

enum class JournalOp : std::uint8_t {
    CreateCollection = 1,  // doc: {uuid: <binary>}
    DropCollection = 2,    // doc: {}
    DropDatabase = 3,      // coll empty, doc: {}
    CreateIndex = 4,       // doc: {name, key, unique}
    DropIndex = 5,         // doc: {name}
    Insert = 6,            // doc: the document
    Replace = 7,           // doc: the new document, found by its _id
    Delete = 8,            // doc: {_id}
    InsertAt = 9,          // doc: the document, stored under `recordId` (a rewritten journal's inserts)
};

struct JournalRecord {
    JournalOp op;
    std::string_view db;
    std::string_view coll;
    DocView doc;
    std::int64_t recordId = 0;  // InsertAt only: 8 bytes before the document
};

// Collects the records of a rewritten journal.
class RecordSink {
public:
    virtual ~RecordSink() = default;
    virtual Error add(const JournalRecord& r) = 0;
};

class Journal {
public:
    // Opens (or creates) the journal in `dir`, creating `dir` if needed, and
    // locks it against a second docstore. Errors name the path and the cause.
    static Error open(const std::filesystem::path& dir, SyncMode mode, std::unique_ptr<Journal>& out);
    ~Journal();
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    // Hands every record to `apply`, in order. A tail torn by a crash (an
    // incomplete last record) is cut off with one log line; any other damage,
    // or an error from `apply`, stops with an error naming the offset.
    Error replay(const std::function<Error(const JournalRecord&)>& apply);

    // Queues one record, behind every record queued before it; nothing is
    // written yet (commit() does). Fails, queuing nothing, when the record is
    // too large or the journal is unusable.
    Error append(const JournalRecord& r);
    // Returns once every record queued so far is written to the file: the
    // first caller writes what all writers queued with one write(2) while the
    // others wait for it. A failed write leaves the file as before and the
    // journal unusable (the store then refuses writes): the records it held
    // were never acknowledged, and later ones could not be replayed without them.
    Error commit();
    // Returns once every queued record is on disk.
    Error sync();
    // Stops the background flusher and syncs the file, for a clean exit. The
    // journal stays usable by threads still finishing a sync().
    void flushForExit();
    // Whether a write must call sync() before it is acknowledged.
    bool syncEachWrite() const { return mode_ == SyncMode::Always; }

    // Replaces the file by one holding what `writeAll` adds, atomically (a
    // crash leaves the old or the new file). No append may run meanwhile.
    Error rewrite(const std::function<Error(RecordSink&)>& writeAll);

    std::uint64_t records() const { return records_; }
    std::uint64_t fileBytes() const { return fileBytes_; }

private:
    Journal(std::filesystem::path dir, SyncMode mode);
    void flushLoop();
    Error commitLocked(std::unique_lock<std::mutex>& lock);
    Error unusable() const;

    std::filesystem::path dir_;
    std::filesystem::path file_;
    SyncMode mode_;
    int fd_ = -1;
    int lockFd_ = -1;
    bool broken_ = false;
    std::atomic<std::uint64_t> records_{0};
    std::atomic<std::uint64_t> fileBytes_{0};  // the file's size once every queued record is written

    std::mutex m_;
    std::condition_variable cv_;
    std::string queued_;          // records appended and not yet written, in order
    std::string spare_;           // the buffer of the last write, reused for the next queue
    std::uint64_t appended_ = 0;  // bytes ever appended (grows across rewrites)
    std::uint64_t written_ = 0;   // of those, bytes written to the file
    std::uint64_t synced_ = 0;    // of those, bytes known to be on disk
    std::uint64_t fileEnd_ = 0;   // the file's size: where the next write lands
    bool writing_ = false;
    bool syncing_ = false;
    bool stop_ = false;
    std::condition_variable flusherCv_;  // the flusher waits here, woken by a write while it is idle
    bool flusherIdle_ = false;
    std::thread flusher_;
};

std::string_view syncModeName(SyncMode m);

}  // namespace docstore
