// Read-only view of a .safetensors file, mapped into memory: an 8-byte
// little-endian header length, a JSON header naming each tensor's dtype,
// shape and byte range, then the raw data.
#pragma once

#include <cstdint>
#include <map>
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
  // against the expected shape.
  std::vector<float> floats(const std::string& name, const std::vector<int64_t>& shape) const;

 private:
  std::string path_;
  void* map_ = nullptr;
  size_t size_ = 0;
  std::map<std::string, TensorInfo> tensors_;
};

}  // namespace kcore::model
