/*
 * Turns a connect request into a connection: it refuses remote URIs, opens the listing database
 * and supplies a registry when the request has none.
 */
#include "quarndb/connection.h"

#include "quarndb/listing_database.h"
#include "quarndb/memory_registry.h"

namespace quarndb {

Result<DatabaseConnection> connect(DatabaseConnectRequest request) {
  // Just the first two letters count, so a relative folder named "dbdata" is refused too.
  if (request.uri.starts_with("db")) {
    return std::unexpected(DatabaseError::runtime(
        "cannot connect to QuarnDb Cloud unless the 'remote' feature is enabled"));
  }
  QUARN_ASSIGN_OR_RETURN(std::shared_ptr<ListingDatabase> database,
                         ListingDatabase::connect(request.uri, request.storage_options,
                                                  request.read_consistency_interval));
  std::shared_ptr<EmbeddingRegistry> registry = std::move(request.embedding_registry);
  if (!registry) registry = std::make_shared<MemoryRegistry>();
  // The URI is moved last, after the database has been opened with it.
  return DatabaseConnection{std::move(request.uri), std::move(database), std::move(registry)};
}

}  // namespace quarndb
