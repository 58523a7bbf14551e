#pragma once

// Pictures stored without search data because the service could not be reached, or
// failed, are indexed again once it answers, without a restart. Every `interval` a look
// goes over the stored folders whose last upload failed so (and that no command works on
// now): when there is one, the service is asked whether it answers at all (any answer
// below 500 counts), and if it does, each such folder's rows without a vector go through
// the indexing routine again. A folder whose retry fails again waits twice as long before
// the next, up to `max_wait`; a refused key or allowance is not retried here (a new key
// rescans every folder).
//
// Thread-compatible: one `ServiceRetry` is looked through by one thread at a time.

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "src/app_state.h"
#include "src/folder_commands.h"

namespace zelvo_client {

struct RetryOptions {
  std::chrono::milliseconds interval{std::chrono::seconds(10)};
  std::chrono::milliseconds max_wait{std::chrono::minutes(5)};
};

class ServiceRetry {
 public:
  explicit ServiceRetry(RetryOptions options = {}, IndexBatch index = index_images);

  // One look at `now`; the folders whose pictures went to the indexing routine again.
  std::vector<std::string> look(const std::shared_ptr<AppState>& state,
                                std::chrono::steady_clock::time_point now);

 private:
  struct Wait {
    std::chrono::steady_clock::time_point due;
    std::chrono::milliseconds length;
  };

  const RetryOptions options_;
  const IndexBatch index_;
  std::map<std::string, Wait> waits_;  // folders whose retry failed
};

// Looks every `options.interval` on a thread of its own for as long as `state` lives.
void start_service_retry(std::weak_ptr<AppState> state, RetryOptions options = {});

}  // namespace zelvo_client
