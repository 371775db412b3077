#include "store/walkState.hpp"

#include <thread>

#include <fmt/format.h>

#include "base/log.hpp"
#include "store/leaseOwner.hpp"

namespace chainflow {

namespace {

constexpr std::string_view kCollection = "walkState";
constexpr std::string_view kName = "fastWalk";

struct Stored {
    WalkProgressRecord record;
    std::int64_t version = 0;
    std::string owner;
    std::int64_t leaseUntil = 0;
};

std::string iterText(const bson_iter_t* it) {
    if (!BSON_ITER_HOLDS_UTF8(it)) return {};
    std::uint32_t len = 0;
    const char* s = bson_iter_utf8(it, &len);
    return std::string(s, len);
}

std::int64_t iterInt(const bson_iter_t* it) { return BSON_ITER_HOLDS_NUMBER(it) ? bson_iter_as_int64(it) : 0; }

Stored readStored(const bson_t* doc) {
    Stored s;
    bson_iter_t it;
    if (!bson_iter_init(&it, doc)) return s;
    while (bson_iter_next(&it)) {
        const std::string_view key = bson_iter_key(&it);
        if (key == "genesis") s.record.genesis = iterText(&it);
        else if (key == "startFromBlock") s.record.startFromBlock = iterInt(&it);
        else if (key == "lastHash") s.record.lastHash = iterText(&it);
        else if (key == "lastHeight") s.record.lastHeight = iterInt(&it);
        else if (key == "version") s.version = iterInt(&it);
        else if (key == "owner") s.owner = iterText(&it);
        else if (key == "leaseUntil") s.leaseUntil = iterInt(&it);
        else if (key == "pending" && BSON_ITER_HOLDS_ARRAY(&it)) {
            bson_iter_t list;
            if (!bson_iter_recurse(&it, &list)) continue;
            while (bson_iter_next(&list)) {
                bson_iter_t entry;
                if (!BSON_ITER_HOLDS_DOCUMENT(&list) || !bson_iter_recurse(&list, &entry)) continue;
                PendingCount p;
                while (bson_iter_next(&entry)) {
                    const std::string_view k = bson_iter_key(&entry);
                    if (k == "hour") p.hour = iterText(&entry);
                    else if (k == "before") p.before = iterInt(&entry);
                    else if (k == "by") p.by = iterInt(&entry);
                }
                s.record.pending.push_back(std::move(p));
            }
        }
    }
    return s;
}

Result<std::optional<Stored>> readRecord(const DocumentStore& store) {
    std::optional<Stored> found;
    Error e = store.find(kCollection, Filter().eq("name", std::string(kName)), FindOptions{.limit = 1},
                         [&](DocumentStore::Found f) {
                             found = readStored(f.doc);
                             return Error{};
                         });
    if (!e.ok()) return Result<std::optional<Stored>>::failure(std::move(e));
    return Result<std::optional<Stored>>::success(std::move(found));
}

}  // namespace

WalkState::WalkState(const DocumentStore& store, std::chrono::seconds leaseFor) : store_(store), leaseFor_(leaseFor) {
    owner_ = leaseOwnerName();
}

Error WalkState::write(const WalkProgressRecord& record, std::int64_t leaseUntilMs) {
    BsonDoc doc;
    BSON_APPEND_UTF8(doc.get(), "name", std::string(kName).c_str());
    BSON_APPEND_INT64(doc.get(), "version", version_ + 1);
    BSON_APPEND_UTF8(doc.get(), "owner", owner_.c_str());
    BSON_APPEND_INT64(doc.get(), "leaseUntil", leaseUntilMs);
    BSON_APPEND_UTF8(doc.get(), "genesis", record.genesis.c_str());
    BSON_APPEND_INT64(doc.get(), "startFromBlock", record.startFromBlock);
    BSON_APPEND_UTF8(doc.get(), "lastHash", record.lastHash.c_str());
    BSON_APPEND_INT64(doc.get(), "lastHeight", record.lastHeight);
    bson_t list;
    BSON_APPEND_ARRAY_BEGIN(doc.get(), "pending", &list);
    for (std::size_t i = 0; i < record.pending.size(); ++i) {
        const std::string index = std::to_string(i);
        bson_t entry;
        BSON_APPEND_DOCUMENT_BEGIN(&list, index.c_str(), &entry);
        BSON_APPEND_UTF8(&entry, "hour", record.pending[i].hour.c_str());
        BSON_APPEND_INT64(&entry, "before", record.pending[i].before);
        BSON_APPEND_INT64(&entry, "by", record.pending[i].by);
        bson_append_document_end(&list, &entry);
    }
    bson_append_array_end(doc.get(), &list);

    Error e = version_ == 0 ? store_.insert(kCollection, doc.get())
                            : store_.replace(kCollection,
                                             Filter().eq("name", std::string(kName)).eq("version", version_), doc.get());
    if (e.isNotFound() || e.ok()) {
        // A write whose answer was lost may have been applied: the record then
        // is ours at the next version.
        Result<std::optional<Stored>> now = readRecord(store_);
        if (!now.ok()) return std::move(now.error);
        if (!now.value || now.value->owner != owner_ || now.value->version != version_ + 1)
            return Error::make(ErrorKind::BadInput, "the fast walk lost its lease on the database to another walk");
        ++version_;
        return {};
    }
    return e;
}

Result<WalkProgressRecord> WalkState::acquire(std::chrono::seconds patience) {
    using R = Result<WalkProgressRecord>;
    const auto giveUp = std::chrono::steady_clock::now() + patience;
    bool told = false;
    for (;;) {
        Result<std::optional<Stored>> found = readRecord(store_);
        if (!found.ok()) return R::failure(std::move(found.error));
        WalkProgressRecord record;
        if (found.value) {
            const Stored& s = *found.value;
            record = s.record;
            const bool free = s.owner.empty() || s.leaseUntil < leaseClockMs() || leaseOwnerGone(s.owner);
            if (!free) {
                if (std::chrono::steady_clock::now() >= giveUp)
                    return R::failure(Error::make(
                        ErrorKind::BadInput, fmt::format("another fast walk ({}) holds this database", s.owner)));
                if (!told) logLine(fmt::format("another fast walk ({}) holds this database; waiting for its lease", s.owner));
                told = true;
                std::this_thread::sleep_for(std::chrono::seconds(1));
                continue;
            }
            version_ = s.version;
        }
        Error e = write(record, leaseClockMs() + leaseFor_.count() * 1000);
        if (e.kind == ErrorKind::BadInput) {  // another walk was quicker
            version_ = 0;
            continue;
        }
        if (!e.ok()) return R::failure(std::move(e));
        return R::success(std::move(record));
    }
}

Error WalkState::save(const WalkProgressRecord& record) { return write(record, leaseClockMs() + leaseFor_.count() * 1000); }

void WalkState::release() {
    Result<std::optional<Stored>> found = readRecord(store_);
    if (!found.ok() || !found.value || found.value->owner != owner_) return;
    (void)write(found.value->record, 0);
}

Result<std::vector<std::int64_t>> WalkState::countsOf(const std::vector<std::string>& hours) const {
    using R = Result<std::vector<std::int64_t>>;
    std::vector<std::int64_t> counts(hours.size(), -1);
    const std::vector<std::string_view> values(hours.begin(), hours.end());
    Error e = store_.findIn("hourCounts", "hour", values, [&](DocumentStore::Found f) {
        bson_iter_t it;
        std::string hour;
        std::int64_t count = 0;
        if (bson_iter_init(&it, f.doc)) {
            while (bson_iter_next(&it)) {
                const std::string_view key = bson_iter_key(&it);
                if (key == "hour") hour = iterText(&it);
                else if (key == "count") count = iterInt(&it);
            }
        }
        for (std::size_t i = 0; i < hours.size(); ++i)
            if (hours[i] == hour && counts[i] < 0) counts[i] = count;
        return Error{};
    });
    if (!e.ok()) return R::failure(std::move(e));
    return R::success(std::move(counts));
}

Error WalkState::applyCounts(const std::vector<PendingCount>& pending) const {
    std::vector<std::string> hours;
    for (const PendingCount& p : pending) hours.push_back(p.hour);
    Result<std::vector<std::int64_t>> now = countsOf(hours);
    if (!now.ok()) return std::move(now.error);
    for (std::size_t i = 0; i < pending.size(); ++i) {
        if (now.value[i] != pending[i].before) continue;  // raised already
        if (Error e = store_.upsertIncrement("hourCounts", Filter().eq("hour", pending[i].hour), "count", pending[i].by);
            !e.ok())
            return e;
    }
    return {};
}

Result<std::optional<std::int64_t>> fastWalkStoredHeight(const DocumentStore& store) {
    using R = Result<std::optional<std::int64_t>>;
    Result<std::optional<Stored>> found = readRecord(store);
    if (!found.ok()) return R::failure(std::move(found.error));
    if (!found.value || found.value->record.lastHash.empty()) return R::success(std::nullopt);
    return R::success(found.value->record.lastHeight);
}

}  // namespace chainflow
