// timeOrder: the query parameter that asks the address trees and the path
// search for their time-ordered answers (see timeOrderedTrace).
#pragma once

#include <string_view>

namespace chainflow {

// True when the first "order" parameter of `rawQuery` is exactly "time" (as
// it came, not percent-decoded); every other query keeps the answers as
// stored.
bool timeOrderAsked(std::string_view rawQuery);

}  // namespace chainflow
