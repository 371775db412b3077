// labelStore: the labels of addresses in "labels", each address and label
// pair stored once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "store/documentStore.hpp"
#include "store/models.hpp"

namespace chainflow {

// Makes the ordinary index on "address" and the unique one on "address" and
// "label" of `labels`; the first failure is returned.
Error ensureLabelIndexes(const Collection& labels);

enum class LabelSave { Stored, AlreadyPresent };

// Stores `label` unless its address and label pair is stored (whatever its
// source). A pair stored by someone else between the lookup and the insert
// counts as already present.
Result<LabelSave> saveLabel(const Collection& labels, const LabelModel& label);

// Deletes the labels of `address`, or only its pair with `label`; the number deleted.
Result<std::int64_t> removeLabels(const Collection& labels, const std::string& address,
                                  const std::optional<std::string>& label);

}  // namespace chainflow
