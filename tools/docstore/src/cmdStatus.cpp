// serverStatus, with the one section docstore keeps: how many documents
// queries have looked at (metrics.queryExecutor.scannedObjects, as MongoDB
// names it), so a client can tell an index read from a scan.
#include <mutex>
#include <shared_mutex>

#include "commands.hpp"

namespace docstore {

Error cmdServerStatus(Invocation& inv, bson_t* reply) {
    std::uint64_t examined = 0;
    {
        std::shared_lock lock{inv.server.catalog.mutex()};
        for (const std::string& db : inv.server.catalog.databaseNames())
            for (const auto& c : inv.server.catalog.collections(db)) examined += c->examined.load();
    }
    bson_t metrics, executor;
    bson_append_document_begin(reply, "metrics", 7, &metrics);
    bson_append_document_begin(&metrics, "queryExecutor", 13, &executor);
    bson_append_int64(&executor, "scannedObjects", 14, static_cast<std::int64_t>(examined));
    bson_append_document_end(&metrics, &executor);
    bson_append_document_end(reply, &metrics);
    return Error::none();
}

}  // namespace docstore
