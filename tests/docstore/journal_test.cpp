// The journal file: replay order, torn tails, damage, rewrites and the lock.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "docstoreProcess.hpp"
#include "crc32c.hpp"
#include "journal.hpp"

namespace docstore {
namespace {

using test::json;

// Renders each record as one string, for example "9 db.c @78187493530 { ... }": the op as a
// number, the namespace, the record id for InsertAt, then the document. The callback returns no
// error, so replay goes on to the next record, and its final result goes out through the error
// argument. After a failure the vector still holds the records delivered before it.
std::vector<std::string> replayAll(Journal& j, Error& error) {
    std::vector<std::string> seen;
    error = j.replay([&](const JournalRecord& r) {
        seen.push_back(std::to_string(static_cast<int>(r.op)) + " " + std::string{r.db} + "." + std::string{r.coll} +
                       (r.op == JournalOp::InsertAt ? " @" + std::to_string(r.recordId) : std::string{}) + " " +
                       toJson(r.doc));
        return Error::none();
    });
    return seen;
}

// Appends `n` records {_id: first..} after whatever the journal holds.
void writeRecords(const std::string& dir, int n, int first = 0) {
    // Nothing commits here. Callers count on the records being in the file once j is destroyed at
    // the end of the function, which also frees the lock for their own open.
    std::unique_ptr<Journal> j;
    // A failed ASSERT in a helper leaves the helper, not the test that called it, so the test goes
    // on with fewer records.
    ASSERT_TRUE(Journal::open(dir, SyncMode::None, j).ok());
    Error e;
    // Replay comes before the first append, so that new records go behind those already held.
    replayAll(*j, e);
    ASSERT_TRUE(e.ok()) << e.message;
    for (int i = first; i < first + n; ++i) {
        const auto doc = json("{\"_id\": " + std::to_string(i) + "}");
        ASSERT_TRUE(j->append({JournalOp::Insert, "db", "c", viewOf(doc.get())}).ok());
    }
}

// Measures what is on disk, so records still waiting for a commit do not count.
std::uintmax_t journalSize(const std::string& dir) { return std::filesystem::file_size(dir + "/journal"); }

TEST(Journal, ReplaysRecordsInOrder) {
    test::TempDir dir;
    writeRecords(dir.path(), 3);
    std::unique_ptr<Journal> j;
    ASSERT_TRUE(Journal::open(dir.path(), SyncMode::Batch, j).ok());
    Error e;
    const auto seen = replayAll(*j, e);
    ASSERT_TRUE(e.ok()) << e.message;
    // The 6 is JournalOp::Insert as stored in the enum; giving the ops other numbers fails this
    // test.
    EXPECT_EQ(seen, (std::vector<std::string>{"6 db.c { \"_id\" : 0 }", "6 db.c { \"_id\" : 1 }", "6 db.c { \"_id\" : 2 }"}));
    EXPECT_EQ(j->records(), 3u);
}

TEST(Journal, CutsATornTailAtEveryCutPoint) {
    test::TempDir dir;
    writeRecords(dir.path(), 2);
    const auto whole = journalSize(dir.path());
    writeRecords(dir.path(), 1, 2);  // a third record, then cut at every length short of whole
    const auto withLast = journalSize(dir.path());
    // A full copy is kept because replay shortens the file in each round, so the next cut has to
    // be made from these bytes.
    std::string bytes;
    {
        std::ifstream in{dir.path() + "/journal", std::ios::binary};
        bytes.assign(std::istreambuf_iterator<char>{in}, {});
    }
    // Both ends are left out on purpose: at whole there is no tail to cut, and at withLast the
    // third record is complete.
    for (auto cut = whole + 1; cut < withLast; ++cut) {
        {
            // The stream's own block closes it, which flushes the bytes before the journal is
            // opened.
            std::ofstream out{dir.path() + "/journal", std::ios::binary | std::ios::trunc};
            out.write(bytes.data(), static_cast<std::streamsize>(cut));
        }
        std::unique_ptr<Journal> j;
        ASSERT_TRUE(Journal::open(dir.path(), SyncMode::None, j).ok());
        Error e;
        EXPECT_EQ(replayAll(*j, e).size(), 2u) << "cut at " << cut;
        EXPECT_TRUE(e.ok()) << e.message;
        EXPECT_EQ(journalSize(dir.path()), whole) << "cut at " << cut;
    }
}

// Records larger than the reader's chunk and records across its chunk
// boundaries come back whole and in order; a tail of zeros (space the file
// system gave but no write filled) and a cut inside a large last record are
// torn tails; damage inside a large record before the end is refused.
TEST(Journal, ReadsRecordsOfEverySizeAcrossItsBuffer) {
    test::TempDir dir;
    const std::vector<std::size_t> sizes{3u << 20, 3u << 20, 3u << 20, 20u << 20, 1000, 5u << 20};
    // ends[i] is the file size after record i, and so also the offset where record i + 1 starts.
    std::vector<std::uintmax_t> ends;
    {
        std::unique_ptr<Journal> j;
        ASSERT_TRUE(Journal::open(dir.path(), SyncMode::None, j).ok());
        Error e;
        replayAll(*j, e);
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            BsonPtr doc = newBson();
            bson_append_int32(doc.get(), "_id", 3, static_cast<int>(i));
            const std::string pad(sizes[i], static_cast<char>('a' + i));
            bson_append_utf8(doc.get(), "pad", 3, pad.data(), static_cast<int>(pad.size()));
            ASSERT_TRUE(j->append({JournalOp::Insert, "db", "c", viewOf(doc.get())}).ok());
            // Without the commit the record could still be in memory and the size taken next would
            // not be its end.
            ASSERT_TRUE(j->commit().ok());
            ends.push_back(journalSize(dir.path()));
        }
    }
    const std::string file = dir.path() + "/journal";
    // Opens a new Journal on each call and lets it go on return, so calls can follow one another
    // despite the lock. The result is the pad length of each record delivered. It uses EXPECT
    // because a fatal ASSERT cannot return from a lambda that yields a value.
    auto replayed = [&](Error& e) {
        std::vector<std::size_t> seen;
        std::unique_ptr<Journal> j;
        EXPECT_TRUE(Journal::open(dir.path(), SyncMode::None, j).ok());
        e = j->replay([&](const JournalRecord& r) {
            bson_iter_t it;
            iterInit(&it, r.doc);
            EXPECT_TRUE(findKey(&it, "pad"));
            std::uint32_t len = 0;
            const char* pad = bson_iter_utf8(&it, &len);
            // Each pad repeats one letter, so a last byte that differs from the first shows that
            // pieces were joined wrongly.
            EXPECT_EQ(pad[0], pad[len - 1]);
            seen.push_back(len);
            return Error::none();
        });
        return seen;
    };
    Error e;
    EXPECT_EQ(replayed(e), sizes);
    EXPECT_TRUE(e.ok()) << e.message;

    std::filesystem::resize_file(file, ends.back() + (9u << 20));  // zeros past the last record
    EXPECT_EQ(replayed(e), sizes);
    EXPECT_TRUE(e.ok()) << e.message;
    EXPECT_EQ(journalSize(dir.path()), ends.back());

    std::filesystem::resize_file(file, ends.back() - 12345);  // the last record cut short
    EXPECT_EQ(replayed(e).size(), sizes.size() - 1);
    EXPECT_TRUE(e.ok()) << e.message;
    // Of the six records the last is gone, so the file ends at ends[4], behind the 1000-byte one.
    EXPECT_EQ(journalSize(dir.path()), ends[ends.size() - 2]);

    {
        std::fstream f{file, std::ios::binary | std::ios::in | std::ios::out};
        // ends[2] is where the fourth record starts. Its pad is all 'd', so the byte put here does
        // change it, and the 1000-byte record behind it keeps this from being a torn tail.
        f.seekp(static_cast<std::streamoff>(ends[2] + (15u << 20)));  // inside the 20 MiB record
        f.put('\x01');
    }
    // The three records before the damage are still delivered, and the message names the start of
    // the damaged record, not the changed byte.
    EXPECT_EQ(replayed(e).size(), 3u);
    EXPECT_NE(e.message.find("damaged at offset " + std::to_string(ends[2])), std::string::npos) << e.message;
}

TEST(Journal, RefusesDamageBeforeTheEnd) {
    test::TempDir dir;
    writeRecords(dir.path(), 3);
    {
        std::fstream f{dir.path() + "/journal", std::ios::binary | std::ios::in | std::ios::out};
        // The first record starts at 16 and its payload 8 bytes later, so this is offset 28, while
        // the error below names 16.
        f.seekp(16 + 8 + 4);  // inside the first record's payload
        f.put('\x7f');
    }
    const auto before = journalSize(dir.path());
    std::unique_ptr<Journal> j;
    ASSERT_TRUE(Journal::open(dir.path(), SyncMode::None, j).ok());
    Error e;
    replayAll(*j, e);
    EXPECT_FALSE(e.ok());
    EXPECT_NE(e.message.find("damaged at offset 16"), std::string::npos) << e.message;
    EXPECT_EQ(journalSize(dir.path()), before);  // nothing cut
}

TEST(Journal, RefusesAForeignFile) {
    test::TempDir dir;
    {
        std::ofstream out{dir.path() + "/journal"};
        // These 28 bytes are more than the 16 that come before a first record, so the file is
        // refused for what it holds and not for being short.
        out << "this is not a journal at all";
    }
    std::unique_ptr<Journal> j;
    // Opening succeeds even here; the contents are judged by replay.
    ASSERT_TRUE(Journal::open(dir.path(), SyncMode::None, j).ok());
    Error e;
    replayAll(*j, e);
    EXPECT_NE(e.message.find("not a docstore journal"), std::string::npos) << e.message;
}

TEST(Journal, RewriteReplacesTheContents) {
    test::TempDir dir;
    writeRecords(dir.path(), 5);
    std::unique_ptr<Journal> j;
    ASSERT_TRUE(Journal::open(dir.path(), SyncMode::Always, j).ok());
    Error e;
    replayAll(*j, e);
    const auto kept = json(R"({"_id": "kept"})");
    // What the callback adds to the sink takes the place of the five old records. The id needs
    // more than 32 bits (0x123456789a is 78187493530), so a narrowed id would show in the replay
    // below.
    ASSERT_TRUE(j->rewrite([&](RecordSink& sink) {
                     return sink.add({JournalOp::InsertAt, "db", "c", viewOf(kept.get()), 0x123456789aLL});
                 }).ok());
    const auto after = json(R"({"_id": "after"})");
    ASSERT_TRUE(j->append({JournalOp::Insert, "db", "c", viewOf(after.get())}).ok());
    ASSERT_TRUE(j->sync().ok());
    // The lock has to be released first, or the open that follows would be refused.
    j.reset();
    ASSERT_TRUE(Journal::open(dir.path(), SyncMode::None, j).ok());
    const auto seen = replayAll(*j, e);
    EXPECT_EQ(seen, (std::vector<std::string>{"9 db.c @78187493530 { \"_id\" : \"kept\" }",
                                              "6 db.c { \"_id\" : \"after\" }"}));
}

// Records wait in memory until a commit; a commit writes what every writer
// queued, and writers committing at once all find theirs in the file, in order.
TEST(Journal, CommitWritesWhatEveryWriterQueued) {
    test::TempDir dir;
    constexpr int kWriters = 8, kEach = 200;
    {
        std::unique_ptr<Journal> j;
        ASSERT_TRUE(Journal::open(dir.path(), SyncMode::Batch, j).ok());
        Error e;
        replayAll(*j, e);
        const auto empty = journalSize(dir.path());
        // The w of -1 keeps this record out of the per-writer order check below.
        const auto first = json(R"({"w": -1, "i": 0})");
        ASSERT_TRUE(j->append({JournalOp::Insert, "db", "c", viewOf(first.get())}).ok());
        EXPECT_EQ(journalSize(dir.path()), empty);
        ASSERT_TRUE(j->commit().ok());
        EXPECT_EQ(journalSize(dir.path()), j->fileBytes());
        std::vector<std::thread> writers;
        std::atomic<int> failures{0};
        for (int w = 0; w < kWriters; ++w)
            writers.emplace_back([&, w] {
                for (int i = 0; i < kEach; ++i) {
                    const auto doc = json("{\"w\": " + std::to_string(w) + ", \"i\": " + std::to_string(i) + "}");
                    // Another thread's commit may already have written this record; the writer's
                    // own commit must succeed all the same.
                    if (!j->append({JournalOp::Insert, "db", "c", viewOf(doc.get())}).ok() || !j->commit().ok())
                        ++failures;
                }
            });
        for (auto& t : writers) t.join();
        EXPECT_EQ(failures.load(), 0);
        EXPECT_EQ(journalSize(dir.path()), j->fileBytes());
    }
    std::unique_ptr<Journal> j;
    ASSERT_TRUE(Journal::open(dir.path(), SyncMode::None, j).ok());
    // Holds the next i expected from each writer. Writers may interleave freely, but the records
    // of one writer must come back as 0, 1, 2 and so on.
    std::vector<int> next(kWriters, 0);
    int seen = 0;
    const Error e = j->replay([&](const JournalRecord& r) {
        bson_iter_t it;
        iterInit(&it, r.doc);
        findKey(&it, "w");
        const int w = bson_iter_int32(&it);
        findKey(&it, "i");
        if (w >= 0) {
            EXPECT_EQ(bson_iter_int32(&it), next[static_cast<std::size_t>(w)]++) << "writer " << w;
        }
        ++seen;
        return Error::none();
    });
    ASSERT_TRUE(e.ok()) << e.message;
    // One record from the main thread and 8 * 200 from the writers make 1601.
    EXPECT_EQ(seen, 1 + kWriters * kEach);
}

TEST(Journal, OneDocstorePerDbpath) {
    test::TempDir dir;
    std::unique_ptr<Journal> first, second;
    ASSERT_TRUE(Journal::open(dir.path(), SyncMode::None, first).ok());
    // first is still alive and holds the lock, which works even between two opens in one process.
    const Error e = Journal::open(dir.path(), SyncMode::None, second);
    EXPECT_NE(e.message.find("in use by another docstore"), std::string::npos) << e.message;
}

}  // namespace
}  // namespace docstore

namespace docstore {
namespace {

// CRC-32C against its published check values, and continued over any split
// of the bytes (the journal checksums a record's length, then its payload).
TEST(Crc32c, MatchesKnownValuesAndContinuesAcrossSplits) {
    EXPECT_EQ(crc32c("123456789", 9), 0xE3069283u);
    EXPECT_EQ(crc32c("", 0), 0u);
    std::string zeros(32, '\0');
    EXPECT_EQ(crc32c(zeros.data(), zeros.size()), 0x8A9136AAu);
    std::string bytes;
    // 37 is odd, so the first 256 steps give each byte value once.
    for (int i = 0; i < 300; ++i) bytes.push_back(static_cast<char>(i * 37 + 11));
    const std::uint32_t whole = crc32c(bytes.data(), bytes.size());
    // Runs from 0 to 300 inclusive, so either part may be empty. The third argument is the
    // checksum of the bytes so far, and an empty first part gives 0, the same as a fresh start.
    for (std::size_t cut = 0; cut <= bytes.size(); ++cut)
        EXPECT_EQ(crc32c(bytes.data() + cut, bytes.size() - cut, crc32c(bytes.data(), cut)), whole) << cut;
}

}  // namespace
}  // namespace docstore
