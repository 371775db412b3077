/*
 * Keeps address and label pairs in a document collection: it makes the indexes, saves pairs singly
 * or in batches, counts addresses without a record and deletes labels. Both save paths look first
 * and insert afterwards, so the unique index from ensureLabelIndexes is what settles a race
 * between two writers. When a bulk insert is refused, saveLabels falls back on saveLabel for its
 * new pairs.
 */
#include "store/labelStore.hpp"

#include <deque>
#include <string_view>
#include <unordered_set>

namespace chainflow {

namespace {

Filter pairFilter(const LabelModel& label) {
    Filter filter;
    filter.eq("address", label.Address).eq("label", label.Label);
    return filter;
}

}  // namespace

std::string labelKeyOf(std::string_view label) {
    std::string key(label);
    // Only the bytes of A to Z change, so the bytes of a multi-byte UTF-8 character pass through
    // untouched and the result does not depend on the locale.
    for (char& c : key)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return key;
}

namespace {

// The stored document of `label`: its three keys and kLabelKey.
Error labelDocument(const LabelModel& label, BsonDoc& doc) {
    if (Error e = toBson(label, doc); !e.ok()) return e;
    const std::string key = labelKeyOf(label.Label);
    bson_append_utf8(doc.get(), kLabelKey.data(), static_cast<int>(kLabelKey.size()), key.data(),
                     static_cast<int>(key.size()));
    return {};
}

}  // namespace

Error ensureLabelIndexes(const Collection& labels) {
    if (Error e = labels.store->createIndex(labels.name, {"address"}); !e.ok()) return e;
    if (Error e = labels.store->createIndex(labels.name, {std::string(kLabelKey)}); !e.ok()) return e;
    return labels.store->createUniqueIndex(labels.name, {"address", "label"});
}

Result<LabelSave> saveLabel(const Collection& labels, const LabelModel& label) {
    const Error lookup = findOne<LabelModel>(labels, pairFilter(label)).error;
    if (lookup.ok()) return Result<LabelSave>::success(LabelSave::AlreadyPresent);
    if (!lookup.isNotFound()) return Result<LabelSave>::failure(lookup);
    BsonDoc doc;
    if (Error e = labelDocument(label, doc); !e.ok()) return Result<LabelSave>::failure(std::move(e));
    // The insert can still fail after a clean lookup. A second lookup then tells a lost race from
    // a real failure, and in the latter case the insert's own error is returned, not the lookup's.
    Error inserted = labels.store->insert(labels.name, doc.get());
    if (inserted.ok()) return Result<LabelSave>::success(LabelSave::Stored);
    // The unique index refused it: the pair arrived in the meantime.
    if (findOne<LabelModel>(labels, pairFilter(label)).ok())
        return Result<LabelSave>::success(LabelSave::AlreadyPresent);
    return Result<LabelSave>::failure(std::move(inserted));
}

namespace {

std::string pairKey(std::string_view address, std::string_view label) {
    std::string key;
    key.reserve(address.size() + label.size() + 1);
    // The zero byte marks where the address ends: without it "ab" with "c" and "a" with "bc" would
    // both give "abc".
    key.append(address).push_back('\0');
    key.append(label);
    return key;
}

// The distinct values of `texts`, in first-seen order.
std::vector<std::string> distinct(const std::vector<std::string>& texts) {
    // The views point into `texts`, which does not change here; views into `out` would dangle when
    // it grows.
    std::unordered_set<std::string_view> seen;
    std::vector<std::string> out;
    for (const std::string& t : texts)
        if (seen.insert(t).second) out.push_back(t);
    return out;
}

// The text of string `key` in `doc`, or nothing.
std::optional<std::string_view> textOf(const bson_t* doc, const char* key) {
    bson_iter_t it;
    if (!bson_iter_init_find(&it, doc, key) || !BSON_ITER_HOLDS_UTF8(&it)) return std::nullopt;
    std::uint32_t length = 0;
    const char* text = bson_iter_utf8(&it, &length);
    return std::string_view(text, length);
}

}  // namespace

Result<std::vector<LabelSave>> saveLabels(const Collection& labels, const std::vector<LabelModel>& batch) {
    using Saves = Result<std::vector<LabelSave>>;
    std::vector<std::string> addresses;
    addresses.reserve(batch.size());
    for (const LabelModel& label : batch) addresses.push_back(label.Address);
    std::unordered_set<std::string> stored;
    const Error lookup =
        labels.store->findIn(labels.name, "address", distinct(addresses), [&](DocumentStore::Found found) {
            const auto address = textOf(found.doc, "address");
            const auto label = textOf(found.doc, "label");
            // The views from textOf point into the found document, so pairKey copies them into a
            // string that outlives this callback.
            if (address && label) stored.insert(pairKey(*address, *label));
            return Error{};
        });
    if (!lookup.ok()) return Saves::failure(lookup);

    std::vector<LabelSave> saves;
    saves.reserve(batch.size());
    std::vector<const LabelModel*> fresh;
    for (const LabelModel& label : batch) {
        // The set holds the stored pairs and gains the batch's own as they pass. With (b, y)
        // stored, the batch (a, x), (a, x), (b, y) gives Stored, AlreadyPresent, AlreadyPresent
        // and one entry in `fresh`.
        const bool isNew = stored.insert(pairKey(label.Address, label.Label)).second;
        saves.push_back(isNew ? LabelSave::Stored : LabelSave::AlreadyPresent);
        if (isNew) fresh.push_back(&label);
    }
    if (fresh.empty()) return Saves::success(std::move(saves));

    // `list` keeps pointers obtained from these documents. A deque does not move its elements when
    // it grows at the end, as a vector might.
    std::deque<BsonDoc> docs;
    std::vector<DocumentStore::Found> list;
    list.reserve(fresh.size());
    for (const LabelModel* label : fresh) {
        if (Error e = labelDocument(*label, docs.emplace_back()); !e.ok()) return Saves::failure(e);
        list.push_back({docs.back().get()});
    }
    if (labels.store->insertMany(labels.name, list).ok()) return Saves::success(std::move(saves));

    // Refused part way: each new pair again, alone.
    std::size_t next = 0;
    // `fresh` has one entry for each Stored mark, in batch order, so `next` advances only on
    // those. The mark is tested before it is overwritten, which keeps the two in step.
    for (std::size_t i = 0; i < batch.size(); ++i) {
        if (saves[i] != LabelSave::Stored) continue;
        const Result<LabelSave> one = saveLabel(labels, *fresh[next++]);
        if (!one.ok()) return Saves::failure(one.error);
        saves[i] = one.value;
    }
    return Saves::success(std::move(saves));
}

Result<std::int64_t> countUnknownAddresses(const Collection& addressRecords, const std::vector<std::string>& addresses) {
    std::unordered_set<std::string> known;
    const Error read =
        addressRecords.store->findIn(addressRecords.name, "hash", distinct(addresses), [&](DocumentStore::Found found) {
            if (const auto hash = textOf(found.doc, "hash")) known.emplace(*hash);
            return Error{};
        });
    if (!read.ok()) return Result<std::int64_t>::failure(read);
    std::int64_t unknown = 0;
    // The sum runs over the addresses as given, not the distinct ones: a, a, b with only b known
    // makes 2.
    for (const std::string& a : addresses) unknown += known.count(a) == 0;
    return Result<std::int64_t>::success(unknown);
}

Result<std::int64_t> removeLabels(const Collection& labels, const std::string& address,
                                  const std::optional<std::string>& label) {
    Filter filter;
    filter.eq("address", address);
    // This tests whether a label was given, not whether it has text: an empty label still narrows
    // the filter to one pair.
    if (label) filter.eq("label", *label);
    return labels.store->remove(labels.name, filter);
}

}  // namespace chainflow
