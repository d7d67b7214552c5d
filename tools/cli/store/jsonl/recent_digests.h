// The SHA-256 digests of the reports stored last, each with the seq of the
// first report that carried it, so that a report sent again (a post retried
// after a lost answer) is recognised. Bounded: beyond `capacity` the oldest
// digest is forgotten, and a report repeated after that long is taken as new.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <unordered_map>

#include "common/crypto/sha256.h"

namespace tessadon::cli {

class RecentDigests {
 public:
  static constexpr std::size_t kDefaultCapacity = 1 << 16;

  explicit RecentDigests(std::size_t capacity = kDefaultCapacity) : capacity_(capacity) {}

  // The seq first stored with `digest`, or 0.
  std::uint64_t Find(const tools::Sha256Digest& digest) const {
    auto it = first_.find(digest);
    return it == first_.end() ? 0 : it->second;
  }
  // Keeps the first seq of a digest seen before.
  void Add(const tools::Sha256Digest& digest, std::uint64_t sequence) {
    if (capacity_ == 0 || !first_.emplace(digest, sequence).second) return;
    order_.push_back(digest);
    if (order_.size() > capacity_) {
      first_.erase(order_.front());
      order_.pop_front();
    }
  }
  std::size_t size() const { return first_.size(); }

 private:
  struct Hash {
    std::size_t operator()(const tools::Sha256Digest& d) const {
      std::size_t h = 0;
      std::memcpy(&h, d.data(), sizeof h);  // already uniform
      return h;
    }
  };

  std::size_t capacity_;
  std::unordered_map<tools::Sha256Digest, std::uint64_t, Hash> first_;
  std::deque<tools::Sha256Digest> order_;
};

}  // namespace tessadon::cli
