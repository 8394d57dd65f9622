// Read-only view of a .safetensors file, mapped into memory: an 8-byte
// little-endian header length, a JSON header naming each tensor's dtype,
// shape and byte range, then the raw data.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kcore::model {

struct TensorInfo {
  std::string dtype;  // "F32", "F16", "BF16", "I64", ...
  std::vector<int64_t> shape;
  const unsigned char* data = nullptr;
  size_t bytes = 0;
  int64_t elements() const;
};

// Read-only float32 values: a view into the mapped file where it stores
// them as such, else an own widened copy. A view keeps the mapping alive, so
// the weights cost no copy and no memory beyond the page cache, and a
// short query touches only the embedding rows of its tokens.
class Floats {
 public:
  Floats() = default;
  static Floats owned(std::vector<float> values);

  const float* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  float operator[](size_t i) const { return data_[i]; }
  const float* begin() const { return data_; }
  const float* end() const { return data_ + size_; }
  // Values [offset, offset + count), kept alive as these are.
  Floats slice(size_t offset, size_t count) const;

 private:
  friend class SafeTensors;
  std::shared_ptr<const void> keep_;  // the mapping or the owned values
  const float* data_ = nullptr;
  size_t size_ = 0;
};

// True when every value is a finite number (no NaN, no infinity).
bool all_finite(const float* data, size_t n);

class SafeTensors {
 public:
  // Maps `path`; a malformed header, a range past the end or overlapping the
  // header raises ValueError naming the file.
  explicit SafeTensors(const std::string& path);
  ~SafeTensors();
  SafeTensors(const SafeTensors&) = delete;
  SafeTensors& operator=(const SafeTensors&) = delete;

  bool has(const std::string& name) const { return tensors_.count(name) != 0; }
  const TensorInfo& at(const std::string& name) const;
  const std::map<std::string, TensorInfo>& tensors() const { return tensors_; }
  // The tensor as float32 values (F32 copied, F16 and BF16 widened), checked
  // against the expected shape and to hold finite numbers only.
  std::vector<float> floats(const std::string& name, const std::vector<int64_t>& shape) const;
  // The same values without a copy when the tensor is aligned F32. With
  // `lazy`, an F32 view's values are left for the caller to check as it
  // reads them (a table of which a text reads a few rows).
  Floats view(const std::string& name, const std::vector<int64_t>& shape, bool lazy = false) const;
  const std::string& path() const { return path_; }

 private:
  const TensorInfo& checked(const std::string& name, const std::vector<int64_t>& shape) const;
  // ValueError naming the tensor unless its values are all finite.
  void check_finite(const std::string& name, const float* data, size_t n) const;

  std::string path_;
  std::shared_ptr<const void> map_;  // unmapped when the last view goes
  size_t size_ = 0;
  std::map<std::string, TensorInfo> tensors_;
};

}  // namespace kcore::model
