/*
 * Converts transactions between the `Transaction` record, its protobuf message and the file under
 * `_transactions`, and renders them as text. Writing runs `transaction_to_pb`, then serializes and
 * stores the message; reading fetches the file, decodes it and runs `transaction_from_pb`, which
 * picks the operation by the message's oneof case. The Append and Overwrite helpers serve the main
 * operation and the blob operation alike. The functions share no mutable state, but the two
 * directions must stay in step: a value handled by one and not the other is lost between writing
 * and reading.
 */
#include "quarn/transaction.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/base/uuid.h"
#include "quarn-core/protobuf.h"
#include "quarn-file/schema.h"
#include "quarn-io/store_ops.h"
#include "quarn-table/index_section.h"

namespace quarn {

namespace pb = ::quarn::table;
using quarn_core::QuarnError;

namespace {

constexpr std::string_view kTransactionsDir = "_transactions";
// Indexed by the variant's `index()`, so the names must follow the order of its alternatives;
// swapping two compiles and mislabels both. If there were fewer names than `kOperationKinds`, the
// rest would be empty views, not a compile error.
constexpr std::array<std::string_view, kOperationKinds> kKindNames = {
    "Append", "Delete",  "Overwrite",        "CreateIndex", "Rewrite", "DataReplacement",
    "Merge",  "Restore", "ReserveFragments", "Update",      "Project", "UpdateConfig"};

QuarnError io_text(std::string text) {
  return QuarnError::io(quarn_core::make_boxed_error(quarn_core::MessageError(std::move(text))));
}

// ---- debug renderings ----

std::string quote_text(std::string_view text) {
  return fmt::format("\"{}\"", text);
}

template <class T, class F>
std::string list_debug(const std::vector<T>& values, F&& render) {
  // The parts are kept as strings because `fmt::join` only refers to them while `format` runs. Two
  // elements give "[a, b]", an empty vector "[]".
  std::vector<std::string> parts;
  parts.reserve(values.size());
  for (const T& v : values) parts.push_back(render(v));
  return fmt::format("[{}]", fmt::join(parts, ", "));
}

template <class T, class F>
std::string optional_debug(const std::optional<T>& value, F&& render) {
  // A present but empty text shows as Some(""), which keeps it apart from None.
  return value ? fmt::format("Some({})", render(*value)) : std::string("None");
}

std::string map_debug(const ConfigMap& map) {
  std::vector<std::string> parts;
  for (const auto& [k, v] : map)
    parts.push_back(fmt::format("{}: {}", quote_text(k), quote_text(v)));
  // The outer doubled braces print as single ones and the inner pair takes the argument: one entry
  // gives {"a": "b"}, an empty map {}.
  return fmt::format("{{{}}}", fmt::join(parts, ", "));
}

std::string id_debug(const IndexId& id) {
  return base::Uuid(id).to_string();
}

std::string data_file_debug(const DataFile& f) {
  return fmt::format(
      "DataFile {{ path: {}, fields: [{}], column_indices: [{}], file_major_version: {}, "
      "file_minor_version: {} }}",
      quote_text(f.path), fmt::join(f.fields, ", "), fmt::join(f.column_indices, ", "),
      f.file_major_version, f.file_minor_version);
}

std::string fragments_debug(const std::vector<Fragment>& fragments) {
  return list_debug(fragments, fragment_debug);
}

// Binary content is only summarized: a bitmap of 12 bytes reads Some(12 bytes), and the details
// show just their `type_url`.
std::string index_debug(const IndexMetadata& index) {
  return fmt::format(
      "IndexMetadata {{ uuid: {}, fields: [{}], name: {}, dataset_version: {}, fragment_bitmap: "
      "{}, index_details: {} }}",
      id_debug(index.uuid), fmt::join(index.fields, ", "), quote_text(index.name),
      index.dataset_version,
      index.fragment_bitmap ? fmt::format("Some({} bytes)", index.fragment_bitmap->size()) : "None",
      optional_debug(index.index_details,
                     [](const IndexMetadata::Details& d) { return quote_text(d.type_url); }));
}

// `std::visit` needs an overload for every alternative, so a new operation kind does not compile
// until it is rendered here and written in `OutVisitor`. It does not guard `kKindNames`,
// `operation_in` or `operation_size`, which must be extended by hand.
struct DebugVisitor {
  std::string operator()(const Append& op) const {
    return fmt::format("Append {{ fragments: {} }}", fragments_debug(op.fragments));
  }
  std::string operator()(const Delete& op) const {
    return fmt::format(
        "Delete {{ updated_fragments: {}, deleted_fragment_ids: [{}], predicate: {} }}",
        fragments_debug(op.updated_fragments), fmt::join(op.deleted_fragment_ids, ", "),
        quote_text(op.predicate));
  }
  std::string operator()(const Overwrite& op) const {
    return fmt::format("Overwrite {{ fragments: {}, schema: {}, config_upsert_values: {} }}",
                       fragments_debug(op.fragments), op.schema.debug(),
                       optional_debug(op.config_upsert_values, map_debug));
  }
  std::string operator()(const CreateIndex& op) const {
    return fmt::format("CreateIndex {{ new_indices: {}, removed_indices: {} }}",
                       list_debug(op.new_indices, index_debug),
                       list_debug(op.removed_indices, index_debug));
  }
  std::string operator()(const Rewrite& op) const {
    return fmt::format("Rewrite {{ groups: {}, rewritten_indices: {} }}",
                       list_debug(op.groups,
                                  [](const RewriteGroup& g) {
                                    return fmt::format(
                                        "RewriteGroup {{ old_fragments: {}, new_fragments: {} }}",
                                        fragments_debug(g.old_fragments),
                                        fragments_debug(g.new_fragments));
                                  }),
                       list_debug(op.rewritten_indices, [](const RewrittenIndex& r) {
                         return fmt::format("RewrittenIndex {{ old_id: {}, new_id: {} }}",
                                            id_debug(r.old_id), id_debug(r.new_id));
                       }));
  }
  std::string operator()(const DataReplacement& op) const {
    return fmt::format("DataReplacement {{ replacements: {} }}",
                       list_debug(op.replacements, [](const DataReplacementGroup& g) {
                         return fmt::format("DataReplacementGroup({}, {})", g.fragment_id,
                                            data_file_debug(g.new_file));
                       }));
  }
  std::string operator()(const Merge& op) const {
    return fmt::format("Merge {{ fragments: {}, schema: {} }}", fragments_debug(op.fragments),
                       op.schema.debug());
  }
  std::string operator()(const Restore& op) const {
    return fmt::format("Restore {{ version: {} }}", op.version);
  }
  std::string operator()(const ReserveFragments& op) const {
    return fmt::format("ReserveFragments {{ num_fragments: {} }}", op.num_fragments);
  }
  std::string operator()(const Update& op) const {
    return fmt::format(
        "Update {{ removed_fragment_ids: [{}], updated_fragments: {}, new_fragments: {} }}",
        fmt::join(op.removed_fragment_ids, ", "), fragments_debug(op.updated_fragments),
        fragments_debug(op.new_fragments));
  }
  std::string operator()(const Project& op) const {
    return fmt::format("Project {{ schema: {} }}", op.schema.debug());
  }
  std::string operator()(const UpdateConfig& op) const {
    // These two lambdas render a whole container, as `optional_debug` expects. Field 3 with one
    // entry comes out as {3: {"a": "b"}}.
    auto keys = [](const std::vector<std::string>& k) { return list_debug(k, quote_text); };
    auto fields = [](const std::map<uint32_t, ConfigMap>& m) {
      std::vector<std::string> parts;
      for (const auto& [id, values] : m)
        parts.push_back(fmt::format("{}: {}", id, map_debug(values)));
      return fmt::format("{{{}}}", fmt::join(parts, ", "));
    };
    return fmt::format(
        "UpdateConfig {{ upsert_values: {}, delete_keys: {}, schema_metadata: {}, field_metadata: "
        "{} }}",
        optional_debug(op.upsert_values, map_debug), optional_debug(op.delete_keys, keys),
        optional_debug(op.schema_metadata, map_debug), optional_debug(op.field_metadata, fields));
  }
};

// ---- message to record ----

Result<std::vector<Fragment>> fragments_in(
    const google::protobuf::RepeatedPtrField<pb::DataFragment>& messages) {
  return quarn_table::fragments_from_pb(messages);
}

Result<quarn_core::Schema> schema_in(const quarn_file::PbFields& fields) {
  return quarn_file::fields_from_pb(fields);
}

// A protobuf map has no presence of its own, so an empty one is read as absent. A record with a
// present but empty map therefore comes back with `nullopt` after a write and a read.
template <class M>
std::optional<ConfigMap> map_in(const M& map) {
  if (map.empty()) return std::nullopt;
  return ConfigMap(map.begin(), map.end());
}

Result<IndexId> uuid_in(const pb::Transaction::RewrittenIndex& message, bool old) {
  // Reading an unset message field yields a default instance, whose empty uuid would not tell
  // which id is missing. Checking presence first lets the error name it: "required field (old_id)
  // missing from message".
  bool present = old ? message.has_old_id() : message.has_new_id();
  if (!present) {
    return std::unexpected(io_text(
        fmt::format("required field ({}) missing from message", old ? "old_id" : "new_id")));
  }
  return quarn_table::uuid_from_pb(old ? message.old_id().uuid() : message.new_id().uuid());
}

Result<Append> append_in(const pb::Transaction::Append& m) {
  QUARN_ASSIGN_OR_RETURN(auto fragments, fragments_in(m.fragments()));
  return Append{std::move(fragments)};
}

Result<Overwrite> overwrite_in(const pb::Transaction::Overwrite& m) {
  Overwrite op;
  QUARN_ASSIGN_OR_RETURN(op.fragments, fragments_in(m.fragments()));
  QUARN_ASSIGN_OR_RETURN(op.schema, schema_in(m.schema()));
  op.config_upsert_values = map_in(m.config_upsert_values());
  return op;
}

Result<Rewrite> rewrite_in(const pb::Transaction::Rewrite& m) {
  Rewrite op;
  // Two layouts are accepted. With `groups` present, the fragment lists directly in the message
  // are ignored; without them, those lists become a single group, so the result has at least one
  // group even if both lists are empty. `OutVisitor` writes only `groups`.
  if (m.groups_size() > 0) {
    for (const auto& g : m.groups()) {
      RewriteGroup group;
      QUARN_ASSIGN_OR_RETURN(group.old_fragments, fragments_in(g.old_fragments()));
      QUARN_ASSIGN_OR_RETURN(group.new_fragments, fragments_in(g.new_fragments()));
      op.groups.push_back(std::move(group));
    }
  } else {
    RewriteGroup group;
    QUARN_ASSIGN_OR_RETURN(group.old_fragments, fragments_in(m.old_fragments()));
    QUARN_ASSIGN_OR_RETURN(group.new_fragments, fragments_in(m.new_fragments()));
    op.groups.push_back(std::move(group));
  }
  for (const auto& r : m.rewritten_indices()) {
    RewrittenIndex index;
    QUARN_ASSIGN_OR_RETURN(index.old_id, uuid_in(r, true));
    QUARN_ASSIGN_OR_RETURN(index.new_id, uuid_in(r, false));
    op.rewritten_indices.push_back(index);
  }
  return op;
}

Result<CreateIndex> create_index_in(const pb::Transaction::CreateIndex& m) {
  CreateIndex op;
  for (const auto& i : m.new_indices()) {
    QUARN_ASSIGN_OR_RETURN(IndexMetadata index, quarn_table::index_metadata_from_pb(i));
    op.new_indices.push_back(std::move(index));
  }
  for (const auto& i : m.removed_indices()) {
    QUARN_ASSIGN_OR_RETURN(IndexMetadata index, quarn_table::index_metadata_from_pb(i));
    op.removed_indices.push_back(std::move(index));
  }
  return op;
}

Result<UpdateConfig> update_config_in(const pb::Transaction::UpdateConfig& m) {
  UpdateConfig op;
  op.upsert_values = map_in(m.upsert_values());
  // A repeated field cannot tell absent from empty either, so no keys leaves `delete_keys` unset,
  // in line with `map_in`.
  if (m.delete_keys_size() > 0)
    op.delete_keys.emplace(m.delete_keys().begin(), m.delete_keys().end());
  op.schema_metadata = map_in(m.schema_metadata());
  // Empty means absent only at the outer level: an entry for field 3 without metadata stays as key
  // 3 with an empty map. `emplace` must precede the loop, which dereferences the optional.
  if (!m.field_metadata().empty()) {
    op.field_metadata.emplace();
    for (const auto& [id, update] : m.field_metadata())
      (*op.field_metadata)[id] = ConfigMap(update.metadata().begin(), update.metadata().end());
  }
  return op;
}

DataFile data_file_in(const pb::DataFile& f) {
  // Values are matched to the members of `DataFile` by position, so a change of their order there
  // must be repeated here.
  return DataFile{f.path(),
                  {f.fields().begin(), f.fields().end()},
                  {f.column_indices().begin(), f.column_indices().end()},
                  f.file_major_version(),
                  f.file_minor_version()};
}

Result<DataReplacement> data_replacement_in(const pb::Transaction::DataReplacement& m) {
  DataReplacement op;
  for (const auto& g : m.replacements()) {
    // Without this check a missing file would be read as a `DataFile` with an empty path. The
    // error is `InvalidInput`, whereas a missing id in a rewrite is `IO`.
    if (!g.has_new_file()) {
      return std::unexpected(
          quarn_core::invalid_input_error("DataReplacementGroup must have a new_file"));
    }
    op.replacements.push_back(DataReplacementGroup{g.fragment_id(), data_file_in(g.new_file())});
  }
  return op;
}

// An operation field that this message type does not know is kept by protobuf as unknown data and
// leaves the case unset. It therefore ends in the same `Internal` error as a message with no
// operation at all.
Result<Operation> operation_in(const PbTransaction& m) {
  using Case = PbTransaction::OperationCase;
  switch (m.operation_case()) {
    case Case::kAppend:
      return append_in(m.append());
    case Case::kDelete: {
      Delete op;
      QUARN_ASSIGN_OR_RETURN(op.updated_fragments, fragments_in(m.delete_().updated_fragments()));
      op.deleted_fragment_ids.assign(m.delete_().deleted_fragment_ids().begin(),
                                     m.delete_().deleted_fragment_ids().end());
      op.predicate = m.delete_().predicate();
      return op;
    }
    case Case::kOverwrite:
      return overwrite_in(m.overwrite());
    case Case::kCreateIndex:
      return create_index_in(m.create_index());
    case Case::kRewrite:
      return rewrite_in(m.rewrite());
    case Case::kMerge: {
      Merge op;
      QUARN_ASSIGN_OR_RETURN(op.fragments, fragments_in(m.merge().fragments()));
      QUARN_ASSIGN_OR_RETURN(op.schema, schema_in(m.merge().schema()));
      return op;
    }
    case Case::kRestore:
      return Restore{m.restore().version()};
    case Case::kReserveFragments:
      return ReserveFragments{m.reserve_fragments().num_fragments()};
    case Case::kUpdate: {
      Update op;
      op.removed_fragment_ids.assign(m.update().removed_fragment_ids().begin(),
                                     m.update().removed_fragment_ids().end());
      QUARN_ASSIGN_OR_RETURN(op.updated_fragments, fragments_in(m.update().updated_fragments()));
      QUARN_ASSIGN_OR_RETURN(op.new_fragments, fragments_in(m.update().new_fragments()));
      return op;
    }
    case Case::kProject: {
      QUARN_ASSIGN_OR_RETURN(auto schema, schema_in(m.project().schema()));
      return Project{std::move(schema)};
    }
    case Case::kUpdateConfig:
      return update_config_in(m.update_config());
    case Case::kDataReplacement:
      return data_replacement_in(m.data_replacement());
    case Case::OPERATION_NOT_SET:
      break;
  }
  return std::unexpected(QuarnError::internal("Transaction message did not contain an operation"));
}

// ---- record to message ----

template <class R>
void fragments_out(const std::vector<Fragment>& fragments, R* out) {
  // Appends without clearing, so `out` must start empty; the callers pass fields of a message that
  // `transaction_to_pb` has just created.
  for (const Fragment& f : fragments) *out->Add() = quarn_table::fragment_to_pb(f);
}

void schema_out(const quarn_core::Schema& schema, quarn_file::PbFields* out) {
  *out = quarn_file::fields_to_pb(schema.fields);
}

// An absent map writes nothing, and the empty message map then reads back as absent through
// `map_in`.
template <class M>
void map_out(const std::optional<ConfigMap>& map, M* out) {
  if (map) out->insert(map->begin(), map->end());
}

// The inverse of `data_file_in`: a member handled in only one of the two does not survive the
// file.
void data_file_out(const DataFile& f, pb::DataFile* m) {
  m->set_path(f.path);
  m->mutable_fields()->Add(f.fields.begin(), f.fields.end());
  m->mutable_column_indices()->Add(f.column_indices.begin(), f.column_indices.end());
  m->set_file_major_version(f.file_major_version);
  m->set_file_minor_version(f.file_minor_version);
}

void append_out(const Append& op, pb::Transaction::Append* m) {
  fragments_out(op.fragments, m->mutable_fragments());
}
void overwrite_out(const Overwrite& op, pb::Transaction::Overwrite* m) {
  fragments_out(op.fragments, m->mutable_fragments());
  schema_out(op.schema, m->mutable_schema());
  map_out(op.config_upsert_values, m->mutable_config_upsert_values());
}

// Calling a `mutable_` accessor is what selects the oneof case, so each overload calls it even
// when there is nothing to store. An Append without fragments must still read back as an Append,
// not as a missing operation. One message takes one visit: a second kind would clear the first.
struct OutVisitor {
  PbTransaction* m;
  void operator()(const Append& op) const { append_out(op, m->mutable_append()); }
  void operator()(const Delete& op) const {
    auto* d = m->mutable_delete_();
    fragments_out(op.updated_fragments, d->mutable_updated_fragments());
    d->mutable_deleted_fragment_ids()->Add(op.deleted_fragment_ids.begin(),
                                           op.deleted_fragment_ids.end());
    d->set_predicate(op.predicate);
  }
  void operator()(const Overwrite& op) const { overwrite_out(op, m->mutable_overwrite()); }
  void operator()(const CreateIndex& op) const {
    auto* c = m->mutable_create_index();
    for (const auto& i : op.new_indices)
      *c->add_new_indices() = quarn_table::encode_index_metadata(i);
    for (const auto& i : op.removed_indices)
      *c->add_removed_indices() = quarn_table::encode_index_metadata(i);
  }
  void operator()(const Rewrite& op) const {
    auto* r = m->mutable_rewrite();
    for (const auto& g : op.groups) {
      auto* group = r->add_groups();
      fragments_out(g.old_fragments, group->mutable_old_fragments());
      fragments_out(g.new_fragments, group->mutable_new_fragments());
    }
    for (const auto& i : op.rewritten_indices) {
      auto* index = r->add_rewritten_indices();
      // The message holds an id as its raw bytes, not in the text form that `id_debug` prints.
      index->mutable_old_id()->set_uuid(std::string(i.old_id.begin(), i.old_id.end()));
      index->mutable_new_id()->set_uuid(std::string(i.new_id.begin(), i.new_id.end()));
    }
  }
  void operator()(const DataReplacement& op) const {
    auto* d = m->mutable_data_replacement();
    for (const auto& g : op.replacements) {
      auto* group = d->add_replacements();
      group->set_fragment_id(g.fragment_id);
      // `mutable_new_file` marks the file as present even if all its values are defaults, and
      // `data_replacement_in` insists on that presence.
      data_file_out(g.new_file, group->mutable_new_file());
    }
  }
  void operator()(const Merge& op) const {
    auto* g = m->mutable_merge();
    fragments_out(op.fragments, g->mutable_fragments());
    schema_out(op.schema, g->mutable_schema());
  }
  void operator()(const Restore& op) const { m->mutable_restore()->set_version(op.version); }
  void operator()(const ReserveFragments& op) const {
    m->mutable_reserve_fragments()->set_num_fragments(op.num_fragments);
  }
  void operator()(const Update& op) const {
    auto* u = m->mutable_update();
    u->mutable_removed_fragment_ids()->Add(op.removed_fragment_ids.begin(),
                                           op.removed_fragment_ids.end());
    fragments_out(op.updated_fragments, u->mutable_updated_fragments());
    fragments_out(op.new_fragments, u->mutable_new_fragments());
  }
  void operator()(const Project& op) const {
    schema_out(op.schema, m->mutable_project()->mutable_schema());
  }
  void operator()(const UpdateConfig& op) const {
    auto* u = m->mutable_update_config();
    map_out(op.upsert_values, u->mutable_upsert_values());
    if (op.delete_keys)
      u->mutable_delete_keys()->Add(op.delete_keys->begin(), op.delete_keys->end());
    map_out(op.schema_metadata, u->mutable_schema_metadata());
    if (op.field_metadata) {
      for (const auto& [id, values] : *op.field_metadata) {
        // Indexing the message map creates the entry, so a field with an empty map is still
        // written.
        auto& entry = (*u->mutable_field_metadata())[id];
        entry.mutable_metadata()->insert(values.begin(), values.end());
      }
    }
  }
};

}  // namespace

std::string_view operation_kind_name(size_t kind) {
  // The bound also catches a variant left without a value: its index is `std::variant_npos`, the
  // largest `size_t`, which gives "Unknown".
  return kind < kKindNames.size() ? kKindNames[kind] : std::string_view("Unknown");
}
std::string_view operation_name(const Operation& operation) {
  return operation_kind_name(operation.index());
}

// Each call draws a new uuid, which keeps the file names of two transactions with one
// `read_version` apart. The blob operation is not checked here; `transaction_to_pb` refuses any
// kind but Append and Overwrite.
Transaction new_transaction(uint64_t read_version, Operation operation,
                            std::optional<Operation> blobs_op, std::optional<std::string> tag) {
  return Transaction{read_version, base::Uuid::new_v4().to_string(), std::move(operation),
                     std::move(blobs_op), std::move(tag)};
}

std::string fragment_debug(const Fragment& f) {
  return fmt::format(
      "Fragment {{ id: {}, files: {}, deletion_file: {}, row_id_meta: {}, physical_rows: {} }}",
      f.id, list_debug(f.files, data_file_debug),
      optional_debug(
          f.deletion_file,
          [](const quarn_table::DeletionFile& d) {
            // The file type is a two-way choice: anything but `ArrowArray` prints as
            // RoaringBitmap, so a third type needs its own case.
            return fmt::format(
                "DeletionFile {{ read_version: {}, id: {}, file_type: {}, "
                "num_deleted_rows: {} }}",
                d.read_version, d.id,
                d.file_type == quarn_table::DeletionFileType::ArrowArray ? "ArrowArray"
                                                                         : "RoaringBitmap",
                optional_debug(d.num_deleted_rows, [](uint64_t n) { return std::to_string(n); }));
          }),
      f.row_id_meta ? "Some(..)" : "None",
      optional_debug(f.physical_rows, [](uint64_t n) { return std::to_string(n); }));
}

namespace {

// An estimate from element counts, not allocated capacity. One fragment with one file, a 10-byte
// path, 3 field ids and 3 column indices adds 10 + 4 * 6 = 34 bytes to the sizes of the two
// structs.
size_t fragments_size(const std::vector<Fragment>& fragments) {
  size_t n = fragments.size() * sizeof(Fragment);
  for (const Fragment& f : fragments) {
    for (const DataFile& file : f.files)
      n += sizeof(DataFile) + file.path.size() +
           4 * (file.fields.size() + file.column_indices.size());
  }
  return n;
}

// A variant holds one alternative, so at most one test matches. A Delete with 3 fragment ids and a
// 5-byte predicate adds 8 * 3 + 5 = 29 bytes to the share of its fragments.
size_t operation_size(const Operation& operation) {
  size_t n = sizeof(Operation);
  if (const auto* a = std::get_if<Append>(&operation)) n += fragments_size(a->fragments);
  if (const auto* d = std::get_if<Delete>(&operation))
    n += fragments_size(d->updated_fragments) + 8 * d->deleted_fragment_ids.size() +
         d->predicate.size();
  if (const auto* o = std::get_if<Overwrite>(&operation)) n += fragments_size(o->fragments);
  if (const auto* m = std::get_if<Merge>(&operation)) n += fragments_size(m->fragments);
  if (const auto* u = std::get_if<Update>(&operation))
    n += fragments_size(u->updated_fragments) + fragments_size(u->new_fragments) +
         8 * u->removed_fragment_ids.size();
  if (const auto* r = std::get_if<Rewrite>(&operation)) {
    for (const RewriteGroup& g : r->groups)
      n += fragments_size(g.old_fragments) + fragments_size(g.new_fragments);
  }
  return n;
}

}  // namespace

// The estimate a cached transaction reports as its size. An absent tag counts as an empty text and
// an absent blob operation as 0.
size_t Transaction::deep_size() const {
  return sizeof(Transaction) + uuid.size() + tag.value_or("").size() + operation_size(operation) +
         (blobs_op ? operation_size(*blobs_op) : 0);
}

std::string operation_debug(const Operation& operation) {
  return std::visit(DebugVisitor{}, operation);
}

std::string transaction_debug(const Transaction& t) {
  return fmt::format(
      "Transaction {{ read_version: {}, uuid: {}, operation: {}, blobs_op: {}, tag: {} }}",
      t.read_version, quote_text(t.uuid), operation_debug(t.operation),
      optional_debug(t.blobs_op, operation_debug), optional_debug(t.tag, quote_text));
}

Result<Transaction> transaction_from_pb(PbTransaction message) {
  Transaction t;
  t.read_version = message.read_version();
  // The message is taken by value, so the uuid can be moved out of it without touching the
  // caller's copy.
  t.uuid = std::move(*message.mutable_uuid());
  if (!message.tag().empty()) t.tag = message.tag();
  QUARN_ASSIGN_OR_RETURN(t.operation, operation_in(message));
  using BlobCase = PbTransaction::BlobOperationCase;
  // The blob operation has its own oneof and is optional: if it is unset, neither branch runs and
  // `blobs_op` stays empty without an error, whereas a missing main operation has already failed
  // above.
  if (message.blob_operation_case() == BlobCase::kBlobAppend) {
    QUARN_ASSIGN_OR_RETURN(Append op, append_in(message.blob_append()));
    t.blobs_op = std::move(op);
  } else if (message.blob_operation_case() == BlobCase::kBlobOverwrite) {
    QUARN_ASSIGN_OR_RETURN(Overwrite op, overwrite_in(message.blob_overwrite()));
    t.blobs_op = std::move(op);
  }
  return t;
}

Result<PbTransaction> transaction_to_pb(const Transaction& t) {
  PbTransaction m;
  // Handled first, so an unsupported kind is refused before the rest is built. A Delete here, for
  // example, gives `InvalidInput` with the operation's debug text.
  if (t.blobs_op) {
    if (const auto* append = std::get_if<Append>(&*t.blobs_op)) {
      append_out(*append, m.mutable_blob_append());
    } else if (const auto* overwrite = std::get_if<Overwrite>(&*t.blobs_op)) {
      overwrite_out(*overwrite, m.mutable_blob_overwrite());
    } else {
      return std::unexpected(quarn_core::invalid_input_error(
          fmt::format("Invalid blob operation: {}", operation_debug(*t.blobs_op))));
    }
  }
  m.set_read_version(t.read_version);
  m.set_uuid(t.uuid);
  // No tag and an empty tag are stored alike; `transaction_from_pb` reads both as absent.
  m.set_tag(t.tag.value_or(""));
  std::visit(OutVisitor{&m}, t.operation);
  return m;
}

// Version 5 and uuid "x" give "5-x.txn". The number is the transaction's `read_version`, so
// several files may share it, and the uuid tells them apart.
std::string transaction_file_name(const Transaction& t) {
  return fmt::format("{}-{}.txn", t.read_version, t.uuid);
}

quarn_io::Path transaction_file_location(const quarn_io::Path& base, std::string_view name) {
  return base.child(kTransactionsDir).child(name);
}

// Failures to fetch or decode are `IO`. A message that decodes but breaks a rule keeps the kind
// set by `transaction_from_pb`, such as `Internal` when it has no operation or `InvalidInput` for
// a replacement without a file.
Result<Transaction> read_transaction_file(const quarn_io::ObjectStore& store,
                                          const quarn_io::Path& base, std::string_view name) {
  quarn_io::Path path = transaction_file_location(base, name);
  auto read = quarn_io::read_one_all(store, path);
  if (!read) {
    // A missing file is as much a failed read as any other: the store's error inside `IO`.
    if (read.error().kind() == quarn_core::QuarnErrorKind::IO)
      return std::unexpected(std::move(read.error()));
    // The store's error becomes the cause, so its own kind and text survive the change to `IO`.
    // One that is `IO` already is returned unwrapped.
    return std::unexpected(
        QuarnError::io(std::make_unique<quarn_core::QuarnErrorCause>(std::move(read.error()))));
  }
  // The decoder works on a view of these bytes, so `read` must stay alive until it returns.
  const objstore::Bytes& bytes = *read;
  auto decoded = quarn_core::decode_protobuf<PbTransaction>(
      {reinterpret_cast<const uint8_t*>(bytes.view().data()), bytes.size()});
  if (!decoded) {
    return std::unexpected(io_text(fmt::format("Failed to decode the transaction file {}: {}",
                                               path.as_str(), decoded.error().to_string())));
  }
  return transaction_from_pb(std::move(*decoded));
}

Result<std::string> write_transaction_file(const quarn_io::ObjectStore& store,
                                           const quarn_io::Path& base,
                                           const Transaction& transaction) {
  // Converting before the put means that a refused transaction leaves no file behind. The result
  // is the bare file name, which `read_transaction_file` takes together with the same `base`.
  QUARN_ASSIGN_OR_RETURN(PbTransaction message, transaction_to_pb(transaction));
  std::string name = transaction_file_name(transaction);
  QUARN_TRY(
      quarn_io::put(store, transaction_file_location(base, name), message.SerializeAsString()));
  return name;
}

}  // namespace quarn
