/*
 * Resumes picture indexing that a service failure stopped. A detached thread calls look after each
 * interval; look picks the stored folders with a retryable error and no running work, probes the
 * service once, then sends each folder's rows with idxed = false through index_in_batches. waits_
 * carries the back-off of failing folders from one look to the next.
 */
#include "src/service_retry.h"

#include <algorithm>
#include <thread>

#include "platform/base/log.h"
#include "src/settings_store.h"
#include "src/sql_literal.h"
#include "src/table_reads.h"

namespace zelvo_client {

namespace {

// Whether the service answers at all: a refusal of the key is an answer too.
bool service_answers(const ServerClient& client) {
  cloud::HttpRequest request;
  request.method = "GET";
  request.url = client.base_url() + std::string(kCheckApikeyPath);
  Result<cloud::HttpResponse> response = client.send(std::move(request));
  // 401 or 404 gives true; 503 and a request without an answer give false.
  return response && response->status < 500;
}

// The stored folders by root, with whether they allow renaming.
std::map<std::string, bool> stored_folders() {
  std::map<std::string, bool> out;
  base::Result<nlohmann::json> entries = settings_entries(kImgDirStoreName);
  if (!entries) return out;
  for (const auto& [key, entry] : entries->items()) {
    if (!entry.is_object()) continue;
    const auto root = entry.find("root");
    const auto rename = entry.find("enableRename");
    out[root != entry.end() && root->is_string() ? root->get<std::string>() : key] =
        rename != entry.end() && rename->is_boolean() && rename->get<bool>();
  }
  return out;
}

}  // namespace

ServiceRetry::ServiceRetry(RetryOptions options, IndexBatch index)
    : options_(options), index_(std::move(index)) {}

std::vector<std::string> ServiceRetry::look(const std::shared_ptr<AppState>& state,
                                            std::chrono::steady_clock::time_point now) {
  std::vector<std::string> retried;
  const std::map<std::string, bool> folders = stored_folders();
  std::vector<std::string> due;
  for (const FolderProgress& f : state->progress->snapshot()) {
    auto wait = waits_.find(f.root);
    if (!f.service_error || !f.service_retryable || f.running > 0 || !folders.contains(f.root))
      continue;
    // A folder without a wait entry has not failed a retry yet and is due at once.
    if (wait == waits_.end() || wait->second.due <= now) due.push_back(f.root);
  }
  std::erase_if(waits_, [&](const auto& w) { return !folders.contains(w.first); });
  if (due.empty()) return retried;
  // The client is not held across the indexing, which takes the lock itself.
  ServerClientRef client = state->server.read().client;
  // No answer leaves waits_ as it is, so the same folders are due again at the next look.
  if (!client || !service_answers(*client)) return retried;

  for (const std::string& root : due) {
    Result<std::vector<std::vector<std::string>>> unindexed = read_texts(
        *state->db, "root = " + sql_string_literal(root) + " AND idxed = false", {"path"});
    if (!unindexed) {
      base::log_warn(kImageLogTarget, "retry of {}: {}", root,
                     app_error_display(unindexed.error()));
      continue;
    }
    if (unindexed->front().empty()) {
      // Nothing is left to index, so only the recorded error is cleared.
      state->progress->service_failed(root, std::nullopt);
      continue;
    }
    base::log_info(kImageLogTarget, "the service answers again: indexing {} pictures of {}",
                   unindexed->front().size(), root);
    Result<void> done =
        index_in_batches(std::move(unindexed->front()), root, folders.at(root), state, index_);
    retried.push_back(root);
    bool failed = !done;
    // A successful return is not enough: the folder's progress may still hold a service error.
    for (const FolderProgress& f : state->progress->snapshot()) {
      if (f.root == root) failed = failed || f.service_error.has_value();
    }
    if (!failed) {
      waits_.erase(root);
      continue;
    }
    // The first failed retry waits one interval, and each further one doubles the wait up to
    // max_wait: with 1 minute and a maximum of 5, the waits are 1, 2, 4, 5. They count from now,
    // which was taken before the indexing.
    auto [wait, first] = waits_.try_emplace(root, Wait{now, options_.interval});
    if (!first) wait->second.length = std::min(options_.max_wait, wait->second.length * 2);
    wait->second.due = now + wait->second.length;
  }
  return retried;
}

void start_service_retry(std::weak_ptr<AppState> state, RetryOptions options) {
  std::thread([state = std::move(state), options] {
    ServiceRetry retry(options);
    for (;;) {
      std::this_thread::sleep_for(options.interval);
      // Held for one look only, so the sleeping thread does not keep the state alive; it ends at
      // the first wake-up after the state is gone.
      std::shared_ptr<AppState> held = state.lock();
      if (!held) return;
      retry.look(held, std::chrono::steady_clock::now());
    }
  }).detach();
}

}  // namespace zelvo_client
