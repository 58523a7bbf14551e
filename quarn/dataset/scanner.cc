#include "quarn/dataset/scanner.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "platform/base/utf8.h"
#include "quarn-core/compute_pool.h"
#include "quarn-io/storage_options.h"
#include "quarn/io/exec/projection.h"

namespace quarn {

using quarn_core::QuarnError;

Scanner& Scanner::set_with_row_id(bool value) {
  with_row_id = value;
  return *this;
}
Scanner& Scanner::set_with_row_address(bool value) {
  with_row_address = value;
  return *this;
}
Scanner& Scanner::set_batch_size(uint64_t value) {
  batch_size = value;
  return *this;
}
Scanner& Scanner::set_batch_readahead(uint64_t value) {
  batch_readahead = value;
  return *this;
}
Scanner& Scanner::set_fragment_readahead(uint64_t value) {
  fragment_readahead = value;
  return *this;
}
Scanner& Scanner::set_io_buffer_size(uint64_t value) {
  io_buffer_size = value;
  return *this;
}
Scanner& Scanner::set_prefilter(bool value) {
  prefilter = value;
  return *this;
}
Scanner& Scanner::set_index_filtering(bool value) {
  index_filtering = value;
  return *this;
}
Scanner& Scanner::set_use_page_stats(bool value) {
  use_page_stats = value;
  return *this;
}
Scanner& Scanner::set_keep_order(bool value) {
  keep_order = value;
  return *this;
}
Scanner& Scanner::set_index_only_search(bool value) {
  index_only_search = value;
  return *this;
}
Scanner& Scanner::set_order_by(std::optional<std::vector<ColumnOrder>> value) {
  order_by = std::move(value);
  return *this;
}
Scanner& Scanner::set_late_columns(LateMaterialization value) {
  late_columns = std::move(value);
  return *this;
}
Scanner& Scanner::set_fragments(std::vector<quarn_table::Fragment> value) {
  fragments = std::move(value);
  return *this;
}

Result<Scanner> new_dataset_scanner(DatasetPtr dataset) {
  Scanner scanner;
  // A stored schema with two top-level fields of one name is refused here rather than
  // trusted: the manifest is outside input.
  QUARN_ASSIGN_OR_RETURN(scanner.projection,
                         output_projection_from_schema(dataset->manifest->schema));
  QUARN_ASSIGN_OR_RETURN(size_t threads, quarn_core::compute_thread_count());
  scanner.batch_readahead = threads;
  scanner.dataset = std::move(dataset);
  return scanner;
}

namespace {

// `a.b` as "`a`.`b`": each component quoted, a backtick inside it doubled, so that a name
// holding a backtick stays one identifier instead of ending the quote early.
std::string quoted_column_path(std::string_view name) {
  std::string text;
  size_t start = 0;
  while (true) {
    const size_t dot = name.find('.', start);
    const std::string_view part =
        name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (start > 0) text += '.';
    text += '`';
    for (char c : part) {
      if (c == '`') text += '`';
      text += c;
    }
    text += '`';
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return text;
}

}  // namespace

Result<void> project_by_column_names(Scanner& scanner, const std::vector<std::string>& names) {
  OutputColumns columns;
  columns.reserve(names.size());
  for (const std::string& name : names) columns.emplace_back(name, quoted_column_path(name));
  return project_expressions(scanner, columns);
}

Result<void> project_expressions(Scanner& scanner, const OutputColumns& columns) {
  QUARN_ASSIGN_OR_RETURN(quarn_core::Schema base,
                         scan_schema_with_extra_columns(scanner, /*force_row_id=*/true));
  QUARN_ASSIGN_OR_RETURN(OutputProjectionPtr projection, build_output_projection(base, columns));
  // Refused before it is stored: a failed call leaves the scanner's projection as it was.
  if (projection->sibling_schema) {
    return std::unexpected(QuarnError::not_supported(quarn_core::make_boxed_error(
        quarn_core::MessageError("Scanning columns with non-default storage class is not yet "
                                 "supported"))));
  }
  scanner.projection = std::move(projection);
  return {};
}

void scanner_set_filter_text(Scanner& scanner, std::string text) {
  scanner.filter = ScanFilter::text(std::move(text));
}

Result<void> scanner_limit(Scanner& scanner, std::optional<int64_t> limit,
                           std::optional<int64_t> offset) {
  if (limit && *limit < 0) {
    return std::unexpected(quarn_core::invalid_input_error("Limit must be non-negative"));
  }
  if (offset && *offset < 0) {
    return std::unexpected(quarn_core::invalid_input_error("Offset must be non-negative"));
  }
  scanner.limit = limit;
  scanner.offset = offset;
  return {};
}

Result<void> set_full_text_query(Scanner& scanner, quarn_index::FullTextSearchQuery query) {
  for (const std::string& column : query.columns) {
    if (quarn_core::field_by_path(scanner.dataset_schema(), column) == nullptr) {
      return std::unexpected(
          quarn_core::invalid_input_error_owned(fmt::format("Column {} not found", column)));
    }
  }
  scanner.full_text_query = std::move(query);
  return {};
}

// ---- settings -------------------------------------------------------------------------

std::optional<uint64_t> parse_scan_setting(std::string_view text, int bits) {
  std::optional<uint64_t> value = quarn_io::parse_plus_unsigned(text);
  if (value && bits < 64 && *value > (uint64_t(1) << bits) - 1) return std::nullopt;
  return value;
}

namespace {

// The variable's text; none when it is absent or not valid UTF-8.
std::optional<std::string> setting_text(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr || !base::is_valid_utf8(raw)) return std::nullopt;
  return std::string(raw);
}

Result<std::optional<uint64_t>> parse_setting(const char* name,
                                              const std::optional<std::string>& text, int bits) {
  if (!text) return std::nullopt;
  std::optional<uint64_t> value = parse_scan_setting(*text, bits);
  if (!value) {
    return std::unexpected(quarn_core::invalid_input_error_owned(fmt::format(
        "{} must be an unsigned {}-bit decimal number, got \"{}\"", name, bits, *text)));
  }
  return value;
}

}  // namespace

Result<std::optional<uint64_t>> default_batch_size_setting() {
  return parse_setting("QUARN_DEFAULT_BATCH_SIZE", setting_text("QUARN_DEFAULT_BATCH_SIZE"), 64);
}

// The once-read settings keep the text of their first look-up (a malformed one stays
// malformed for the life of the process).
Result<std::optional<uint64_t>> default_fragment_readahead_setting() {
  static const std::optional<std::string> once = setting_text("QUARN_DEFAULT_FRAGMENT_READAHEAD");
  return parse_setting("QUARN_DEFAULT_FRAGMENT_READAHEAD", once, 64);
}

Result<uint64_t> default_io_buffer_size_setting() {
  static const std::optional<std::string> once = setting_text("QUARN_DEFAULT_IO_BUFFER_SIZE");
  QUARN_ASSIGN_OR_RETURN(std::optional<uint64_t> value,
                         parse_setting("QUARN_DEFAULT_IO_BUFFER_SIZE", once, 64));
  return value.value_or(kDefaultIoBufferSize);
}

Result<uint32_t> xtr_overfetch_setting() {
  static const std::optional<std::string> once = setting_text("QUARN_XTR_OVERFETCH");
  QUARN_ASSIGN_OR_RETURN(std::optional<uint64_t> value,
                         parse_setting("QUARN_XTR_OVERFETCH", once, 32));
  return uint32_t(value.value_or(kDefaultXtrOverfetch));
}

Result<uint64_t> scan_batch_size(const Scanner& scanner) {
  QUARN_ASSIGN_OR_RETURN(std::optional<uint64_t> from_env, default_batch_size_setting());
  if (from_env) return *from_env;
  if (scanner.batch_size) return *scanner.batch_size;
  return std::max<uint64_t>(kDefaultScanBatchSize, scanner.dataset->object_store->block_size / 4);
}

Result<uint64_t> scan_io_buffer_size(const Scanner& scanner) {
  if (scanner.io_buffer_size) return *scanner.io_buffer_size;
  return default_io_buffer_size_setting();
}

bool scan_ordered_output(const Scanner& scanner) {
  return scanner.keep_order && !scanner.order_by && !scanner.nearest;
}

}  // namespace quarn
