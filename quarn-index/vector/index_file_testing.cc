/*
 * Writes messages and batches into one in-memory file and opens it again. The order is fixed:
 * message positions are collected first, the metadata callback turns them into schema metadata,
 * and the file writer then takes over the same stream, so the batches follow the messages. Reading
 * back goes through the file's own manifest rather than the schema just written.
 */
#include "quarn-index/vector/index_file_testing.h"

#include "quarn-core/datatypes/schema.h"
#include "quarn-file/schema.h"
#include "quarn-file/writer.h"
#include "quarn-io/framed.h"
#include "quarn-io/object_reader.h"
#include "quarn/file/legacy.pb.h"

namespace quarn_index::testing {

quarn_core::Result<std::unique_ptr<LegacyIndexFile>> write_legacy_index_file(
    std::span<const google::protobuf::MessageLite* const> messages,
    std::span<const columnar::RecordBatchRef> batches, const MetadataFor& metadata) {
  auto out = std::make_unique<LegacyIndexFile>();
  std::unique_ptr<quarn_io::Writer> writer = out->file.writer();
  for (const auto* message : messages) {
    QUARN_ASSIGN_OR_RETURN(std::uint64_t position,
                           quarn_io::write_framed_message(*writer, *message));
    out->positions.push_back(position);
  }
  // Takes the schema of the first batch, so at least one batch is required.
  const auto arrow_schema = batches.front()->schema()->with_metadata(metadata(out->positions));
  QUARN_ASSIGN_OR_RETURN(auto schema, quarn_core::schema_from_arrow(*arrow_schema));
  QUARN_ASSIGN_OR_RETURN(auto file_writer,
                         quarn_file::FileWriter::from_writer(std::move(writer), std::move(schema)));
  for (const auto& batch : batches) {
    // One write per batch keeps the batches from being handed over as a single group.
    const columnar::RecordBatchRef one[] = {batch};
    QUARN_TRY(file_writer->write(one));
  }
  QUARN_TRY(file_writer->finish());

  QUARN_ASSIGN_OR_RETURN(auto reader,
                         quarn_io::open_object_reader(*out->file.settings, out->file.path));
  QUARN_ASSIGN_OR_RETURN(auto file_metadata, quarn_file::read_v1_metadata(reader));
  QUARN_ASSIGN_OR_RETURN(auto manifest,
                         quarn_io::read_framed_message<::quarn::file::SchemaManifest>(
                             *reader, file_metadata->manifest_position.value_or(0)));
  QUARN_ASSIGN_OR_RETURN(auto stored,
                         quarn_file::schema_from_pb(manifest.fields(), manifest.metadata()));
  // The highest field id is taken from the stored schema, with -1 standing for a schema that
  // yields none.
  const int32_t max_field_id = quarn_core::schema_max_field_id(stored.fields).value_or(-1);
  QUARN_ASSIGN_OR_RETURN(out->reader, quarn_file::FileReader::from_object_reader(
                                          std::move(reader), std::move(file_metadata),
                                          std::move(stored), 0, 0, max_field_id));
  return out;
}

}  // namespace quarn_index::testing
