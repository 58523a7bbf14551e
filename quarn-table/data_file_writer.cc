/*
 * Creates a new data file in a table's data folder and hides the two file layouts behind one
 * interface. The open function draws the name, chooses the layout from the resolved version and
 * wraps that layout's file writer in an adapter. Batches pass straight through the adapter to the
 * inner writer. Finishing closes the inner writer first and then builds the table's record from
 * what it reports, so no record exists before that.
 */
#include "quarn-table/data_file_writer.h"

#include <algorithm>

#include "platform/base/uuid.h"
#include "quarn-file/v2/writer.h"
#include "quarn-file/writer.h"
#include "quarn-io/object_writer.h"

namespace quarn_table {
namespace {

// The largest count that passes is 4294967295; one row more is an error. Both callers check after
// the inner writer has finished, so on this error the data is written but the caller gets no
// record.
Result<uint32_t> row_count(uint64_t rows) {
  if (rows > UINT32_MAX)
    return std::unexpected(quarn_core::invalid_input_error_owned(
        fmt::format("a data file of {} rows does not fit a 32-bit count", rows)));
  return uint32_t(rows);
}

class LegacyDataFileWriter final : public DataFileWriter {
 public:
  LegacyDataFileWriter(std::unique_ptr<quarn_file::FileWriter> writer, std::string name)
      : writer_(std::move(writer)), name_(std::move(name)) {}
  Result<void> write(std::span<const columnar::RecordBatchRef> batches) override {
    return writer_->write(batches);
  }
  Result<uint64_t> tell() const override { return writer_->tell(); }
  Result<std::pair<uint32_t, DataFile>> finish() override {
    QUARN_ASSIGN_OR_RETURN(uint64_t rows, writer_->finish());
    QUARN_ASSIGN_OR_RETURN(uint32_t count, row_count(rows));
    // Ids are collected from the whole field tree, nested fields included, and sorted, so the
    // record does not depend on the order of the schema. The empty braces below leave the column
    // indices empty.
    std::vector<int32_t> fields = quarn_core::field_ids_pre_order(writer_->schema().fields);
    std::sort(fields.begin(), fields.end());
    DataFile file{name_,
                  std::move(fields),
                  {},
                  quarn_file::kLegacyMajorVersion,
                  quarn_file::kLegacyMinorVersion};
    return std::pair{count, std::move(file)};
  }

 private:
  std::unique_ptr<quarn_file::FileWriter> writer_;
  std::string name_;
};

class CurrentDataFileWriter final : public DataFileWriter {
 public:
  CurrentDataFileWriter(std::unique_ptr<quarn_file::v2::FileWriter> writer, std::string name)
      : writer_(std::move(writer)), name_(std::move(name)) {}
  Result<void> write(std::span<const columnar::RecordBatchRef> batches) override {
    return writer_->write_batches(batches);
  }
  Result<uint64_t> tell() const override { return writer_->current_position(); }
  Result<std::pair<uint32_t, DataFile>> finish() override {
    QUARN_ASSIGN_OR_RETURN(uint64_t rows, writer_->finish());
    QUARN_ASSIGN_OR_RETURN(uint32_t count, row_count(rows));
    DataFile file;
    file.path = name_;
    // Both lists grow together, so entry i of one belongs to entry i of the other. Pairs (7, 0)
    // and (2, 1) give fields {7, 2} and column indices {0, 1}; sorting one list alone would break
    // the match.
    for (const auto& [field, column] : writer_->field_column_map()) {
      file.fields.push_back(int32_t(field));
      file.column_indices.push_back(int32_t(column));
    }
    // Resolving comes first because the version may be an alias such as Stable, while the record
    // needs concrete numbers.
    std::tie(file.file_major_version, file.file_minor_version) =
        writer_->file_version().resolve().to_major_minor();
    return std::pair{count, std::move(file)};
  }

 private:
  std::unique_ptr<quarn_file::v2::FileWriter> writer_;
  std::string name_;
};

}  // namespace

// Takes over the writer. `path` goes into the record as given and is not compared with the place
// the writer really writes to.
std::unique_ptr<DataFileWriter> current_layout_data_file_writer(
    std::unique_ptr<quarn_file::v2::FileWriter> writer, std::string path) {
  return std::make_unique<CurrentDataFileWriter>(std::move(writer), std::move(path));
}

Result<std::unique_ptr<DataFileWriter>> open_data_file_writer(const quarn_io::ObjectStore& store,
                                                              const quarn_core::Schema& schema,
                                                              const quarn_io::Path& table_base,
                                                              QuarnFileVersion version) {
  // The bare name goes into the record, and only the store path below gets the folder in front of
  // it.
  std::string name = base::Uuid::new_v4().to_string() + ".quarn";
  const quarn_io::Path path = table_base.child("data").child(name);
  // The resolved version is compared, so an alias that stands for the legacy layout would take
  // this branch too.
  if (version.resolve() == QuarnFileVersion::Legacy) {
    QUARN_ASSIGN_OR_RETURN(auto writer, quarn_file::FileWriter::create(store, path, schema));
    return std::make_unique<LegacyDataFileWriter>(std::move(writer), std::move(name));
  }
  QUARN_ASSIGN_OR_RETURN(auto sink, quarn_io::ObjectWriter::create(store, path));
  quarn_file::v2::FileWriterConfig config;
  config.file_version = version;
  QUARN_ASSIGN_OR_RETURN(auto writer, quarn_file::v2::FileWriter::create(
                                          std::move(sink), path.as_str(), schema, config));
  return current_layout_data_file_writer(std::move(writer), std::move(name));
}

}  // namespace quarn_table
