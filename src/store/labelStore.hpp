// labelStore: the labels of addresses in "labels", each address and label
// pair stored once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "store/documentStore.hpp"
#include "store/models.hpp"

namespace chainflow {

// The stored key beside a label's own three that holds its label in lower
// case (ASCII letters), so a search that ignores letter case reads a range of
// one index. LabelModel does not carry it: every reader of labels sees the
// documents as they always were.
constexpr std::string_view kLabelKey = "labelkey";

// `label` with its ASCII letters in lower case, as kLabelKey stores it.
std::string labelKeyOf(std::string_view label);

// Makes the ordinary indexes on "address" and on kLabelKey and the unique one
// on "address" and "label" of `labels`; the first failure is returned.
Error ensureLabelIndexes(const Collection& labels);

enum class LabelSave { Stored, AlreadyPresent };

// Stores `label`, with its kLabelKey, unless its address and label pair is
// stored (whatever its source). A pair stored by someone else between the lookup and the insert
// counts as already present.
Result<LabelSave> saveLabel(const Collection& labels, const LabelModel& label);

// Stores each of `batch` as saveLabel does, with one lookup of the batch's
// addresses and one ordered bulk insert; the outcome of each, in order. A
// pair given twice in the batch is stored once, its second time counting as
// already present. When the bulk insert is refused (another writer stored a
// pair meanwhile) the batch's new pairs are stored one by one, and those the
// bulk insert had stored before it stopped count as already present.
Result<std::vector<LabelSave>> saveLabels(const Collection& labels, const std::vector<LabelModel>& batch);

// How many of `addresses` the "address" collection `addresses` holds no record of.
// (Each text counts as often as it is given.)
Result<std::int64_t> countUnknownAddresses(const Collection& addressRecords, const std::vector<std::string>& addresses);

// Deletes the labels of `address`, or only its pair with `label`; the number deleted.
Result<std::int64_t> removeLabels(const Collection& labels, const std::string& address,
                                  const std::optional<std::string>& label);

}  // namespace chainflow
