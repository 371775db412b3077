#include "store/labelStore.hpp"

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
    for (char& c : key)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return key;
}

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
    if (Error e = toBson(label, doc); !e.ok()) return Result<LabelSave>::failure(std::move(e));
    const std::string key = labelKeyOf(label.Label);
    bson_append_utf8(doc.get(), kLabelKey.data(), static_cast<int>(kLabelKey.size()), key.data(),
                     static_cast<int>(key.size()));
    Error inserted = labels.store->insert(labels.name, doc.get());
    if (inserted.ok()) return Result<LabelSave>::success(LabelSave::Stored);
    // The unique index refused it: the pair arrived in the meantime.
    if (findOne<LabelModel>(labels, pairFilter(label)).ok())
        return Result<LabelSave>::success(LabelSave::AlreadyPresent);
    return Result<LabelSave>::failure(std::move(inserted));
}

Result<std::int64_t> removeLabels(const Collection& labels, const std::string& address,
                                  const std::optional<std::string>& label) {
    Filter filter;
    filter.eq("address", address);
    if (label) filter.eq("label", *label);
    return labels.store->remove(labels.name, filter);
}

}  // namespace chainflow
