#pragma once

// Where a multipart upload stands, shared by every store's upload so that misuse is the
// same error everywhere: parts and completion after the upload was completed or aborted
// are refused, and so is aborting a completed upload; aborting twice is harmless.
// Not synchronised: the upload guards it with its own lock.

#include <string>

#include "platform/objstore/error.h"

namespace objstore::internal {

class UploadState {
 public:
  explicit UploadState(std::string store) : store_(std::move(store)) {}

  // Ok while the upload takes parts and can be completed.
  Result<void> check_open() const {
    if (state_ == State::Open) return {};
    return std::unexpected(Error::generic(store_, state_ == State::Completed
                                                      ? "the upload was already completed"
                                                      : "the upload was aborted"));
  }
  // Ok unless the upload was completed; true when an abort has work to do.
  Result<bool> check_abort() const {
    if (state_ == State::Completed) return std::unexpected(check_open().error());
    return state_ == State::Open;
  }
  void completed() { state_ = State::Completed; }
  void aborted() { state_ = State::Aborted; }

 private:
  enum class State { Open, Completed, Aborted };
  std::string store_;
  State state_ = State::Open;
};

}  // namespace objstore::internal
