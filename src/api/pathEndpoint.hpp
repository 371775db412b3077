// pathEndpoint: the query of GET /path/{from}/{to}.
#pragma once

#include <string_view>

namespace chainflow {

// The step limit a raw query asks for: the first "steps" parameter when it is
// a whole number written in digits alone, 1 to 64, a larger one counting as
// 64; kPathStepsDefault (8) when there is none or it is anything else ("0",
// "-1", "abc", "", "+3").
int pathSteps(std::string_view rawQuery);

}  // namespace chainflow
