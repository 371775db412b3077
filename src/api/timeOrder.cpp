/*
 * Only the first well-formed "order" parameter decides; a later "order=time" changes nothing.
 */
#include "api/timeOrder.hpp"

#include "api/queryParameter.hpp"

namespace chainflow {

bool timeOrderAsked(std::string_view rawQuery) {
    const auto order = firstParameter(rawQuery, "order");
    return order && *order == "time";
}

}  // namespace chainflow
