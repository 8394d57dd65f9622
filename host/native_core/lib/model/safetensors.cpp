/*
 * Maps a weights file into memory, parses its JSON header into a table of tensors, and hands out
 * their values as float32. The constructor does all the checking of the layout, so the later
 * readers can trust each tensor's pointer and byte count. Reads go through checked(), which
 * compares the caller's expected shape, and then either borrow the mapping through Floats or widen
 * into a vector. Floats and SafeTensors share ownership of the mapping, so a view may outlive the
 * object it came from.
 */
#include "lib/model/safetensors.hpp"

#include "lib/model/json_file.hpp"
#include "lib/util.hpp"

#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kcore::model {
namespace {

// A result of 0 means the width is unknown. The constructor then skips the size check for that
// tensor, and floats() refuses to convert it.
size_t dtype_size(const std::string& dtype) {
  if (dtype == "F64" || dtype == "I64" || dtype == "U64") return 8;
  if (dtype == "F32" || dtype == "I32" || dtype == "U32") return 4;
  if (dtype == "F16" || dtype == "BF16" || dtype == "I16" || dtype == "U16") return 2;
  if (dtype == "I8" || dtype == "U8" || dtype == "BOOL") return 1;
  return 0;
}

// Rebiases the exponent from 15 to 127 and moves the 10 mantissa bits to the top of the 23. For
// example 0x3c00 has exponent 15 and mantissa 0, which becomes exponent 127, or 1.0.
float half_to_float(uint16_t h) {
  const uint32_t sign = uint32_t(h & 0x8000) << 16;
  uint32_t exp = (h >> 10) & 0x1f, mant = h & 0x3ff, bits;
  if (exp == 0) {
    if (mant == 0) {
      bits = sign;
    } else {  // subnormal: renormalise
      // Each shift towards the implicit leading bit lowers the exponent by one. For h = 1 ten
      // shifts take exp from 113 to 103, giving 2^-24, the smallest half.
      exp = 127 - 15 + 1;
      while (!(mant & 0x400)) {
        mant <<= 1;
        --exp;
      }
      bits = sign | (exp << 23) | ((mant & 0x3ff) << 13);
    }
  } else if (exp == 31) {
    // Infinity and NaN stay what they are here; check_finite() rejects them after the conversion.
    bits = sign | 0x7f800000 | (mant << 13);
  } else {
    bits = sign | ((exp + 127 - 15) << 23) | (mant << 13);
  }
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

}  // namespace

// An empty shape is a scalar and counts as one element. For dtypes of known width the constructor
// has already tied the product to the tensor's byte count.
int64_t TensorInfo::elements() const {
  int64_t n = 1;
  for (int64_t d : shape) n *= d;
  return n;
}

// By the bits (exponent all ones
// is NaN or infinity), so that the loop vectorizes at any optimization.
bool all_finite(const float* data, size_t n) {
  uint32_t bad = 0;
  for (size_t i = 0; i < n; ++i) {
    uint32_t bits;
    std::memcpy(&bits, data + i, 4);
    bad |= uint32_t((bits & 0x7f800000u) == 0x7f800000u);
  }
  return bad == 0;
}

SafeTensors::SafeTensors(const std::string& path) : path_(path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw ValueError("cannot open model weights " + path + ": " + std::strerror(errno));
  struct stat st {};
  // At least 8 bytes are needed for the header length, and the subtraction size_ - 8 below relies
  // on it.
  if (::fstat(fd, &st) != 0 || st.st_size < 8) {
    ::close(fd);
    throw ValueError("model weights " + path + " are too short to be a safetensors file");
  }
  size_ = size_t(st.st_size);
  void* mapped = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (mapped == MAP_FAILED) throw ValueError("cannot map model weights " + path + ": " + std::strerror(errno));
  const size_t length = size_;
  // The deleter carries its own copy of the length because a Floats may release the mapping after
  // this object is gone.
  map_ = std::shared_ptr<const void>(mapped, [length](const void* p) { ::munmap(const_cast<void*>(p), length); });
  try {
    const auto* base = static_cast<const unsigned char*>(mapped);
    uint64_t header_len = 0;
    // Assembles the little-endian length from its highest byte down, so the result does not depend
    // on the host's byte order.
    for (int i = 7; i >= 0; --i) header_len = (header_len << 8) | base[i];
    if (header_len > size_ - 8) throw ValueError("header length past the end of the file");
    Json header;
    try {
      header = parse_json_file(std::string_view(reinterpret_cast<const char*>(base + 8), header_len), "the header");
    } catch (const ValueError& e) {
      throw ValueError(std::string("malformed header: ") + e.what());
    }
    if (!header.is_object()) throw ValueError("header is not a JSON object");
    const size_t data_start = 8 + header_len, data_len = size_ - data_start;
    for (const auto& [name, entry] : header.items()) {
      if (name == "__metadata__") continue;
      TensorInfo t;
      t.dtype = entry.at("dtype").get<std::string>();
      t.shape = entry.at("shape").get<std::vector<int64_t>>();
      // Offsets count from the start of the data section, not from the start of the file.
      const auto offsets = entry.at("data_offsets").get<std::vector<uint64_t>>();
      if (offsets.size() != 2 || offsets[0] > offsets[1] || offsets[1] > data_len)
        throw ValueError("tensor '" + name + "' has a byte range outside the file");
      // The element count in 64 bits without wrapping: a shape whose product
      // overflows must not pass for a small tensor.
      uint64_t count = 1;
      bool overflow = false;
      for (int64_t d : t.shape) {
        if (d < 0) throw ValueError("tensor '" + name + "' has a negative dimension");
        // The flag stays set even if a later dimension of 0 brings the wrapped product back to 0.
        if (d != 0 && count > UINT64_MAX / uint64_t(d)) overflow = true;
        count *= uint64_t(d);
      }
      t.bytes = size_t(offsets[1] - offsets[0]);
      const size_t width = dtype_size(t.dtype);
      // The division comes first so that count * width cannot wrap. An F32 tensor of shape [2, 3]
      // has count 6 and must span exactly 24 bytes.
      if (width && (overflow || count > t.bytes / width || count * width != t.bytes))
        throw ValueError("tensor '" + name + "' size does not match its shape");
      t.data = base + data_start + offsets[0];
      tensors_.emplace(name, std::move(t));
    }
  } catch (const Json::exception& e) {  // map_ unmaps the file as the object is not made
    throw ValueError("model weights " + path + " have a malformed header: " + e.what());
  } catch (const ValueError& e) {
    throw ValueError("model weights " + path + ": " + e.what());
  }
}

SafeTensors::~SafeTensors() = default;

const TensorInfo& SafeTensors::at(const std::string& name) const {
  auto it = tensors_.find(name);
  if (it == tensors_.end()) throw ValueError("model weights " + path_ + " have no tensor '" + name + "'");
  return it->second;
}

Floats Floats::owned(std::vector<float> values) {
  auto kept = std::make_shared<const std::vector<float>>(std::move(values));
  Floats f;
  // The pointer and size are read before kept is moved from. Moving the shared_ptr leaves the
  // vector's buffer where it is.
  f.data_ = kept->data();
  f.size_ = kept->size();
  f.keep_ = std::move(kept);
  return f;
}

Floats Floats::slice(size_t offset, size_t count) const {
  // Compares by subtraction, as offset + count could wrap. With size 10 and offset 8, a count of 2
  // passes and 3 throws.
  if (offset > size_ || count > size_ - offset) throw std::out_of_range("Floats::slice past the end");
  Floats f;
  f.keep_ = keep_;
  f.data_ = data_ + offset;
  f.size_ = count;
  return f;
}

void SafeTensors::check_finite(const std::string& name, const float* data, size_t n) const {
  if (!all_finite(data, n))
    throw ValueError("model weights " + path_ + ": tensor '" + name + "' holds values that are not finite numbers "
                     "(NaN or infinity)");
}

Floats SafeTensors::view(const std::string& name, const std::vector<int64_t>& shape, bool lazy) const {
  const TensorInfo& t = checked(name, shape);
  // A tensor can start at any byte, and a float pointer must be aligned, so a misaligned one is
  // copied. This path checks for finite values even when lazy is set.
  if (t.dtype != "F32" || reinterpret_cast<uintptr_t>(t.data) % alignof(float) != 0)
    return Floats::owned(floats(name, shape));
  if (!lazy) check_finite(name, reinterpret_cast<const float*>(t.data), size_t(t.elements()));
  Floats f;
  f.keep_ = map_;
  f.data_ = reinterpret_cast<const float*>(t.data);
  f.size_ = size_t(t.elements());
  return f;
}

const TensorInfo& SafeTensors::checked(const std::string& name, const std::vector<int64_t>& shape) const {
  const TensorInfo& t = at(name);
  if (t.shape != shape) {
    auto text = [](const std::vector<int64_t>& dims) {
      std::string s;
      for (int64_t d : dims) {
        if (!s.empty()) s.push_back('x');
        s.append(std::to_string(d));
      }
      return s;
    };
    const std::string want = text(shape), got = text(t.shape);
    throw ValueError("tensor '" + name + "' of " + path_ + " has shape [" + got + "], expected [" + want + "]");
  }
  return t;
}

std::vector<float> SafeTensors::floats(const std::string& name, const std::vector<int64_t>& shape) const {
  const TensorInfo& t = checked(name, shape);
  const size_t n = size_t(t.elements());
  std::vector<float> out(n);
  if (t.dtype == "F32") {
    // Copies bytes rather than floats, since the source may be misaligned.
    std::memcpy(out.data(), t.data, n * 4);
  } else if (t.dtype == "F16" || t.dtype == "BF16") {
    const bool bf = t.dtype == "BF16";
    for (size_t i = 0; i < n; ++i) {
      uint16_t h;
      std::memcpy(&h, t.data + 2 * i, 2);
      if (bf) {
        // BF16 is the upper half of an F32, so 0x3f80 becomes 0x3f800000, or 1.0.
        const uint32_t bits = uint32_t(h) << 16;
        std::memcpy(&out[i], &bits, 4);
      } else {
        out[i] = half_to_float(h);
      }
    }
  } else {
    throw ValueError("tensor '" + name + "' of " + path_ + " has dtype " + t.dtype + ", not a float type");
  }
  check_finite(name, out.data(), out.size());
  return out;
}

}  // namespace kcore::model
