#pragma once

// An immutable, shared byte buffer: copies share the bytes, slices share them too. What a
// get returns and what a put takes, so that a ranged read hands its buffer over without a
// copy and a resubmitted multipart part reuses the same payload. Thread-safe to share.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/immortal.h"

namespace objstore {

class Bytes {
 public:
  Bytes() = default;
  explicit Bytes(std::string data)
      : owner_(std::make_shared<const std::string>(std::move(data))),
        data_(owner_->data()),
        size_(owner_->size()) {}
  // Shares `owner`, whose deleter decides what happens to the bytes when the last copy
  // goes (a pool of read buffers takes them back).
  explicit Bytes(std::shared_ptr<const std::string> owner)
      : owner_(std::move(owner)), data_(owner_->data()), size_(owner_->size()) {}
  static Bytes copy_from(std::string_view data) { return Bytes(std::string(data)); }
  // Views `size` bytes at `data` that `keep` holds alive (memory a read filled in place).
  static Bytes wrap(const char* data, size_t size, std::shared_ptr<const void> keep) {
    static const base::Immortal<std::string> none;
    Bytes out;
    out.owner_ = std::shared_ptr<const std::string>(std::move(keep), &*none);
    out.data_ = data;
    out.size_ = size;
    return out;
  }

  const char* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return {data_, size_}; }
  std::string to_string() const { return std::string(view()); }

  // The bytes [offset, offset + length), clamped to this buffer, sharing its storage.
  Bytes slice(size_t offset, size_t length) const {
    Bytes out = *this;
    if (offset > size_) offset = size_;
    if (length > size_ - offset) length = size_ - offset;
    out.data_ = data_ + offset;
    out.size_ = length;
    return out;
  }

  friend bool operator==(const Bytes& a, const Bytes& b) { return a.view() == b.view(); }

 private:
  std::shared_ptr<const std::string> owner_;
  const char* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace objstore
