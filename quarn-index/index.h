#pragma once

// `IndexCore`: the interface every loaded index implements, scalar and vector alike, and
// `EngineIndexType`, the engine's index kinds by their one-byte codes.
//
// Loaded indices are immutable once loaded and are shared by reference count
// (`std::shared_ptr<const ...>`); every operation is const and may run from any number of
// threads at once. Mutable parts (page and posting-list caches) carry their own locks.

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <unordered_set>

#include "quarn-core/error.h"
#include "quarn-core/roaring_bitmap.h"

namespace quarn_index {

using quarn_core::QuarnError;
using quarn_core::Result;
using quarn_core::SourceLocation;

// The engine's index kinds (stored codes). Codes 0 to 5 are the scalar kinds, 100 to 105
// the vector kinds.
enum class EngineIndexType : uint8_t {
  Scalar = 0,
  BTree = 1,
  Bitmap = 2,
  LabelList = 3,
  Inverted = 4,
  NGram = 5,
  Vector = 100,
  IvfFlat = 101,
  IvfSq = 102,
  IvfPq = 103,
  IvfHnswSq = 104,
  IvfHnswPq = 105,
};

// The display text used in messages and statistics: "BTree" (for both 0 and 1), "Bitmap",
// "LabelList", "Inverted", "NGram", "IVF_PQ" (for both 100 and 103), "IVF_FLAT",
// "IVF_SQ", "IVF_HNSW_SQ", "IVF_HNSW_PQ".
std::string_view to_string(EngineIndexType type);
// The variant's name as written in code ("BTree", "IvfHnswPq").
std::string_view engine_index_type_debug(EngineIndexType type);
// The variant of a stored code; none for a code that names no kind.
std::optional<EngineIndexType> engine_index_type_from_code(uint8_t code);
bool is_scalar_index_type(EngineIndexType type);
bool is_vector_index_type(EngineIndexType type);

// The failure of `as_vector_index` on an index of a scalar kind, with that kind's own text:
// NotSupported "FlatIndex is not vector index" (Scalar), "BTreeIndex is not vector index",
// "BitmapIndex is not a vector index", "LabeListIndex is not a vector index"; InvalidInput
// "inverted index cannot be cast to vector index" and "NGramIndex is not a vector index".
// A vector kind here is a caller's mistake: `Internal`.
QuarnError not_a_vector_index(EngineIndexType type,
                              SourceLocation where = SourceLocation::current());

// A reference to an object together with its exact type, for type-safe downcasts of an
// interface to its implementation (`as_any().as<FlatIndex>()`). Only the exact type
// matches; a base class of it does not. Valid as long as the object.
class AnyRef {
 public:
  template <class T>
  static AnyRef of(const T& object) {
    return AnyRef(&object, typeid(T));
  }
  template <class T>
  const T* as() const {
    return type_ == std::type_index(typeid(T)) ? static_cast<const T*>(object_) : nullptr;
  }
  template <class T>
  bool is() const {
    return type_ == std::type_index(typeid(T));
  }
  std::type_index type() const { return type_; }

 private:
  AnyRef(const void* object, std::type_index type) : object_(object), type_(type) {}
  const void* object_;
  std::type_index type_;
};

// One memory-accounting pass: remembers the shared parts already counted, so that a part
// reached twice (the index store, a sub-index, a cached reader) is counted once per pass.
// Thread-compatible; a pass belongs to one caller.
class DeepSizeContext {
 public:
  // True the first time the pass meets `object` (a null pointer is never counted).
  bool first_visit(const void* object) { return object != nullptr && seen_.insert(object).second; }

 private:
  std::unordered_set<const void*> seen_;
};

// The vector-index interface; defined with the vector indices. Scalar indices only name it.
class VectorIndexOps;

class IndexCore : public std::enable_shared_from_this<IndexCore> {
 public:
  virtual ~IndexCore() = default;

  // Everything accounted to the index: its own record plus `deep_size_of_children` in a
  // fresh pass (`deep_size_with_record` does this for an implementation).
  virtual uint64_t deep_size_of() const = 0;
  // Memory held by the parts of the index; shared parts are counted once per pass.
  virtual uint64_t deep_size_of_children(DeepSizeContext& context) const = 0;
  // The object for downcasts to its concrete type.
  virtual AnyRef as_any() const = 0;
  // The same object as an `IndexCore` handle; null when the object is not held by a shared
  // handle (loaded indices always are).
  std::shared_ptr<const IndexCore> as_index() const { return weak_from_this().lock(); }
  // The same object as a vector index, or the refusal of a scalar kind
  // (`not_a_vector_index`).
  virtual Result<std::shared_ptr<const VectorIndexOps>> as_vector_index() const = 0;
  // A JSON object describing the index; an error when its record cannot be serialised.
  virtual Result<nlohmann::json> statistics() const = 0;
  virtual EngineIndexType index_type() const = 0;
  // The ids of the fragments whose rows the index covers.
  virtual Result<quarn_core::Bitmap32> calculate_included_frags() const = 0;
};

// `deep_size_of` for an implementation `T`: its record plus its parts in a fresh pass.
template <class T>
uint64_t deep_size_with_record(const T& index) {
  DeepSizeContext context;
  return uint64_t(sizeof(T)) + index.deep_size_of_children(context);
}

}  // namespace quarn_index
