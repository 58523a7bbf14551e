#pragma once

// `DatabaseOps`: the interface of a database of named tables, and the requests of its
// table operations. A database is held as a shared handle; its operations block their
// caller (they are the layer's asynchronous operations), may run at once from any
// thread, and yield a value or one `DatabaseError`.

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <typeinfo>
#include <variant>
#include <vector>

#include "quarn-sql/exec.h"
#include "quarn/builder.h"
#include "quarn/dataset/write/write.h"
#include "quarn/dataset/write/write_settings.h"
#include "quarndb/error.h"
#include "quarndb/table.h"

namespace quarndb {

struct ListTablesRequest {
  // Names start after this one (the first name greater than it).
  std::optional<std::string> after_name;
  std::optional<uint32_t> max_names;
};

struct TableOpenRequest {
  std::string name;
  // The engine's read parameters; absent: the defaults.
  std::optional<quarn::OpenParams> read_settings;
};

// The rows of a new table: a reader, a stream, or a definition with no rows.
struct InitialTableData {
  struct Reader {
    std::unique_ptr<quarn_sql::SyncBatchReader> reader;
  };
  struct Stream {
    quarn::WriteStream stream;
  };
  struct EmptyTable {
    TableDefinition definition;
  };
  std::variant<Reader, Stream, EmptyTable> data;
};

// What creating does when the table exists already.
struct NewTableMode {
  struct Create {};
  // The callback may change the request that opens the existing table.
  struct OpenIfExists {
    std::function<TableOpenRequest(TableOpenRequest)> callback;
  };
  struct Overwrite {};
  std::variant<Create, OpenIfExists, Overwrite> mode;

  static NewTableMode create() { return {Create{}}; }
  static NewTableMode overwrite() { return {Overwrite{}}; }
  // With a callback that passes the request on unchanged.
  static NewTableMode open_if_exists(std::function<TableOpenRequest(TableOpenRequest)> callback =
                                         [](TableOpenRequest request) { return request; }) {
    return {OpenIfExists{std::move(callback)}};
  }
};

struct NewTableRequest {
  std::string name;
  InitialTableData initial_data;
  NewTableMode mode = NewTableMode::create();
  std::optional<quarn::WriteSettings> write_settings;
};

class DatabaseOps {
 public:
  virtual ~DatabaseOps() = default;

  // 1: the concrete type, for downcasting.
  virtual const std::type_info& type_identity() const = 0;
  // 2, 3
  virtual std::string debug() const = 0;
  virtual std::string display() const = 0;
  // 4-9
  virtual Result<std::vector<std::string>> db_table_names(
      const ListTablesRequest& request) const = 0;
  virtual Result<TableRef> db_create_table(NewTableRequest request) const = 0;
  virtual Result<TableRef> db_open_table(TableOpenRequest request) const = 0;
  virtual Result<void> db_rename_table(std::string_view old_name,
                                       std::string_view new_name) const = 0;
  virtual Result<void> db_drop_table(std::string_view name) const = 0;
  virtual Result<void> db_drop_all_tables() const = 0;
  // 10: the object itself as a pointer to its concrete type.
  virtual std::any as_any() const = 0;
};
using DatabaseRef = std::shared_ptr<const DatabaseOps>;

}  // namespace quarndb
