// The label endpoints: the labels of every address, and of one.
#include <cstdint>
#include <string>
#include <vector>

#include "api/ipFilter.hpp"
#include "api/json.hpp"
#include "api/serverRoutes.hpp"

namespace chainflow {

void Labels(const ApiContext& api, Response& w, const Request& r) {
    if (refusesClient(api.clients, w, r)) return;
    // The answer holds at most kListLimit labels; a failed read is logged and still answered with
    // an array.
    const std::vector<LabelModel> labels = answerFrom(
        findAll<LabelModel>(api.store->labels(), Filter{}, FindOptions{.limit = kListLimit}), ReadFailure::Logged);
    w.write(jsonBody(labels));
}

void AddressLabels(const ApiContext& api, Response& w, const Request& r) {
    if (refusesClient(api.clients, w, r)) return;
    // Matches the address exactly as the route variable gives it, with no change of case. An
    // address without labels gets an empty array, not an error.
    const std::vector<LabelModel> labels =
        answerFrom(findAll<LabelModel>(api.store->labels(), Filter().eq("address", std::string(r.var("address"))),
                                       FindOptions{.limit = kListLimit}),
                   ReadFailure::Logged);
    w.write(jsonBody(labels));
}

}  // namespace chainflow
