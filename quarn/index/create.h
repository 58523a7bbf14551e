#pragma once

// Index creation: the one entry through which every index of a table is made. The request
// is checked, a fresh uuid drawn, the builder chosen by the index type and the family of
// the parameter record writes the files into `_indices/<uuid>`, and a `CreateIndex`
// transaction commits the new record (20 attempts). Until the commit nothing is visible;
// a failure after the build leaves only an unreferenced folder.
//
// Runs on the calling thread; concurrent writers are reconciled by the commit.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quarn-file/reader.h"
#include "quarn-index/index.h"
#include "quarn-index/vector/vector_index.h"
#include "quarn/dataset.h"
#include "quarn/dataset/write/index_params.h"
#include "quarn/session.h"
#include "quarn/transaction.h"

namespace quarn {

// An index extension that builds vector indices, registered in the session under
// (`Vector`, its family name).
class VectorIndexExtension : public IndexExtension {
 public:
  // Writes the index files of `uuid` over `column`.
  virtual Result<void> create_index(const DatasetPtr& dataset, std::string_view column,
                                    std::string_view uuid, const IndexParams& params) const = 0;
  // Opens an index of the family from the opened legacy-layout `index.idx` whose
  // "quarn:index" names it; an extension that opens none refuses (`NotSupported`).
  virtual Result<quarn_index::VectorIndexPtr> load_index(
      const Dataset& dataset, std::string_view column, std::string_view uuid,
      std::shared_ptr<const quarn_file::FileReader> reader) const {
    (void)dataset;
    (void)column;
    (void)reader;
    return std::unexpected(
        quarn_core::QuarnError::not_supported(quarn_core::make_boxed_error(quarn_core::MessageError(
            "index extension cannot open vector index " + std::string(uuid)))));
  }
};

// The scalar kind an engine index type builds (0 and 1 B-tree, 2 Bitmap, 3 LabelList,
// 4 Inverted, 5 NGram); none for the vector types.
std::optional<ScalarIndexKind> scalar_kind_of_index_type(quarn_index::EngineIndexType type);

// Commits an index change with 20 attempts, the commit repairing index fragment bitmaps
// through `index_fragments_opener`, and moves `dataset` to the committed version; on
// failure `dataset` is as it was.
Result<void> commit_index_transaction(Dataset& dataset, const Transaction& transaction);

// Builds the index and moves `dataset` to the committed version. Checks, in this order,
// each an `Index` error (the first failing wins):
//   "Only support building index on 1 column at the moment";
//   "CreateIndex: column '<c>' does not exist";
//   an index of the name (given, else "<column>_idx") on the same field and no `replace`:
//     "Index name '<name> already exists, please specify a different name or use
//     replace=True"; on other fields, whatever `replace`: "Index name '<name> already
//     exists with different fields, please specify a different name";
//   a scalar code (0) without a `ScalarIndexParams`: "Scalar index type must take a
//     ScalarIndexParams"; Inverted (4) outside the scalar family without an
//     `InvertedIndexParams`: "Inverted index type must take a InvertedIndexParams";
//     Vector (100) of the vector family without a `VectorIndexParams`: "Vector index type
//     must take a VectorIndexParams"; any other pairing, and a vector request of a family
//     no extension serves: "Index type <display text> with name <family> is not supported".
// A vector extension that builds no vector index is `Internal` "unable to cast index
// extension to vector". Builder and commit errors come back unchanged; `dataset` is then
// as it was.
Result<void> create_index(Dataset& dataset, std::span<const std::string> columns,
                          quarn_index::EngineIndexType type, std::optional<std::string> name,
                          const IndexParams& params, bool replace);

}  // namespace quarn
