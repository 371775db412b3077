/*
 * Records are framed into an in-memory queue and reach the file in batches, under one mutex that
 * is released during the slow system calls. Three running byte counts drive everything: appended_,
 * written_ and synced_, each at most the one before it. A thread picks a target from one count and
 * waits, or does the work itself, until the next count reaches it. The file must be opened and
 * then replayed before the first append, since replay also writes the header of a new file and
 * cuts an incomplete tail. A rewrite builds a second file and swaps it in once no write or sync is
 * running.
 */
#include "journal.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <system_error>

#include "bsonValidate.hpp"
#include "crc32c.hpp"
#include "journalReader.hpp"
#include "log.hpp"

namespace docstore {
namespace {

constexpr char kMagic[16] = {'D', 'O', 'C', 'S', 'T', 'O', 'R', 'E', '-', 'J', 'R', 'N', 'L', '-', '0', '1'};
constexpr std::size_t kHeaderBytes = sizeof kMagic;
constexpr std::uint32_t kMaxPayloadBytes = 64u * 1024 * 1024;
constexpr auto kBatchWindow = std::chrono::milliseconds{100};
constexpr std::size_t kRewriteChunk = 4u * 1024 * 1024;

std::string errnoText() { return std::strerror(errno); }

Error ioError(std::string what) { return makeError(ErrorCode::InternalError, std::move(what) + ": " + errnoText()); }

// write(2) may take fewer bytes than it was given, so the rest is offered again until nothing is
// left. On failure part of the data may already be in the file, and errno still tells the cause.
bool writeAll(int fd, const char* data, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, data, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

void putUint32(std::string& out, std::uint32_t v) {
    char b[4];
    std::memcpy(b, &v, 4);
    out.append(b, 4);
}

// Appends the framed record to `out`.
void encode(const JournalRecord& r, std::string& out) {
    // The buffer may already hold earlier records, so the length and checksum are patched relative
    // to this record's start.
    const std::size_t start = out.size();
    // Eight bytes are held back for the length and the checksum, which are known only once the
    // payload has been appended.
    putUint32(out, 0);
    putUint32(out, 0);
    out.push_back(static_cast<char>(r.op));
    out.append(r.db);
    out.push_back('\0');
    out.append(r.coll);
    out.push_back('\0');
    if (r.op == JournalOp::InsertAt) {
        char b[8];
        std::memcpy(b, &r.recordId, 8);
        out.append(b, 8);
    }
    out.append(reinterpret_cast<const char*>(r.doc.data), r.doc.len);
    // The payload runs from the op byte to the end of the document. A Delete with db "a",
    // collection "b" and a 22-byte document gives 1 + 2 + 2 + 22 = 27, so the framed record takes
    // 35 bytes.
    const auto payload = static_cast<std::uint32_t>(out.size() - start - 8);
    std::memcpy(out.data() + start, &payload, 4);
    // The length's own checksum is the starting value for the payload's, so a damaged length shows
    // up as a mismatch too.
    const std::uint32_t crc = crc32c(out.data() + start + 8, payload, crc32c(&payload, 4));
    std::memcpy(out.data() + start + 4, &crc, 4);
}

// Syncing a file does not make its directory entry durable; a newly created or renamed file needs
// its directory synced as well.
bool syncDir(const std::filesystem::path& dir) {
    const int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d < 0) return false;
    const bool ok = ::fsync(d) == 0;
    ::close(d);
    return ok;
}

// Frames the records of a rewrite into a buffer and writes it out whenever it reaches
// kRewriteChunk. The caller must flush once more at the end for the remainder. The byte count
// covers flushed records only, not the file header, and the descriptor stays the caller's to
// close.
class FileSink : public RecordSink {
public:
    explicit FileSink(int fd) : fd_(fd) {}
    Error add(const JournalRecord& r) override {
        encode(r, buffer_);
        ++records_;
        if (buffer_.size() >= kRewriteChunk) return flush();
        return Error::none();
    }
    Error flush() {
        if (!writeAll(fd_, buffer_.data(), buffer_.size())) return ioError("cannot write the compacted journal");
        bytes_ += buffer_.size();
        buffer_.clear();
        return Error::none();
    }
    std::uint64_t records() const { return records_; }
    std::uint64_t bytes() const { return bytes_; }

private:
    int fd_;
    std::string buffer_;
    std::uint64_t records_ = 0;
    std::uint64_t bytes_ = 0;
};

}  // namespace

std::string_view syncModeName(SyncMode m) {
    switch (m) {
        case SyncMode::Always: return "always";
        case SyncMode::Batch: return "batch";
        case SyncMode::None: return "none";
    }
    return "batch";
}

Journal::Journal(std::filesystem::path dir, SyncMode mode)
    : dir_(std::move(dir)), file_(dir_ / "journal"), mode_(mode) {}

// The flusher thread uses the descriptor, so it is joined before the file is closed. Closing the
// lock file's descriptor gives up the lock, and comes last.
Journal::~Journal() {
    flushForExit();
    if (fd_ >= 0) ::close(fd_);
    if (lockFd_ >= 0) ::close(lockFd_);
}

// stop_ is set under the mutex, so the flusher cannot miss it between testing it and starting to
// wait. The join happens with the mutex released, because the flusher needs it to leave its loop.
// The last fdatasync runs in every sync mode.
void Journal::flushForExit() {
    {
        std::unique_lock lock{m_};
        if (Error e = commitLocked(lock); !e.ok()) logLine("journal: final write failed: " + e.message);
        stop_ = true;
    }
    flusherCv_.notify_all();
    if (flusher_.joinable()) flusher_.join();
    if (fd_ >= 0 && ::fdatasync(fd_) != 0) logLine("journal: final fdatasync failed: " + errnoText());
}

Error Journal::open(const std::filesystem::path& dir, SyncMode mode, std::unique_ptr<Journal>& out) {
    std::error_code ec;
    if (!std::filesystem::exists(dir, ec)) {
        std::filesystem::create_directories(dir, ec);
        if (ec) return makeError(ErrorCode::InternalError, "cannot create dbpath " + dir.string() + ": " + ec.message());
    } else if (!std::filesystem::is_directory(dir, ec)) {
        return makeError(ErrorCode::InternalError, "dbpath " + dir.string() + " is not a directory");
    }
    // Owned from here on, so each early error return below closes whatever was opened, through the
    // destructor.
    std::unique_ptr<Journal> j{new Journal(dir, mode)};
    const auto lockPath = dir / "docstore.lock";
    j->lockFd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (j->lockFd_ < 0) return ioError("cannot use dbpath " + dir.string() + " (opening " + lockPath.string() + ")");
    // The kernel drops this lock when the process ends, however it ends, so a lock file left
    // behind does not block the next start. LOCK_NB reports a conflict at once instead of waiting
    // for the other process.
    if (::flock(j->lockFd_, LOCK_EX | LOCK_NB) != 0)
        return makeError(ErrorCode::InternalError,
                         "dbpath " + dir.string() + " is in use by another docstore (" + lockPath.string() + " is locked)");

    // With O_APPEND each write lands at the current end of the file, also after ftruncate has
    // moved that end back.
    j->fd_ = ::open(j->file_.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (j->fd_ < 0) return ioError("cannot open journal " + j->file_.string());
    struct stat st{};
    if (::fstat(j->fd_, &st) != 0) return ioError("cannot stat journal " + j->file_.string());
    j->fileBytes_ = static_cast<std::uint64_t>(st.st_size);
    j->fileEnd_ = j->fileBytes_;
    // The thread starts after the last step that can fail. Its raw pointer stays valid when
    // ownership moves to the caller, since the object itself does not move.
    if (mode == SyncMode::Batch) j->flusher_ = std::thread{[raw = j.get()] { raw->flushLoop(); }};
    out = std::move(j);
    return Error::none();
}

Error Journal::replay(const std::function<Error(const JournalRecord&)>& apply) {
    const std::string where = file_.string();
    if (fileBytes_ < kHeaderBytes) {
        // A new file, or one cut while its header was being written.
        const std::size_t have = fileBytes_;
        std::string head(have, '\0');
        if (have > 0 && ::pread(fd_, head.data(), have, 0) != static_cast<ssize_t>(have))
            return ioError("cannot read journal " + where);
        // Only the bytes present are compared: a 5-byte file "DOCST" counts as a header cut short
        // and is started afresh, while other contents are refused and left untouched. An empty
        // file matches trivially.
        if (std::memcmp(head.data(), kMagic, have) != 0)
            return makeError(ErrorCode::InternalError, where + " is not a docstore journal");
        if (::ftruncate(fd_, 0) != 0 || !writeAll(fd_, kMagic, kHeaderBytes) || ::fdatasync(fd_) != 0 || !syncDir(dir_))
            return ioError("cannot initialise journal " + where);
        fileBytes_ = kHeaderBytes;
        fileEnd_ = kHeaderBytes;
        records_ = 0;
        return Error::none();
    }

    const std::uint64_t size = fileBytes_;
    char head[kHeaderBytes];
    if (::pread(fd_, head, kHeaderBytes, 0) != static_cast<ssize_t>(kHeaderBytes))
        return ioError("cannot read journal " + where);
    if (std::memcmp(head, kMagic, kHeaderBytes) != 0)
        return makeError(ErrorCode::InternalError, where + " is not a docstore journal (bad header)");

    std::uint64_t pos = kHeaderBytes;
    std::uint64_t count = 0;
    bool torn = false;
    JournalReader reader{fd_, kHeaderBytes, size};
    for (bool more = true; more;) {
        const auto batch = reader.next();
        // The batch's records are applied before its end state is examined, so whole records in
        // front of a torn tail still count.
        for (std::size_t i = 0; i < batch->records.size(); ++i) {
            if (Error e = apply(batch->records[i]); !e.ok())
                return makeError(ErrorCode::InternalError, "journal " + where + ": the record at offset " +
                                                               std::to_string(batch->offsets[i]) +
                                                               " cannot be applied (" + e.message +
                                                               "); refusing to start");
            ++count;
        }
        const std::string at = std::to_string(batch->endOffset);
        switch (batch->end) {
            // This continues the outer loop and so skips the line that ends it; the breaks below
            // leave only the switch.
            case RecordBatch::End::More: continue;
            case RecordBatch::End::Clean: pos = batch->endOffset; break;
            case RecordBatch::End::Torn:
                torn = true;
                pos = batch->endOffset;
                break;
            case RecordBatch::End::Damaged:
                return makeError(ErrorCode::InternalError, "journal " + where + " is damaged at offset " + at +
                                                               " (checksum mismatch before the end of the file); "
                                                               "refusing to start");
            case RecordBatch::End::Unreadable:
                return makeError(ErrorCode::InternalError, "journal " + where +
                                                               " holds an unreadable record at offset " + at +
                                                               "; refusing to start");
            case RecordBatch::End::IoError: return makeError(ErrorCode::InternalError, batch->ioWhat + " " + where);
        }
        more = false;
    }
    records_ = count;
    if (torn) {
        logLine("journal: cut a torn tail of " + std::to_string(size - pos) + " bytes at offset " +
                std::to_string(pos) + " of " + where + " (a write interrupted by a crash, never acknowledged)");
        // Without the cut, the next record would be appended behind the fragment and could not be
        // read back.
        if (::ftruncate(fd_, static_cast<off_t>(pos)) != 0 || ::fdatasync(fd_) != 0)
            return ioError("cannot cut the torn tail of " + where);
        fileBytes_ = pos;
        fileEnd_ = pos;
    }
    return Error::none();
}

Error Journal::append(const JournalRecord& r) {
    std::lock_guard lock{m_};
    if (broken_) return unusable();
    const std::size_t start = queued_.size();
    encode(r, queued_);
    const std::size_t bytes = queued_.size() - start;
    // The limit applies to the payload, hence the 8 frame bytes are taken off. The record is
    // already encoded at the queue's end, so shrinking the queue to its former size removes it and
    // leaves the counters untouched.
    if (bytes - 8 > kMaxPayloadBytes) {
        queued_.resize(start);
        return makeError(ErrorCode::BSONObjectTooLarge, "journal record too large");
    }
    // This count runs ahead of the file while records are queued; fileEnd_ moves only after a
    // successful write.
    fileBytes_ += bytes;
    appended_ += bytes;
    ++records_;
    return Error::none();
}

Error Journal::unusable() const {
    return makeError(ErrorCode::InternalError, "the journal is unusable after an earlier write failure");
}

Error Journal::commit() {
    std::unique_lock lock{m_};
    return commitLocked(lock);
}

// Called with the mutex held and returns with it held, but releases it while writing or waiting,
// so callers must not rely on other state staying unchanged across the call.
Error Journal::commitLocked(std::unique_lock<std::mutex>& lock) {
    // Fixed on entry, so records queued later do not prolong the wait. If this caller's records
    // end at 100 and another thread writes a batch up to 180, written_ becomes 180 and this caller
    // returns without writing.
    const std::uint64_t target = appended_;
    while (written_ < target) {
        // Threads that waited on a batch that failed find out here, since written_ never reached
        // their target.
        if (broken_) return unusable();
        if (writing_) {
            cv_.wait(lock);
            continue;
        }
        // This thread writes what every writer has queued; the others wait.
        writing_ = true;
        std::string batch;
        // Taking the queue away lets other threads go on appending to the spare buffer while this
        // batch is being written.
        batch.swap(queued_);
        queued_.swap(spare_);
        // Read under the same hold of the mutex as the swap, so it marks exactly the end of this
        // batch.
        const std::uint64_t goal = appended_;
        const int fd = fd_;
        lock.unlock();
        const bool ok = writeAll(fd, batch.data(), batch.size());
        // The error text is taken at once, before locking or another call can change errno.
        const std::string why = ok ? std::string{} : errnoText();
        lock.lock();
        writing_ = false;
        cv_.notify_all();
        if (!ok) {
            // Later records may depend on these: none of them can be written now.
            broken_ = true;
            // A failed write may have left part of the batch behind. fileEnd_ still marks the end
            // of the last complete batch, so cutting there removes the fragment.
            if (::ftruncate(fd, static_cast<off_t>(fileEnd_)) != 0)
                logLine("journal: cannot undo a failed write (" + errnoText() + ")");
            logLine("journal: write failed (" + why + "); refusing further writes");
            return makeError(ErrorCode::InternalError, "journal write failed: " + why);
        }
        fileEnd_ += batch.size();
        written_ = goal;
        // Clearing keeps the allocated memory, which goes back to spare_ for a later queue.
        batch.clear();
        spare_.swap(batch);
        if (flusherIdle_) flusherCv_.notify_one();
    }
    return Error::none();
}

// Works like commitLocked() one stage further on: one thread runs fdatasync for all bytes written
// so far, and threads whose target it covers return without a call of their own.
Error Journal::sync() {
    std::unique_lock lock{m_};
    if (Error e = commitLocked(lock); !e.ok()) return e;
    const std::uint64_t target = written_;
    while (synced_ < target) {
        if (syncing_) {
            cv_.wait(lock);
            continue;
        }
        syncing_ = true;
        // Taken before fdatasync starts, because bytes written while it runs may not be covered by
        // it.
        const std::uint64_t goal = written_;
        const int fd = fd_;
        lock.unlock();
        const bool ok = ::fdatasync(fd) == 0;
        const std::string why = ok ? std::string{} : errnoText();
        lock.lock();
        syncing_ = false;
        cv_.notify_all();
        if (!ok) return makeError(ErrorCode::InternalError, "journal fdatasync failed: " + why);
        if (goal > synced_) synced_ = goal;
    }
    return Error::none();
}

// Sleeps until written bytes are waiting for a sync, lets further writes gather for one window,
// then syncs them together. After each wake-up the loop tests its conditions again, so a spurious
// one does no harm.
void Journal::flushLoop() {
    std::unique_lock lock{m_};
    while (!stop_) {
        if (written_ <= synced_ || syncing_) {
            // Woken by the next write, not by every commit.
            flusherIdle_ = true;
            flusherCv_.wait(lock);
            flusherIdle_ = false;
            continue;
        }
        // Group the writes of the next window into one fdatasync.
        flusherCv_.wait_for(lock, kBatchWindow, [this] { return stop_; });
        // sync() locks the mutex itself, and a std::mutex cannot be locked twice by one thread.
        lock.unlock();
        if (Error e = sync(); !e.ok()) logLine(e.message);
        lock.lock();
    }
}

// Writes a complete new file beside the old one, syncs it and renames it over the old name, then
// switches the open descriptor. Up to the rename, a failure removes the temporary file and leaves
// the journal as it was.
Error Journal::rewrite(const std::function<Error(RecordSink&)>& writeAllRecords) {
    // The old file first holds every queued record, so that a crash during the rewrite keeps them.
    if (Error e = commit(); !e.ok()) return e;
    const auto tmp = dir_ / "journal.compact";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return ioError("cannot create " + tmp.string());
    FileSink sink{fd};
    Error e = writeAll(fd, kMagic, kHeaderBytes) ? Error::none() : ioError("cannot write " + tmp.string());
    if (e.ok()) e = writeAllRecords(sink);
    if (e.ok()) e = sink.flush();
    // The contents must be on disk before the rename; otherwise a crash could leave the journal's
    // name on an incomplete file.
    if (e.ok() && ::fdatasync(fd) != 0) e = ioError("cannot sync " + tmp.string());
    ::close(fd);
    if (e.ok() && ::rename(tmp.c_str(), file_.c_str()) != 0) e = ioError("cannot replace " + file_.string());
    if (!e.ok()) {
        ::unlink(tmp.c_str());
        return e;
    }
    if (!syncDir(dir_)) logLine("journal: cannot sync directory " + dir_.string() + ": " + errnoText());

    // The descriptor used for building is write-only and lacks O_APPEND, so the file is opened
    // again under its final name.
    const int fresh = ::open(file_.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
    std::unique_lock lock{m_};
    // Writers and syncers work on a copy of the old descriptor with the mutex released, so it may
    // be closed only when neither is running.
    cv_.wait(lock, [this] { return !syncing_ && !writing_; });
    if (fresh < 0) {
        // The new file is in place but cannot be opened for appending.
        broken_ = true;
        return ioError("cannot reopen the compacted journal " + file_.string());
    }
    ::close(fd_);
    fd_ = fresh;
    fileBytes_ = kHeaderBytes + sink.bytes();
    fileEnd_ = fileBytes_;
    records_ = sink.records();
    // appended_ keeps its value and the other two counts catch up with it: the new file was synced
    // before the rename, so nothing is left to write or sync.
    written_ = appended_;
    synced_ = appended_;
    broken_ = false;
    return Error::none();
}

}  // namespace docstore
