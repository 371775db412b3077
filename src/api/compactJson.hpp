// compactJson: the JSON text of trees over numbered texts (analysis/
// treeRecords.hpp), written straight into one buffer by the rules of the
// JsonWriter (api/json.hpp), so that it equals the text jsonBody gives for
// the same records; a long list is written in pieces on threads at once.
#pragma once

#include <string>

#include "analysis/sankey.hpp"
#include "analysis/treeRecords.hpp"
#include "analysis/treeTexts.hpp"

namespace chainflow {

// The body jsonBody gives for the tree as a NetworkModel: its nodes, then its
// edges (null when there are none), and a line end; the line end alone,
// after check(), when a label is not finite.
std::string networkBody(const CompactTree& tree);

// The body jsonBody gives for the Sankey data as a SankeyModel, with the
// names taken from `texts`.
std::string sankeyBody(const TreeTexts& texts, const CompactSankey& sankey);

}  // namespace chainflow
