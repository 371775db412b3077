// journalReader: a journal file's records in order, read through a bounded
// buffer with pread(2) on a thread of its own that checks each record's
// checksum and decodes it ahead of the thread applying them. The bytes read
// are dropped from the page cache as the reading passes them, and no more
// than a few chunks are held at once, so replaying a journal of gigabytes
// costs the documents' memory, not the file's as well.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "journal.hpp"

namespace docstore {

// A run of whole records, or how the file ends.
struct RecordBatch {
    enum class End {
        More,        // more batches follow
        Clean,       // the file ends after the last record
        Torn,        // a torn tail starts at endOffset (a write cut short by a crash)
        Damaged,     // a bad checksum before the end of the file, at endOffset
        Unreadable,  // a whole record whose contents make no sense, at endOffset
        IoError,     // reading failed: ioWhat
    };
    std::vector<std::uint8_t> bytes;
    std::vector<JournalRecord> records;  // views into bytes
    std::vector<std::uint64_t> offsets;  // the file offset of each record
    End end = End::More;
    std::uint64_t endOffset = 0;
    std::string ioWhat;
};

// Decodes a payload whose CRC matched; false when its contents make no sense.
bool decodeJournalPayload(const std::uint8_t* p, std::uint32_t n, JournalRecord& r);

class JournalReader {
public:
    // Reads the records of `fd` from `begin` to `size` (the file's length).
    JournalReader(int fd, std::uint64_t begin, std::uint64_t size);
    ~JournalReader();
    JournalReader(const JournalReader&) = delete;
    JournalReader& operator=(const JournalReader&) = delete;

    // The next batch, in file order; the last one has end != More.
    std::unique_ptr<RecordBatch> next();

private:
    void run();
    void read();
    bool push(std::unique_ptr<RecordBatch> b);

    const int fd_;
    const std::uint64_t begin_;
    const std::uint64_t size_;
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::unique_ptr<RecordBatch>> ready_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace docstore
