/*
 * Reads a journal on a background thread and hands it over in batches of decoded records through a
 * queue of at most kBatchesAhead. read() fills a batch, checks and decodes its records, and
 * carries a record cut off by the batch's end into the next one. push() waits while the queue is
 * full and next() while it is empty, both on one mutex and condition variable. The last batch says
 * how the file ends and the thread stops after it, so next() must not be called again: it would
 * wait forever.
 */
#include "journalReader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>

#include "bsonValidate.hpp"
#include "crc32c.hpp"

namespace docstore {
namespace {

// Bytes read per step, and batches read ahead of the applying thread.
constexpr std::size_t kChunkBytes = 8u * 1024 * 1024;
constexpr std::size_t kBatchesAhead = 2;
constexpr std::uint32_t kMaxPayloadBytes = 64u * 1024 * 1024;

bool validOp(std::uint8_t op) { return op >= 1 && op <= 9; }

bool allZero(const std::uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (p[i] != 0) return false;
    return true;
}

// Reads [at, at + n) of `fd` into `out`; false on a read error or short file.
bool readAt(int fd, std::uint64_t at, std::uint8_t* out, std::size_t n) {
    // pread may return fewer bytes than asked for, so the loop goes on until n is used up; 0 means
    // the file ended early.
    while (n > 0) {
        const ssize_t r = ::pread(fd, out, n, static_cast<off_t>(at));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        out += r;
        n -= static_cast<std::size_t>(r);
        at += static_cast<std::uint64_t>(r);
    }
    return true;
}

// Whether every byte of [from, size) of `fd` is zero (false also on a read error).
bool zeroUpTo(int fd, std::uint64_t from, std::uint64_t size) {
    std::vector<std::uint8_t> buf(std::min<std::uint64_t>(size - from, 1u << 20));
    for (std::uint64_t at = from; at < size;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), size - at));
        if (!readAt(fd, at, buf.data(), n) || !allZero(buf.data(), n)) return false;
        at += n;
    }
    return true;
}

// The CRC of a record too large to hold, read in pieces: its length field, then its payload.
bool streamedCrc(int fd, std::uint64_t at, std::uint32_t len, std::uint32_t& crc) {
    std::uint8_t head[4];
    if (!readAt(fd, at, head, 4)) return false;
    crc = crc32c(head, 4);
    std::vector<std::uint8_t> buf(1u << 20);
    for (std::uint64_t done = 0; done < len;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), len - done));
        // Skips the 8 header bytes: the checksum covers the length and the payload, but not the
        // stored checksum between them.
        if (!readAt(fd, at + 8 + done, buf.data(), n)) return false;
        crc = crc32c(buf.data(), n, crc);
        done += n;
    }
    return true;
}

}  // namespace

bool decodeJournalPayload(const std::uint8_t* p, std::uint32_t n, JournalRecord& r) {
    // The smallest payload is 8 bytes: the op, two empty names with their NULs, and a 5-byte empty
    // document. An InsertAt for the names db and c needs at least 1 + 3 + 2 + 8 + 5 = 19, as its
    // record id stands before the document.
    if (n < 1 + 2 + 5 || !validOp(p[0])) return false;
    r.op = static_cast<JournalOp>(p[0]);
    const auto* end = p + n;
    const auto* db = p + 1;
    const auto* dbEnd = static_cast<const std::uint8_t*>(std::memchr(db, 0, static_cast<std::size_t>(end - db)));
    if (!dbEnd) return false;
    const auto* coll = dbEnd + 1;
    const auto* collEnd = static_cast<const std::uint8_t*>(std::memchr(coll, 0, static_cast<std::size_t>(end - coll)));
    if (!collEnd) return false;
    const auto* doc = collEnd + 1;
    if (r.op == JournalOp::InsertAt) {
        if (end - doc < 8) return false;
        std::memcpy(&r.recordId, doc, 8);
        doc += 8;
    }
    const auto docLen = static_cast<std::size_t>(end - doc);
    // The document must fill the rest exactly, so extra bytes after it are refused. Testing for 5
    // bytes first keeps readUint32 within the payload.
    if (docLen < 5 || readUint32(doc) != docLen) return false;
    if (!validateBson(doc, docLen).ok()) return false;
    r.db = {reinterpret_cast<const char*>(db), static_cast<std::size_t>(dbEnd - db)};
    r.coll = {reinterpret_cast<const char*>(coll), static_cast<std::size_t>(collEnd - coll)};
    r.doc = DocView{doc, static_cast<std::uint32_t>(docLen)};
    return true;
}

// thread_ is declared last in the class, so the mutex, queue and flag exist before run() can touch
// them.
JournalReader::JournalReader(int fd, std::uint64_t begin, std::uint64_t size)
    : fd_(fd), begin_(begin), size_(size), thread_([this] { run(); }) {}

JournalReader::~JournalReader() {
    {
        std::lock_guard lock{m_};
        // Set under the lock, or push() could test stop_, miss the notify and sleep on while
        // join() waits for it.
        stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
}

std::unique_ptr<RecordBatch> JournalReader::next() {
    std::unique_lock lock{m_};
    cv_.wait(lock, [this] { return !ready_.empty(); });
    auto b = std::move(ready_.front());
    ready_.pop_front();
    cv_.notify_all();
    return b;
}

bool JournalReader::push(std::unique_ptr<RecordBatch> b) {
    std::unique_lock lock{m_};
    cv_.wait(lock, [this] { return stop_ || ready_.size() < kBatchesAhead; });
    if (stop_) return false;
    ready_.push_back(std::move(b));
    cv_.notify_all();
    return true;
}

void JournalReader::run() {
    // An exception leaving the thread's function would end the process, so a failed allocation,
    // say, reaches the caller as an IoError batch.
    try {
        read();
    } catch (const std::exception& e) {
        auto b = std::make_unique<RecordBatch>();
        b->end = RecordBatch::End::IoError;
        b->ioWhat = e.what();
        push(std::move(b));
    }
}

void JournalReader::read() {
    std::uint64_t pos = begin_;       // file offset of bytes[0] of the next batch
    std::vector<std::uint8_t> carry;  // the start of a record the last batch could not hold
    std::size_t needed = 0;           // bytes the next batch must hold from its start
    for (;;) {
        auto b = std::make_unique<RecordBatch>();
        b->bytes = std::move(carry);
        carry = {};
        const std::size_t have = b->bytes.size();
        // A record that overruns its batch sets needed, so the next batch can outgrow kChunkBytes
        // to hold it. If one with a 20 MiB payload starts 5 MiB into an 8 MiB batch, 3 MiB are
        // carried over and 17 MiB + 8 bytes are read after them. If it starts at the batch's first
        // byte, that batch goes out with no records and end More.
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(std::max(kChunkBytes, needed), size_ - pos));
        if (want > have) {
            b->bytes.resize(want);
            if (!readAt(fd_, pos + have, b->bytes.data() + have, want - have)) {
                b->end = RecordBatch::End::IoError;
                b->ioWhat = std::string{"cannot read the journal: "} + std::strerror(errno);
                push(std::move(b));
                return;
            }
        }
        const std::uint8_t* data = b->bytes.data();
        const std::size_t held = b->bytes.size();
        std::size_t local = 0;
        needed = 0;
        auto finish = [&](RecordBatch::End end, std::uint64_t at) {
            b->end = end;
            b->endOffset = at;
        };
        for (;;) {
            const std::uint64_t at = pos + local;
            const std::uint64_t fileLeft = size_ - at;
            const std::size_t avail = held - local;
            if (fileLeft == 0) {
                finish(RecordBatch::End::Clean, at);
                break;
            }
            // Zeros up to the end of the file count as a torn tail, and must be caught before they
            // are parsed as a record of length 0. The file is read ahead only when the rest of the
            // batch is already zero.
            if (fileLeft < 8 || (avail > 0 && allZero(data + local, avail) && zeroUpTo(fd_, pos + held, size_))) {
                finish(RecordBatch::End::Torn, at);
                break;
            }
            if (avail < 8) {
                needed = 8;
                break;
            }
            const std::uint32_t len = readUint32(data + local);
            // fileLeft is at least 8 here, so the subtraction cannot wrap. With 100 bytes left, a
            // length of 92 just fits and 93 is torn.
            if (len > fileLeft - 8) {
                finish(RecordBatch::End::Torn, at);  // the last record never got all its bytes
                break;
            }
            const bool atEnd = at + 8 + len == size_;
            // Tested before needed is set, so such a length never sizes a buffer. An intact record
            // of this size still ends the reading, as Unreadable.
            if (len > kMaxPayloadBytes) {
                std::uint32_t crc = 0;
                if (!streamedCrc(fd_, at, len, crc)) {
                    b->ioWhat = std::string{"cannot read the journal: "} + std::strerror(errno);
                    finish(RecordBatch::End::IoError, at);
                } else if (crc != readUint32(data + local + 4)) {
                    finish(atEnd ? RecordBatch::End::Torn : RecordBatch::End::Damaged, at);
                } else {
                    finish(RecordBatch::End::Unreadable, at);
                }
                break;
            }
            if (8 + std::size_t{len} > avail) {
                needed = 8 + std::size_t{len};
                break;
            }
            if (crc32c(data + local + 8, len, crc32c(data + local, 4)) != readUint32(data + local + 4)) {
                // A bad last record is one whose bytes did not all reach the disk.
                finish(atEnd ? RecordBatch::End::Torn : RecordBatch::End::Damaged, at);
                break;
            }
            JournalRecord r{};
            if (!decodeJournalPayload(data + local + 8, len, r)) {
                finish(RecordBatch::End::Unreadable, at);
                break;
            }
            b->records.push_back(r);
            b->offsets.push_back(at);
            local += 8 + std::size_t{len};
        }
        const bool last = b->end != RecordBatch::End::More;
        if (!last) {
            carry.assign(b->bytes.begin() + static_cast<std::ptrdiff_t>(local), b->bytes.end());
            b->bytes.resize(local);  // no reallocation: the records' views stay valid
        }
        // Our copy holds the bytes now; the page cache need not.
        ::posix_fadvise(fd_, static_cast<off_t>(pos), static_cast<off_t>(local), POSIX_FADV_DONTNEED);
        // Now the offset of the first carried byte, which opens the next batch.
        pos += local;
        if (!push(std::move(b)) || last) return;
    }
}

}  // namespace docstore
