#pragma once

// What the command tests share: a temporary `HOME` and settings folder, the local double
// of the vectorising service, the set-up step pointed at it, and rows written straight
// into `img_idx`.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/columnar/array.h"
#include "platform/columnar/record_batch.h"
#include "quarn-sql/exec.h"
#include "src/app_setup.h"
#include "src/home_testing.h"
#include "tools/service-double/service_double.h"

namespace zelvo_client {

class ImageRowsReader final : public quarn_sql::SyncBatchReader {
 public:
  explicit ImageRowsReader(columnar::RecordBatchRef batch) : batch_(std::move(batch)) {}
  columnar::SchemaRef schema() const override { return IMG_IDX_SCHEMA; }
  quarn_core::Result<columnar::RecordBatchRef> next() override {
    return std::exchange(batch_, nullptr);
  }

 private:
  columnar::RecordBatchRef batch_;
};

// Appends `rows` as they are (a row without a vector gets a null `embedding`).
inline Result<void> add_image_rows(const ImageDb& db, const std::vector<ImgIdxRow>& rows) {
  std::vector<std::string_view> texts[6];
  std::vector<std::optional<std::string_view>> descs;
  std::vector<float> items;
  std::unique_ptr<bool[]> idxed(new bool[rows.size() + 1]);
  std::unique_ptr<bool[]> valid(new bool[rows.size() + 1]);
  for (size_t i = 0; i < rows.size(); ++i) {
    const ImgIdxRow& r = rows[i];
    for (auto [c, text] : {std::pair{0, &r.id},
                           {1, &r.name},
                           {2, &r.path},
                           {3, &r.root},
                           {4, &r.sign},
                           {5, &r.thumbnail}}) {
      texts[c].push_back(*text);
    }
    descs.push_back(r.desc ? std::optional<std::string_view>(*r.desc) : std::nullopt);
    std::vector<float> vec = r.embedding.value_or(std::vector<float>(kEmbeddingDimension, 0.0f));
    items.insert(items.end(), vec.begin(), vec.end());
    idxed[i] = r.idxed;
    valid[i] = r.embedding.has_value();
  }
  std::vector<columnar::ArrayRef> columns;
  for (const auto& column : texts) {
    columns.push_back(columnar::StringArray::from(std::span<const std::string_view>(column)));
  }
  std::span<const bool> idxed_span(idxed.get(), rows.size());
  std::span<const bool> valid_span(valid.get(), rows.size());
  columns.push_back(columnar::BooleanArray::from(idxed_span));
  columns.push_back(
      columnar::StringArray::from(std::span<const std::optional<std::string_view>>(descs)));
  columns.push_back(columnar::FixedSizeListArray::make(
                        columnar::Float32Array::from(std::move(items)), kEmbeddingDimension,
                        columnar::Bitmap::from_bools(valid_span))
                        .value());
  auto batch = columnar::RecordBatch::make(IMG_IDX_SCHEMA, std::move(columns));
  if (!batch) return std::unexpected(AppError::internal(batch.error().to_string()));
  quarndb::AddDataRequest request;
  request.data = std::make_unique<ImageRowsReader>(std::move(*batch));
  request.embedding_registry = db.embedding_registry;
  QUARN_TRY(db.table->table_add(std::move(request)));
  return {};
}

class CommandTest : public TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    service_.start();
    old_xdg_ = getenv("XDG_DATA_HOME") ? std::optional<std::string>(getenv("XDG_DATA_HOME"))
                                       : std::nullopt;
    setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
  }
  void TearDown() override {
    if (old_xdg_) {
      setenv("XDG_DATA_HOME", old_xdg_->c_str(), 1);
    } else {
      unsetenv("XDG_DATA_HOME");
    }
    TempHomeTest::TearDown();
  }

  SetupOptions options() const {
    SetupOptions o;
    o.server.base_url = service_.base_url();
    o.server.connect_timeout = std::chrono::seconds(5);
    o.server.transfer_timeout = std::chrono::seconds(30);
    return o;
  }
  std::filesystem::path auth_file() const {
    return home_ / "data" / std::string(kApplicationId) / "Auth.json";
  }
  void write_auth(const nlohmann::json& content) const {
    std::filesystem::create_directories(auth_file().parent_path());
    std::ofstream(auth_file()) << content.dump();
  }
  std::shared_ptr<AppState> setup() const {
    auto state = app_setup(options());
    EXPECT_TRUE(state) << state.error();
    return state ? *state : nullptr;
  }

  service_double::ServiceDouble service_;
  std::optional<std::string> old_xdg_;
};

}  // namespace zelvo_client
