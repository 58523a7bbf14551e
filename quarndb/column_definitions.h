#pragma once

// The records that say which columns of a table are stored and which are embeddings
// computed from a source column, their JSON form in the schema metadata under
// "quarndb::column_definitions", and the choice of the wrapper that computes embedding
// columns when rows are added.
//
// The JSON form written is compact:
//   [{"kind":"Physical"},{"kind":{"Embedding":{"source_column":"text",
//     "dest_column":"vector","embedding_name":"words"}}}]
// The reader also takes the other standard renderings of the same records: a record as
// an array of its field values, keys in any order, unknown keys ignored, a missing
// "dest_column" as absent. A repeated key, a missing required key, a bare "Embedding" or
// an unknown variant is an error.
//
// Values; the functions are stateless and thread-safe.

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/columnar/array.h"
#include "platform/columnar/type.h"
#include "quarndb/error.h"

namespace quarndb {

inline constexpr std::string_view kColumnDefinitionsKey = "quarndb::column_definitions";  // stored

struct EmbeddingDefinition {
  std::string source_column;
  std::optional<std::string> dest_column;
  std::string embedding_name;

  // `dest_column`, else `source_column` + "_embedding".
  std::string dest_name() const;
  friend bool operator==(const EmbeddingDefinition&, const EmbeddingDefinition&) = default;
};

struct ColumnDefinition {
  struct Physical {
    friend bool operator==(const Physical&, const Physical&) = default;
  };
  std::variant<Physical, EmbeddingDefinition> kind;

  bool is_physical() const { return std::holds_alternative<Physical>(kind); }
  friend bool operator==(const ColumnDefinition&, const ColumnDefinition&) = default;
};

// The compact JSON text above.
std::string column_definitions_to_json(const std::vector<ColumnDefinition>& definitions);

// `Runtime` "Failed to deserialize column definitions: <reason>" for anything that is not
// a list of definitions in one of the accepted forms.
Result<std::vector<ColumnDefinition>> column_definitions_from_json(std::string_view json);

// The definitions stored in `schema`'s metadata, or one `Physical` per top-level field when
// the key is absent.
Result<std::vector<ColumnDefinition>> column_definitions_of_schema(const columnar::Schema& schema);

// A function that computes an embedding column from a source column.
class EmbeddingFunction {
 public:
  virtual ~EmbeddingFunction() = default;
  virtual Result<columnar::DataType> dest_type() const = 0;
  virtual Result<columnar::ArrayRef> compute_source_embeddings(
      const columnar::ArrayRef& source) const = 0;
};
using EmbeddingFunctionPtr = std::shared_ptr<const EmbeddingFunction>;

// The functions a connection knows by name. Implementations are thread-safe: the
// connection's tables read it while the application registers functions.
class EmbeddingRegistry {
 public:
  virtual ~EmbeddingRegistry() = default;
  virtual std::string debug() const = 0;
  // A copy of the registered names.
  virtual std::set<std::string> registry_function_names() const = 0;
  // Registers `function` under `name`, replacing an earlier one.
  virtual Result<void> registry_register(std::string name, EmbeddingFunctionPtr function) = 0;
  // A new reference to the function, or null.
  virtual EmbeddingFunctionPtr registry_get(std::string_view name) const = 0;
};

using EmbeddingPairs = std::vector<std::pair<EmbeddingDefinition, EmbeddingFunctionPtr>>;

// The embedding columns to compute for data added to a table of these definitions: none
// without a registry or without `Embedding` entries (the data is then used plain), else
// every entry with its function. An entry whose function the registry lacks is
// `EmbeddingFunctionNotFound`, before any row is read.
Result<EmbeddingPairs> choose_embedding_wrapper(const std::vector<ColumnDefinition>& definitions,
                                                const EmbeddingRegistry* registry);

}  // namespace quarndb
