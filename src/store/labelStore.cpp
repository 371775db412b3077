#include "store/labelStore.hpp"

namespace chainflow {

namespace {

Filter pairFilter(const LabelModel& label) {
    Filter filter;
    filter.eq("address", label.Address).eq("label", label.Label);
    return filter;
}

}  // namespace

Error ensureLabelIndexes(const Collection& labels) {
    if (Error e = labels.store->createIndex(labels.name, {"address"}); !e.ok()) return e;
    return labels.store->createUniqueIndex(labels.name, {"address", "label"});
}

Result<LabelSave> saveLabel(const Collection& labels, const LabelModel& label) {
    const Error lookup = findOne<LabelModel>(labels, pairFilter(label)).error;
    if (lookup.ok()) return Result<LabelSave>::success(LabelSave::AlreadyPresent);
    if (!lookup.isNotFound()) return Result<LabelSave>::failure(lookup);
    Error inserted = insertOne(labels, label);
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
