// The child of the commit crash test: appends one single-row fragment per commit to the
// table in the folder it is given, and is killed before its n-th store call.
//
//   quarn_commit_crash_child <folder> <kill before call n> <commits> <first value>
//   quarn_commit_crash_child --serve <folder>     (runs on request, see `serve`)
//
// A kill point of 0 never kills; the run then ends with "calls <n>\n". A served run may
// also ask for rows padded to a number of bytes (large enough, the data file is written in
// parts, so a kill lands inside the write) and for the table opened by its plain path,
// which commits by rename instead of by a create-only put.
// After each commit it writes "<value> <data file>\n" to its standard output with one
// write, so a line means that commit had landed.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/columnar/array.h"
#include "platform/objstore/store_testing.h"
#include "quarn-table/data_file_writer.h"
#include "quarn/builder.h"
#include "quarn/commit.h"

namespace {

std::atomic<size_t> store_calls{0};

// Dies before the n-th call that reaches the store, whatever the call is.
class KillingStore final : public objstore::testing::WrappingStore {
 public:
  KillingStore(objstore::ObjectStorePtr inner, size_t kill_at)
      : WrappingStore(std::move(inner)), kill_at_(kill_at) {}
  objstore::Result<void> before(objstore::testing::Operation) override {
    if (store_calls.fetch_add(1) + 1 == kill_at_) raise(SIGKILL);
    return {};
  }

 protected:
  std::string name() const override { return "KillingStore"; }

 private:
  const size_t kill_at_;
};

int fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  return 2;
}

struct RunShape {
  size_t row_bytes = 0;     // the text column padded to this size; 0: the value alone
  bool plain_path = false;  // the rename commit instead of the create-only put
};

int run(const std::string& folder, size_t kill_at, int commits, int32_t first,
        const RunShape& shape = {}) {
  quarn_io::ObjectStoreParams params;
  params.store_wrapper = [kill_at](std::shared_ptr<objstore::ObjectStore> inner) {
    return std::make_shared<KillingStore>(std::move(inner), kill_at);
  };
  auto opened =
      quarn::DatasetBuilder::from_uri(shape.plain_path ? folder : "file-object-store://" + folder)
          .with_store_params(std::move(params))
          .load();
  if (!opened) return fail(opened.error().to_string());
  quarn::Dataset dataset = std::move(*opened);
  auto arrow = quarn_core::schema_to_arrow(dataset.manifest->schema);

  for (int i = 0; i < commits; ++i) {
    int32_t value = first + i;
    auto writer =
        quarn_table::open_data_file_writer(*dataset.object_store, dataset.manifest->schema,
                                           dataset.base, quarn_encoding::QuarnFileVersion::Legacy);
    if (!writer) return fail(writer.error().to_string());
    std::string text = std::to_string(value);
    if (text.size() < shape.row_bytes) text.resize(shape.row_bytes, 'x');
    auto batch = columnar::RecordBatch::make(
        arrow, {columnar::Int32Array::from({value}), columnar::StringArray::from({text})});
    if (!batch) return fail("batch");
    std::vector<columnar::RecordBatchRef> batches{*batch};
    if (auto w = (*writer)->write(batches); !w) return fail(w.error().to_string());
    auto file = (*writer)->finish();
    if (!file) return fail(file.error().to_string());

    quarn_table::Fragment fragment;
    fragment.files.push_back(file->second);
    fragment.physical_rows = file->first;
    quarn::Transaction t = quarn::new_transaction(dataset.version(), quarn::Append{{fragment}});
    auto committed =
        quarn::commit_transaction(dataset, *dataset.object_store, dataset.commit_handler, t, {}, {},
                                  dataset.manifest_naming_scheme);
    if (!committed) return fail(committed.error().to_string());
    std::string line = std::to_string(value) + " " + file->second.path + "\n";
    if (::write(1, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      return fail("write");
    dataset.manifest =
        std::make_shared<const quarn_table::Manifest>(std::move(committed->manifest));
    dataset.manifest_file = std::move(committed->path);
  }
  // Not killed: tell how many calls the whole run made.
  std::string calls = "calls " + std::to_string(store_calls.load()) + "\n";
  if (::write(1, calls.data(), calls.size()) != static_cast<ssize_t>(calls.size()))
    return fail("write");
  return 0;
}

// Serves runs to the test: reads "<kill at> <commits> <first value> <output file>" lines,
// optionally followed by "<row bytes> <plain path 0|1>", and answers each with the run's
// wait status. Each run is a fork of this process, which
// never starts a thread itself, so a run costs a fork instead of a start of this binary.
int serve(const std::string& folder) {
  char line[4096];
  while (std::fgets(line, sizeof line, stdin)) {
    size_t kill_at = 0;
    int commits = 0;
    int32_t first = 0;
    char out[4000];
    RunShape shape;
    int plain = 0;
    int fields = std::sscanf(line, "%zu %d %d %3999s %zu %d", &kill_at, &commits, &first, out,
                             &shape.row_bytes, &plain);
    if (fields != 4 && fields != 6) return fail("bad request");
    shape.plain_path = plain != 0;
    pid_t pid = fork();
    if (pid < 0) return fail("fork");
    if (pid == 0) {
      int fd = ::open(out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0 || dup2(fd, 1) < 0) _exit(3);
      _exit(run(folder, kill_at, commits, first, shape));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    std::printf("%d\n", status);
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--serve") return serve(argv[2]);
  if (argc != 5) return fail("usage: child <folder> <kill at> <commits> <first value>");
  return run(argv[1], std::strtoull(argv[2], nullptr, 10), std::atoi(argv[3]), std::atoi(argv[4]));
}
