// docstore through libmongoc, the client chainflow itself uses: a real
// server process, real sockets, the driver's own handshake and cursors.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "docstoreProcess.hpp"

namespace docstore::test {
namespace {

class MongocClient : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a
        // server that did not start.
        ASSERT_TRUE(server_.start({})) << server_.output();
        client_ = connect(server_);
        coll_.reset(mongoc_client_get_collection(client_.get(), "shop", "items"));
    }

    // The driver adds an _id when the document has none, which is why find drops that field by
    // default. The temporary made by json lives until the whole statement ends, long enough for
    // the call.
    void insert(const std::string& doc) {
        bson_error_t error;
        ASSERT_TRUE(mongoc_collection_insert_one(coll_.get(), json(doc).get(), nullptr, nullptr, &error))
            << error.message;
    }

    // The documents a find returns, projected to drop _id.
    std::vector<std::string> find(const std::string& filter, const std::string& opts = "{}") {
        auto o = json(opts);
        // Added only when the caller gave no projection. A caller with its own must exclude _id
        // itself, and an empty one, as in ReplacementKeepsIdAndPlace, returns whole documents.
        if (!bson_has_field(o.get(), "projection")) BSON_APPEND_DOCUMENT(o.get(), "projection", json(R"({"_id": 0})").get());
        Cursor cursor{mongoc_collection_find_with_opts(coll_.get(), json(filter).get(), o.get(), nullptr)};
        return drain(cursor.get());
    }

    // The order matters: members are destroyed last to first, so the collection goes before its
    // client and the client before the server it talks to.
    DocstoreProcess server_;
    Client client_;
    Collection coll_;
};

TEST_F(MongocClient, HandshakesAsAStandaloneServer) {
    bson_error_t error;
    bson_t reply;
    ASSERT_TRUE(mongoc_client_command_simple(client_.get(), "admin", json(R"({"ping": 1})").get(), nullptr, &reply, &error))
        << error.message;
    bson_destroy(&reply);
    // The description belongs to the caller, and the hello reply read from it is only borrowed, so
    // it is destroyed after the last look at the iterator.
    mongoc_server_description_t* sd = mongoc_client_select_server(client_.get(), true, nullptr, &error);
    ASSERT_NE(sd, nullptr) << error.message;
    EXPECT_STREQ(mongoc_server_description_type(sd), "Standalone");
    const bson_t* hello = mongoc_server_description_hello_response(sd);
    bson_iter_t it;
    ASSERT_TRUE(bson_iter_init_find(&it, hello, "maxWireVersion"));
    // Drivers choose their features by this number and turn away servers whose range does not
    // overlap their own, so a change here changes what the driver sends.
    EXPECT_EQ(bson_iter_int32(&it), 17);
    mongoc_server_description_destroy(sd);

    // A pool, as chainflow connects: every popped client handshakes on its own socket.
    mongoc_uri_t* uri = mongoc_uri_new(server_.uri().c_str());
    mongoc_client_pool_t* pool = mongoc_client_pool_new(uri);
    std::vector<std::thread> threads;
    std::atomic<int> pings{0};
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            // A client may be used by one thread at a time, so each thread pops its own and pushes
            // it back before the pool is destroyed.
            mongoc_client_t* c = mongoc_client_pool_pop(pool);
            bson_error_t e;
            for (int i = 0; i < 20; ++i)
                if (mongoc_client_command_simple(c, "admin", json(R"({"ping": 1})").get(), nullptr, nullptr, &e)) ++pings;
            mongoc_client_pool_push(pool, c);
        });
    for (auto& t : threads) t.join();
    mongoc_client_pool_destroy(pool);
    mongoc_uri_destroy(uri);
    // 8 threads with 20 pings each.
    EXPECT_EQ(pings.load(), 160);
}

TEST_F(MongocClient, FindsWithLimitAndReverseNaturalOrder) {
    for (int i = 0; i < 30; ++i) insert("{\"i\": " + std::to_string(i) + ", \"even\": " + (i % 2 ? "false" : "true") + "}");
    // Reverse natural order starts from the newest insert, so the limit of 3 gives 29, 28 and 27.
    EXPECT_EQ(find("{}", R"({"limit": 3, "sort": {"$natural": -1}})"),
              (std::vector<std::string>{R"({ "i" : 29, "even" : false })", R"({ "i" : 28, "even" : true })",
                                        R"({ "i" : 27, "even" : false })"}));
    // The limit counts matches, not documents looked at: 29 and 27 are passed over and 28 and 26
    // returned. singleBatch asks for the cursor to be closed after the first reply.
    EXPECT_EQ(find(R"({"even": true})", R"({"limit": 2, "sort": {"$natural": -1}, "singleBatch": true})"),
              (std::vector<std::string>{R"({ "i" : 28, "even" : true })", R"({ "i" : 26, "even" : true })"}));
    // Skip applies before limit, so 0 is dropped and 1 and 2 are returned.
    EXPECT_EQ(find("{}", R"({"limit": 2, "skip": 1, "sort": {"$natural": 1}})"),
              (std::vector<std::string>{R"({ "i" : 1, "even" : false })", R"({ "i" : 2, "even" : true })"}));
    EXPECT_EQ(find("{}", R"({"limit": 2, "sort": {"i": -1}, "projection": {"_id": 0, "i": 1}})"),
              (std::vector<std::string>{R"({ "i" : 29 })", R"({ "i" : 28 })"}));
}

TEST_F(MongocClient, MatchesNumbersAcrossTypesWithAndWithoutIndex) {
    insert(R"({"n": "int", "v": {"$numberInt": "1"}, "t": 3})");
    insert(R"({"n": "long", "v": {"$numberLong": "1"}, "t": 3})");
    insert(R"({"n": "double", "v": 1.0, "t": 3})");
    insert(R"({"n": "other", "v": 1.5, "t": 3})");
    insert(R"({"n": "text", "v": "1", "t": 3})");
    // A filter and the n values it must return, in insertion order, which has to hold with the
    // indexes too.
    struct Case {
        const char* filter;
        std::vector<const char*> names;
    };
    // Equality and ranges compare numbers by value, so int, long and double 1 are alike. The
    // string "1" matches only when asked for as a string and stays out of numeric ranges: $gt 1
    // finds 1.5 alone.
    const Case cases[] = {
        {R"({"v": {"$numberInt": "1"}})", {"int", "long", "double"}},
        {R"({"v": {"$numberLong": "1"}})", {"int", "long", "double"}},
        {R"({"v": 1.0, "t": {"$numberLong": "3"}})", {"int", "long", "double"}},
        {R"({"v": {"$in": [1.5, "1"]}})", {"other", "text"}},
        {R"({"v": {"$gt": {"$numberLong": "1"}}})", {"other"}},
        {R"({"v": {"$gte": 1, "$lt": {"$numberInt": "2"}}})", {"int", "long", "double", "other"}},
    };
    // The first pass runs before any index exists and creates both at its end; the second repeats
    // the same filters with them in place. The second pass also sends createIndexes again, so
    // repeating it for existing indexes must succeed.
    for (const char* how : {"by scan", "by index"}) {
        for (const Case& c : cases) {
            std::vector<std::string> want;
            for (const char* n : c.names) want.push_back(std::string{"{ \"n\" : \""} + n + "\" }");
            EXPECT_EQ(find(c.filter, R"({"projection": {"_id": 0, "n": 1}})"), want) << c.filter << " " << how;
        }
        bson_error_t error;
        // The compound index fits the filter on v and t together, the single one the filters on v
        // alone.
        const auto cmd = json(R"({"createIndexes": "items", "indexes": [
            {"key": {"v": 1, "t": 1}, "name": "v_1_t_1"}, {"key": {"v": 1}, "name": "v_1"}]})");
        ASSERT_TRUE(mongoc_collection_write_command_with_opts(coll_.get(), cmd.get(), nullptr, nullptr, &error))
            << error.message;
    }
}

TEST_F(MongocClient, SelectsDateRanges) {
    for (int day = 1; day <= 9; ++day)
        insert("{\"day\": " + std::to_string(day) + ", \"at\": {\"$date\": \"2021-03-0" + std::to_string(day) + "T12:00:00Z\"}}");
    // The stored times are at noon and the bounds at midnight, so the 3rd lies after the lower
    // bound while the 6th lies past the upper one. That leaves 3, 4 and 5.
    const auto got = find(R"({"at": {"$gt": {"$date": "2021-03-03T00:00:00Z"}, "$lt": {"$date": "2021-03-06T00:00:00Z"}}})",
                          R"({"projection": {"_id": 0, "day": 1}})");
    EXPECT_EQ(got, (std::vector<std::string>{R"({ "day" : 3 })", R"({ "day" : 4 })", R"({ "day" : 5 })"}));
    EXPECT_TRUE(find(R"({"at": {"$gt": 5}})").empty());  // numbers and dates never compare
}

TEST_F(MongocClient, ReplacementKeepsIdAndPlace) {
    insert(R"({"_id": 1, "name": "a"})");
    insert(R"({"_id": 2, "name": "b", "extra": true})");
    insert(R"({"_id": 3, "name": "c"})");
    bson_error_t error;
    bson_t reply;
    // The replacement has no _id, so the stored 2 must be kept, while extra must go because the
    // whole document is replaced and not merged.
    ASSERT_TRUE(mongoc_collection_replace_one(coll_.get(), json(R"({"name": "b"})").get(), json(R"({"name": "B"})").get(),
                                              nullptr, &reply, &error))
        << error.message;
    EXPECT_EQ(toJson(&reply), R"({ "modifiedCount" : 1, "matchedCount" : 1, "upsertedCount" : 0 })");
    bson_destroy(&reply);
    // The empty projection keeps _id in the output. B has to stay between its neighbours, not move
    // to the end as a delete and insert would do.
    EXPECT_EQ(find("{}", R"({"projection": {}})"),
              (std::vector<std::string>{R"({ "_id" : 1, "name" : "a" })", R"({ "_id" : 2, "name" : "B" })",
                                        R"({ "_id" : 3, "name" : "c" })"}));
    // A replacement naming another _id is refused.
    EXPECT_FALSE(mongoc_collection_replace_one(coll_.get(), json(R"({"_id": 3})").get(),
                                               json(R"({"_id": 4, "name": "d"})").get(), nullptr, nullptr, &error));
    // 66 is MongoDB's ImmutableField. The filter matches a stored document, so the refusal comes
    // from the changed _id and not from a missing match.
    EXPECT_EQ(error.code, 66u) << error.message;
}

TEST_F(MongocClient, UpsertsWithInc) {
    bson_error_t error;
    for (int i = 0; i < 3; ++i) {
        bson_t reply;
        auto opts = json(R"({"upsert": true})");
        // In the first round nothing matches, so a document is built from the filter's hour and a
        // count that starts from nothing and becomes 1. The next two rounds find it and raise the
        // count to 2 and 3.
        ASSERT_TRUE(mongoc_collection_update_one(coll_.get(), json(R"({"hour": "07"})").get(),
                                                 json(R"({"$inc": {"count": 1}})").get(), opts.get(), &reply, &error))
            << error.message;
        bson_iter_t it;
        ASSERT_TRUE(bson_iter_init_find(&it, &reply, "upsertedCount"));
        // The as_int64 form accepts either integer width in the reply.
        EXPECT_EQ(bson_iter_as_int64(&it), i == 0 ? 1 : 0);
        bson_destroy(&reply);
    }
    EXPECT_EQ(find(R"({"hour": "07"})"), (std::vector<std::string>{R"({ "hour" : "07", "count" : 3 })"}));
    // One document shows that the later rounds updated it instead of inserting again.
    EXPECT_EQ(mongoc_collection_count_documents(coll_.get(), json("{}").get(), nullptr, nullptr, nullptr, &error), 1)
        << error.message;
}

TEST_F(MongocClient, IteratesTwentyThousandDocumentsThroughGetMore) {
    bson_error_t error;
    constexpr int kTotal = 20000;
    for (int start = 0; start < kTotal; start += 1000) {
        std::vector<Bson> docs;
        // docs owns the documents and ptrs only borrows them, so both must last until insert_many
        // returns.
        std::vector<const bson_t*> ptrs;
        for (int i = start; i < start + 1000; ++i) {
            docs.push_back(json("{\"i\": " + std::to_string(i) + ", \"pad\": \"" + std::string(40, 'x') + "\"}"));
            ptrs.push_back(docs.back().get());
        }
        ASSERT_TRUE(mongoc_collection_insert_many(coll_.get(), ptrs.data(), ptrs.size(), nullptr, nullptr, &error))
            << error.message;
    }
    // With 700 per batch the 20000 documents take 28 full batches and one of 400, so most arrive
    // through getMore. The empty options leave the batch size to the server.
    for (const char* opts : {R"({"batchSize": 700})", "{}"}) {
        Cursor cursor{mongoc_collection_find_with_opts(coll_.get(), json("{}").get(), json(opts).get(), nullptr)};
        const bson_t* doc;
        int expect = 0;
        while (mongoc_cursor_next(cursor.get(), &doc)) {
            bson_iter_t it;
            ASSERT_TRUE(bson_iter_init_find(&it, doc, "i"));
            // Checks order as well as completeness. ASSERT ends the loop at the first gap, which
            // would otherwise fail once for each later document.
            ASSERT_EQ(bson_iter_int32(&it), expect++);
        }
        // mongoc_cursor_next returns false both at the end and on an error, so the error has to be
        // asked for.
        ASSERT_FALSE(mongoc_cursor_error(cursor.get(), &error)) << error.message;
        EXPECT_EQ(expect, kTotal) << opts;
    }
    // 19990 to 19999 is 10 documents.
    EXPECT_EQ(mongoc_collection_count_documents(coll_.get(), json(R"({"i": {"$gte": 19990}})").get(), nullptr, nullptr,
                                                nullptr, &error),
              10);
    EXPECT_EQ(mongoc_collection_estimated_document_count(coll_.get(), nullptr, nullptr, nullptr, &error), kTotal);

    // A cursor dropped half way is killed; its id is then unknown to getMore.
    Cursor partial{mongoc_collection_find_with_opts(coll_.get(), json("{}").get(), json(R"({"batchSize": 5})").get(), nullptr)};
    const bson_t* doc;
    // The driver sends the find on the first next, so the cursor has no server id before this
    // call.
    ASSERT_TRUE(mongoc_cursor_next(partial.get(), &doc));
    const std::int64_t id = mongoc_cursor_get_id(partial.get());
    // An id of 0 would mean the server had already finished the cursor; with 5 of 20000 documents
    // sent it must still be open.
    ASSERT_NE(id, 0);
    partial.reset();
    // The id is 64 bits wide, so it goes in as $numberLong.
    const std::string getMore = R"({"getMore": {"$numberLong": ")" + std::to_string(id) + R"("}, "collection": "items"})";
    EXPECT_FALSE(mongoc_client_command_simple(client_.get(), "shop", json(getMore).get(), nullptr, nullptr, &error));
    // 43 is MongoDB's CursorNotFound.
    EXPECT_EQ(error.code, 43u) << error.message;
}

TEST_F(MongocClient, AnswersUnknownCommandsAndOperatorsWithMongoDBErrors) {
    bson_error_t error;
    EXPECT_FALSE(mongoc_client_command_simple(client_.get(), "shop", json(R"({"frobnicate": 1})").get(), nullptr, nullptr,
                                              &error));
    // 59 is MongoDB's CommandNotFound. The message is compared whole, so its wording and quotes
    // count too.
    EXPECT_EQ(error.code, 59u);
    EXPECT_STREQ(error.message, "no such command: 'frobnicate'");

    insert(R"({"a": 1})");
    Cursor cursor{mongoc_collection_find_with_opts(coll_.get(), json(R"({"a": {"$frob": 1}})").get(), nullptr, nullptr)};
    const bson_t* doc;
    // Making the cursor sends nothing, so the refusal appears only at the first next.
    EXPECT_FALSE(mongoc_cursor_next(cursor.get(), &doc));
    ASSERT_TRUE(mongoc_cursor_error(cursor.get(), &error));
    EXPECT_EQ(error.code, 2u);
    EXPECT_STREQ(error.message, "unknown operator: $frob");

    // Unsupported shapes of aggregate are refused rather than answered wrongly.
    Cursor agg{mongoc_collection_aggregate(coll_.get(), MONGOC_QUERY_NONE,
                                           json(R"({"pipeline": [{"$group": {"_id": "$a", "n": {"$sum": 1}}}]})").get(),
                                           nullptr, nullptr)};
    EXPECT_FALSE(mongoc_cursor_next(agg.get(), &doc));
    ASSERT_TRUE(mongoc_cursor_error(agg.get(), &error));
    // 238 is MongoDB's NotImplemented.
    EXPECT_EQ(error.code, 238u) << error.message;
}

// --- persistence ---

TEST(MongocPersistence, RestartKeepsEveryAcknowledgedWrite) {
    // The three rounds share this directory but use a database each, so later servers also replay
    // what earlier rounds left.
    TempDir dir;
    for (const char* sync : {"batch", "always", "none"}) {
        const std::string db = std::string{"keep_"} + sync;
        {
            DocstoreProcess p;
            ASSERT_TRUE(p.start({"--dbpath", dir.path(), "--sync", sync})) << p.output();
            Client c = connect(p);
            Collection coll{mongoc_client_get_collection(c.get(), db.c_str(), "things")};
            bson_error_t error;
            for (int i = 0; i < 200; ++i)
                ASSERT_TRUE(mongoc_collection_insert_one(
                    coll.get(), json("{\"_id\": " + std::to_string(i) + ", \"v\": " + std::to_string(i) + "}").get(),
                    nullptr, nullptr, &error))
                    << error.message;
            ASSERT_TRUE(mongoc_collection_replace_one(coll.get(), json(R"({"_id": 5})").get(), json(R"({"v": "five"})").get(),
                                                      nullptr, nullptr, &error));
            // Removes 150 to 199, which leaves 150 documents.
            ASSERT_TRUE(mongoc_collection_delete_many(coll.get(), json(R"({"_id": {"$gte": 150}})").get(), nullptr, nullptr,
                                                      &error));
            auto cmd = json(R"({"createIndexes": "things", "indexes": [{"key": {"v": 1}, "name": "v_1"}]})");
            ASSERT_TRUE(mongoc_collection_write_command_with_opts(coll.get(), cmd.get(), nullptr, nullptr, &error))
                << error.message;
            // The client handles go before the server they are connected to is stopped.
            coll.reset();
            c.reset();
            // The server must end by itself with status 0 when asked to terminate.
            EXPECT_EQ(WEXITSTATUS(p.stop(SIGTERM)), 0);
        }
        DocstoreProcess p;
        ASSERT_TRUE(p.start({"--dbpath", dir.path(), "--sync", sync})) << p.output();
        Client c = connect(p);
        Collection coll{mongoc_client_get_collection(c.get(), db.c_str(), "things")};
        bson_error_t error;
        EXPECT_EQ(mongoc_collection_count_documents(coll.get(), json("{}").get(), nullptr, nullptr, nullptr, &error), 150)
            << sync;
        // Looks up the replaced value through the field that is indexed, so the replacement must
        // have survived the restart.
        Cursor fifth{mongoc_collection_find_with_opts(coll.get(), json(R"({"v": "five"})").get(), nullptr, nullptr)};
        EXPECT_EQ(drain(fifth.get()), (std::vector<std::string>{R"({ "_id" : 5, "v" : "five" })"})) << sync;
        // Natural order must survive too: 149 is last because the ones behind it were deleted and
        // the replaced 5 kept its place.
        Cursor last{mongoc_collection_find_with_opts(coll.get(), json("{}").get(),
                                                     json(R"({"limit": 1, "sort": {"$natural": -1}})").get(), nullptr)};
        EXPECT_EQ(drain(last.get()), (std::vector<std::string>{R"({ "_id" : 149, "v" : 149 })"})) << sync;
        Cursor indexes{mongoc_collection_find_indexes_with_opts(coll.get(), nullptr)};
        // The index on _id and v_1.
        EXPECT_EQ(drain(indexes.get()).size(), 2u) << sync;
    }
}

// Writes from a few clients until the server is killed; every write the
// clients saw acknowledged must be there after a restart.
TEST(MongocPersistence, KillNineDuringWritesLosesNothingAcknowledged) {
    TempDir dir;
    DocstoreProcess p;
    ASSERT_TRUE(p.start({"--dbpath", dir.path()})) << p.output();
    constexpr int kWriters = 4;
    // Each thread writes only its own element, and the main thread reads them after the joins, so
    // no lock is needed.
    std::vector<int> acked(kWriters, 0);
    std::vector<std::thread> writers;
    std::atomic<bool> go{true};
    for (int w = 0; w < kWriters; ++w)
        writers.emplace_back([&, w] {
            Client c = connect(p);
            Collection coll{mongoc_client_get_collection(c.get(), "crash", "log")};
            bson_error_t error;
            for (int i = 0; go; ++i) {
                const auto doc = json("{\"w\": " + std::to_string(w) + ", \"i\": " + std::to_string(i) + "}");
                if (!mongoc_collection_insert_one(coll.get(), doc.get(), nullptr, nullptr, &error)) break;
                // Set only after the server has answered, so acked[w] is the number of inserts
                // known to be stored, numbered 0 to acked[w] - 1.
                acked[w] = i + 1;
                if (i % 7 == 3) {
                    // Rewrites too: the journal must hold the latest version.
                    const auto q = json("{\"w\": " + std::to_string(w) + ", \"i\": " + std::to_string(i) + "}");
                    const auto r = json("{\"w\": " + std::to_string(w) + ", \"i\": " + std::to_string(i) + ", \"r\": true}");
                    if (!mongoc_collection_replace_one(coll.get(), q.get(), r.get(), nullptr, nullptr, &error)) break;
                }
            }
        });
    std::this_thread::sleep_for(std::chrono::milliseconds{700});
    // The kill comes before go is cleared, so that it strikes while the writers are still sending.
    p.stop(SIGKILL);
    go = false;
    for (auto& t : writers) t.join();

    DocstoreProcess again;
    ASSERT_TRUE(again.start({"--dbpath", dir.path()})) << again.output();
    Client c = connect(again);
    Collection coll{mongoc_client_get_collection(c.get(), "crash", "log")};
    bson_error_t error;
    for (int w = 0; w < kWriters; ++w) {
        // At least 11 inserts also means that the rewrite of i = 3 was acknowledged, so the second
        // check below never compares zero with zero.
        ASSERT_GT(acked[w], 10) << "writer " << w << " hardly wrote";
        // The bound leaves out i == acked[w], the insert that may have been under way at the kill
        // and may or may not be stored. Below it the count must match exactly, which rules out
        // duplicates as well as losses.
        const auto q = json("{\"w\": " + std::to_string(w) + ", \"i\": {\"$lt\": " + std::to_string(acked[w]) + "}}");
        EXPECT_EQ(mongoc_collection_count_documents(coll.get(), q.get(), nullptr, nullptr, nullptr, &error), acked[w])
            << "writer " << w;
        // The last insert's rewrite may or may not have been acknowledged; the earlier ones were.
        int rewritten = 0;
        // A rewrite is known to be acknowledged once the next insert is. With acked 11 only i = 3
        // counts, since the rewrite of 10 may have been cut off; with acked 12 both 3 and 10
        // count.
        for (int i = 0; i < acked[w] - 1; ++i) rewritten += i % 7 == 3;
        const auto rq = json("{\"w\": " + std::to_string(w) + ", \"r\": true, \"i\": {\"$lt\": " +
                             std::to_string(acked[w] - 1) + "}}");
        EXPECT_EQ(mongoc_collection_count_documents(coll.get(), rq.get(), nullptr, nullptr, nullptr, &error), rewritten)
            << "writer " << w;
    }
}

TEST(MongocPersistence, StartsAfterATornTailAndRefusesOtherDamage) {
    TempDir dir;
    {
        DocstoreProcess p;
        ASSERT_TRUE(p.start({"--dbpath", dir.path()})) << p.output();
        Client c = connect(p);
        Collection coll{mongoc_client_get_collection(c.get(), "torn", "c")};
        bson_error_t error;
        for (int i = 0; i < 10; ++i)
            ASSERT_TRUE(mongoc_collection_insert_one(coll.get(), json("{\"_id\": " + std::to_string(i) + "}").get(), nullptr,
                                                     nullptr, &error));
        coll.reset();
        c.reset();
        // SIGKILL gives the server no chance to tidy up, so the file is just as the inserts left
        // it.
        p.stop(SIGKILL);
    }
    const std::string journal = dir.path() + "/journal";
    const auto whole = std::filesystem::file_size(journal);
    {
        // Half a record: a length that promises more bytes than follow.
        std::ofstream out{journal, std::ios::binary | std::ios::app};
        // Ten bytes in all, the number the startup message below must report.
        const char partial[] = {'\x40', '\x00', '\x00', '\x00', '\x12', '\x34', '\x56', '\x78', '\x06', 't'};
        out.write(partial, sizeof partial);
    }
    {
        DocstoreProcess p;
        ASSERT_TRUE(p.start({"--dbpath", dir.path()})) << p.output();
        EXPECT_NE(p.output().find("cut a torn tail of 10 bytes"), std::string::npos) << p.output();
        Client c = connect(p);
        Collection coll{mongoc_client_get_collection(c.get(), "torn", "c")};
        bson_error_t error;
        EXPECT_EQ(mongoc_collection_count_documents(coll.get(), json("{}").get(), nullptr, nullptr, nullptr, &error), 10);
        coll.reset();
        c.reset();
        p.stop(SIGTERM);
    }
    // The cut brings the file back to its old length, and a run that only reads adds nothing to
    // it.
    EXPECT_EQ(std::filesystem::file_size(journal), whole);

    {
        std::fstream f{journal, std::ios::binary | std::ios::in | std::ios::out};
        // The middle of the file has records behind it, so this cannot pass for a torn tail.
        f.seekp(static_cast<std::streamoff>(whole / 2));
        f.put('\x55');
        f.put('\xaa');
    }
    DocstoreProcess broken;
    // The server is expected to give up during startup, so the test waits for its exit instead of
    // for a working port.
    const int status = broken.runToExit({"--dbpath", dir.path(), "--port", "0"});
    // WEXITSTATUS means something only after a normal exit, so that is checked first; a crash by
    // signal does not count as a refusal.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << broken.output();
    EXPECT_NE(broken.output().find("refusing to start"), std::string::npos) << broken.output();
    EXPECT_EQ(std::filesystem::file_size(journal), whole);  // nothing was cut or rewritten
}

}  // namespace
}  // namespace docstore::test
