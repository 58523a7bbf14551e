#pragma once

// What the command tests share: a temporary `HOME` and settings folder, the local double
// of the vectorising service, the set-up step pointed at it, and rows appended straight
// to `img_idx`.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "quarn-sql/exec.h"
#include "src/app_setup.h"
#include "src/home_testing.h"
#include "src/index_images.h"
#include "tools/service-double/service_double.h"

namespace zelvo_client {

// Appends `rows` as the indexing routine would write them, in one commit.
inline Result<void> add_image_rows(const ImageDb& db, const std::vector<ImgIdxRow>& rows) {
  QUARN_ASSIGN_OR_RETURN(columnar::RecordBatchRef batch, img_idx_batch(rows));
  quarndb::AddDataRequest request;
  request.data = quarn_sql::one_batch_reader(std::move(batch));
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
