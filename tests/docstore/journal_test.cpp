// The journal file: replay order, torn tails, damage, rewrites and the lock.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "docstoreProcess.hpp"
#include "journal.hpp"

namespace docstore {
namespace {

using test::json;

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
    std::unique_ptr<Journal> j;
    ASSERT_TRUE(Journal::open(dir, SyncMode::None, j).ok());
    Error e;
    replayAll(*j, e);
    ASSERT_TRUE(e.ok()) << e.message;
    for (int i = first; i < first + n; ++i) {
        const auto doc = json("{\"_id\": " + std::to_string(i) + "}");
        ASSERT_TRUE(j->append({JournalOp::Insert, "db", "c", viewOf(doc.get())}).ok());
    }
}

std::uintmax_t journalSize(const std::string& dir) { return std::filesystem::file_size(dir + "/journal"); }

TEST(Journal, ReplaysRecordsInOrder) {
    test::TempDir dir;
    writeRecords(dir.path(), 3);
    std::unique_ptr<Journal> j;
    ASSERT_TRUE(Journal::open(dir.path(), SyncMode::Batch, j).ok());
    Error e;
    const auto seen = replayAll(*j, e);
    ASSERT_TRUE(e.ok()) << e.message;
    EXPECT_EQ(seen, (std::vector<std::string>{"6 db.c { \"_id\" : 0 }", "6 db.c { \"_id\" : 1 }", "6 db.c { \"_id\" : 2 }"}));
    EXPECT_EQ(j->records(), 3u);
}

TEST(Journal, CutsATornTailAtEveryCutPoint) {
    test::TempDir dir;
    writeRecords(dir.path(), 2);
    const auto whole = journalSize(dir.path());
    writeRecords(dir.path(), 1, 2);  // a third record, then cut at every length short of whole
    const auto withLast = journalSize(dir.path());
    std::string bytes;
    {
        std::ifstream in{dir.path() + "/journal", std::ios::binary};
        bytes.assign(std::istreambuf_iterator<char>{in}, {});
    }
    for (auto cut = whole + 1; cut < withLast; ++cut) {
        {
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

TEST(Journal, RefusesDamageBeforeTheEnd) {
    test::TempDir dir;
    writeRecords(dir.path(), 3);
    {
        std::fstream f{dir.path() + "/journal", std::ios::binary | std::ios::in | std::ios::out};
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
        out << "this is not a journal at all";
    }
    std::unique_ptr<Journal> j;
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
    ASSERT_TRUE(j->rewrite([&](RecordSink& sink) {
                     return sink.add({JournalOp::InsertAt, "db", "c", viewOf(kept.get()), 0x123456789aLL});
                 }).ok());
    const auto after = json(R"({"_id": "after"})");
    ASSERT_TRUE(j->append({JournalOp::Insert, "db", "c", viewOf(after.get())}).ok());
    ASSERT_TRUE(j->sync().ok());
    j.reset();
    ASSERT_TRUE(Journal::open(dir.path(), SyncMode::None, j).ok());
    const auto seen = replayAll(*j, e);
    EXPECT_EQ(seen, (std::vector<std::string>{"9 db.c @78187493530 { \"_id\" : \"kept\" }",
                                              "6 db.c { \"_id\" : \"after\" }"}));
}

TEST(Journal, OneDocstorePerDbpath) {
    test::TempDir dir;
    std::unique_ptr<Journal> first, second;
    ASSERT_TRUE(Journal::open(dir.path(), SyncMode::None, first).ok());
    const Error e = Journal::open(dir.path(), SyncMode::None, second);
    EXPECT_NE(e.message.find("in use by another docstore"), std::string::npos) << e.message;
}

}  // namespace
}  // namespace docstore
