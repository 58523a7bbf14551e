/*
 * Opens the picture table and creates it on first use. `open_db` resolves the data folder,
 * connects, lists the table names and then either opens the table or creates it from the shared
 * schema; both branches end with a table handle and a registry. Failures of the steps on the way
 * are returned as errors.
 */
#include "src/image_table.h"

#include <algorithm>

#include "platform/base/immortal.h"
#include "quarndb/connection.h"
#include "quarndb/index.h"
#include "quarndb/memory_registry.h"
#include "src/path_utils.h"

namespace zelvo_client {

namespace {

// The order here is the column order of a newly created table. `desc` and `embedding` are
// nullable, so a row can be stored before the picture has either; the other columns must have a
// value.
columnar::SchemaRef build_schema() {
  using columnar::DataType;
  using columnar::Field;
  auto text = [](const char* name, bool nullable = false) {
    return Field::make(name, DataType::utf8(), nullable);
  };
  return columnar::Schema::make({
      text("id"),
      text("name"),
      text("path"),
      text("root"),
      text("sign"),
      text("thumbnail"),
      Field::make("idxed", DataType::boolean(), false),
      text("desc", true),
      Field::make("embedding",
                  DataType::fixed_size_list(Field::make("item", DataType::float32(), true),
                                            kEmbeddingDimension),
                  true),
  });
}

Result<quarndb::TableRef> create_table(const quarndb::DatabaseOps& database) {
  // One plain physical definition per schema field. The count is taken from the schema, so a field
  // added there needs no change here.
  quarndb::TableDefinition definition{
      std::vector<quarndb::ColumnDefinition>(
          static_cast<size_t>(img_idx_schema()->num_fields()),
          quarndb::ColumnDefinition{quarndb::ColumnDefinition::Physical{}}),
      img_idx_schema()};
  quarndb::NewTableRequest request{
      std::string(kImageTableName),
      quarndb::InitialTableData{quarndb::InitialTableData::EmptyTable{std::move(definition)}},
      quarndb::NewTableMode::create(), std::nullopt};
  QUARN_ASSIGN_OR_RETURN(quarndb::TableRef table, database.db_create_table(std::move(request)));
  quarndb::IndexBuilder builder =
      quarndb::new_index_builder(table, "id", quarndb::IndexKind{quarndb::IndexKind::BTree{}});
  builder.replace = true;
  QUARN_TRY(quarndb::index_builder_execute(std::move(builder)));
  return table;
}

}  // namespace

const columnar::SchemaRef& img_idx_schema() {
  // Never destroyed: pool threads may still build batches while the process exits.
  static const base::Immortal<columnar::SchemaRef> schema(build_schema());
  return *schema;
}

Result<ImageDb> open_db() {
  QUARN_ASSIGN_OR_RETURN(std::filesystem::path dir, sub_dir("db"));
  std::string uri;
  // `string()` may throw when the path cannot be converted, while callers expect failures as a
  // `Result`.
  try {
    uri = dir.string();
  } catch (const std::exception&) {
    return std::unexpected(AppError::internal("data folder path is not valid text"));
  }
  quarndb::DatabaseConnectRequest request{std::move(uri), {}, std::nullopt, nullptr};
  QUARN_ASSIGN_OR_RETURN(quarndb::DatabaseConnection connection,
                         quarndb::connect(std::move(request)));
  QUARN_ASSIGN_OR_RETURN(std::vector<std::string> names,
                         connection.database->db_table_names(quarndb::ListTablesRequest{}));
  // An exact comparison, case included: a table "IMG_IDX" does not count, and `img_idx` is created
  // beside it.
  const bool exists = std::ranges::find(names, kImageTableName) != names.end();
  ImageDb db;
  if (exists) {
    QUARN_ASSIGN_OR_RETURN(db.table, connection.database->db_open_table(quarndb::TableOpenRequest{
                                         std::string(kImageTableName), std::nullopt}));
    db.embedding_registry = connection.embedding_registry;
  } else {
    QUARN_ASSIGN_OR_RETURN(db.table, create_table(*connection.database));
    // Without this the registry pointer would stay null after a create, as the other branch is the
    // one that takes the connection's.
    db.embedding_registry = std::make_shared<quarndb::MemoryRegistry>();
  }
  // The connection is given up here; the table handle stands on its own.
  return db;
}

}  // namespace zelvo_client
