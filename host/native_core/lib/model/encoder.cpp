#include "lib/model/encoder.hpp"

#include "lib/model/blas.hpp"
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#pragma GCC diagnostic ignored "-Wpsabi"

namespace kcore::model {
namespace {

// Hot loops get an AVX2/FMA clone chosen at load time; the rest of the
// module stays portable.
#define KC_KERNEL __attribute__((target_clones("arch=x86-64-v3", "default")))

typedef float v8 __attribute__((vector_size(32)));
typedef float v8u __attribute__((vector_size(32), aligned(4)));  // unaligned loads and stores

// Always inlined into the kernels, so no call passes a vector across the ABI
// of the portable clone (what -Wpsabi, silenced for this file, warns about).
__attribute__((always_inline)) inline v8 load8(const float* p) { return *reinterpret_cast<const v8u*>(p); }
__attribute__((always_inline)) inline void store8(float* p, v8 v) { *reinterpret_cast<v8u*>(p) = v; }
__attribute__((always_inline)) inline v8 splat(float x) { return v8{x, x, x, x, x, x, x, x}; }

typedef int32_t v8i __attribute__((vector_size(32)));

__attribute__((always_inline)) inline v8 vmin(v8 a, v8 b) { return a < b ? a : b; }
__attribute__((always_inline)) inline v8 vmax(v8 a, v8 b) { return a > b ? a : b; }
__attribute__((always_inline)) inline float hsum(v8 v) {
  return ((v[0] + v[4]) + (v[1] + v[5])) + ((v[2] + v[6]) + (v[3] + v[7]));
}
__attribute__((always_inline)) inline float hmax(v8 v) {
  float m = v[0];
  for (int k = 1; k < 8; ++k) m = std::max(m, v[k]);
  return m;
}

// exp: Cody-Waite range reduction and a degree-6 polynomial (relative error
// < 2e-7), eight lanes at a time. Rounding to the nearest integer adds and
// subtracts 1.5 * 2^23, exact for the clamped range.
__attribute__((always_inline)) inline v8 exp8(v8 x) {
  x = vmax(vmin(x, splat(88.0f)), splat(-87.0f));
  const v8 magic = splat(12582912.0f);
  const v8 n = (x * splat(1.44269504088896341f) + magic) - magic;
  const v8 r = x - n * splat(0.693359375f) + n * splat(2.12194440e-4f);
  v8 p = splat(1.9875691500e-4f);
  p = p * r + splat(1.3981999507e-3f);
  p = p * r + splat(8.3334519073e-3f);
  p = p * r + splat(4.1665795894e-2f);
  p = p * r + splat(1.6666665459e-1f);
  p = p * r + splat(5.0000001201e-1f);
  p = p * r * r + r + splat(1.0f);
  const v8i bits = __builtin_bit_cast(v8i, p) + (__builtin_convertvector(n, v8i) << 23);
  return __builtin_bit_cast(v8, bits);
}

// erf as a rational function on [-4, 4] (outside it erf is +-1 in float).
__attribute__((always_inline)) inline v8 erf8(v8 x) {
  x = vmax(vmin(x, splat(4.0f)), splat(-4.0f));
  const v8 x2 = x * x;
  v8 p = splat(-2.72614225801306e-10f);
  p = p * x2 + splat(2.77068142495902e-08f);
  p = p * x2 - splat(2.10102402082508e-06f);
  p = p * x2 - splat(5.69250639462346e-05f);
  p = p * x2 - splat(7.34990630326855e-04f);
  p = p * x2 - splat(2.95459980854025e-03f);
  p = p * x2 - splat(1.60960333262415e-02f);
  p *= x;
  v8 q = splat(-1.45660718464996e-05f);
  q = q * x2 - splat(2.13374055278905e-04f);
  q = q * x2 - splat(1.68282697438203e-03f);
  q = q * x2 - splat(7.37332916720468e-03f);
  q = q * x2 - splat(1.42647390514189e-02f);
  return p / q;
}

__attribute__((always_inline)) inline v8 activate8(v8 x, EncoderConfig::Act act) {
  switch (act) {
    case EncoderConfig::Act::Gelu:
      return splat(0.5f) * x * (splat(1.0f) + erf8(x * splat(0.70710678118654752f)));
    case EncoderConfig::Act::GeluTanh: {
      const v8 u = splat(0.79788456080286536f) * (x + splat(0.044715f) * x * x * x);
      return splat(0.5f) * x * (splat(2.0f) - splat(2.0f) / (exp8(u + u) + splat(1.0f)));
    }
    case EncoderConfig::Act::Relu:
      return vmax(x, splat(0.0f));
  }
  return x;
}

// Loads and stores of the last n < 8 values of a row, through a zero-padded copy.
__attribute__((always_inline)) inline v8 load_tail(const float* p, int64_t n) {
  float t[8] = {};
  std::memcpy(t, p, size_t(n) * 4);
  return load8(t);
}
__attribute__((always_inline)) inline void store_tail(float* p, v8 v, int64_t n) {
  float t[8];
  store8(t, v);
  std::memcpy(p, t, size_t(n) * 4);
}

KC_KERNEL void activate(float* x, int64_t n, EncoderConfig::Act act) {
  int64_t c = 0;
  for (; c + 8 <= n; c += 8) store8(x + c, activate8(load8(x + c), act));
  if (c < n) store_tail(x + c, activate8(load_tail(x + c, n - c), act), n - c);
}

// values[c] <- values[c] * act(gate[c]): the gated MLP's product.
KC_KERNEL void gate_product(float* values, const float* gate, int64_t n, EncoderConfig::Act act) {
  int64_t c = 0;
  for (; c + 8 <= n; c += 8) store8(values + c, load8(values + c) * activate8(load8(gate + c), act));
  if (c < n)
    store_tail(values + c, load_tail(values + c, n - c) * activate8(load_tail(gate + c, n - c), act), n - c);
}

// x <- LayerNorm(x + residual) over each row of `cols` values.
KC_KERNEL void add_norm_row(float* x, const float* residual, const float* g, const float* b, int64_t cols, float eps) {
  if (residual) {
    for (int64_t c = 0; c < cols; ++c) x[c] += residual[c];
  }
  v8 acc = splat(0.0f);
  int64_t c = 0;
  for (; c + 8 <= cols; c += 8) acc += load8(x + c);
  float sum = hsum(acc);
  for (; c < cols; ++c) sum += x[c];
  const float mean = sum / float(cols);
  acc = splat(0.0f);
  for (c = 0; c + 8 <= cols; c += 8) {
    const v8 d = load8(x + c) - splat(mean);
    acc += d * d;
  }
  float var = hsum(acc);
  for (; c < cols; ++c) var += (x[c] - mean) * (x[c] - mean);
  const float inv = 1.0f / std::sqrt(var / float(cols) + eps);
  for (c = 0; c < cols; ++c) x[c] = (x[c] - mean) * inv * g[c] + b[c];
}

// Row i of the attention scores (len keys) into probabilities, after the
// ALiBi bias -slope * |i - j| when slope is not 0.
KC_KERNEL void softmax_row(float* row, int64_t len, int64_t i, float slope) {
  if (slope != 0) {
    for (int64_t j = 0; j < len; ++j) row[j] -= slope * float(j > i ? j - i : i - j);
  }
  v8 m8 = splat(row[0]);
  int64_t j = 0;
  for (; j + 8 <= len; j += 8) m8 = vmax(m8, load8(row + j));
  float mx = hmax(m8);
  for (; j < len; ++j) mx = std::max(mx, row[j]);
  v8 s8 = splat(0.0f);
  for (j = 0; j + 8 <= len; j += 8) {
    const v8 e = exp8(load8(row + j) - splat(mx));
    store8(row + j, e);
    s8 += e;
  }
  float sum = hsum(s8);
  if (j < len) {
    float e[8];
    store8(e, exp8(load_tail(row + j, len - j) - splat(mx)));
    for (int64_t k = j; k < len; ++k) sum += row[k] = e[k - j];
  }
  const float inv = 1.0f / sum;
  for (j = 0; j < len; ++j) row[j] *= inv;
}

// One head of one sequence: softmax(q k^T * scale + bias) v, `len` tokens.
KC_KERNEL void attend(const float* q, const float* k, const float* v, int64_t stride, int64_t len, int64_t d,
                      float scale, float slope, float* kt, float* scores, float* out, int64_t out_stride) {
  for (int64_t j = 0; j < len; ++j)
    for (int64_t c = 0; c < d; ++c) kt[c * len + j] = k[j * stride + c];
  for (int64_t i = 0; i < len; ++i) {
    const float* qi = q + i * stride;
    for (int64_t j = 0; j < len; ++j) scores[j] = 0;
    for (int64_t c = 0; c < d; ++c) {
      const float qc = qi[c] * scale;
      const float* row = kt + c * len;
      for (int64_t j = 0; j < len; ++j) scores[j] += qc * row[j];
    }
    softmax_row(scores, len, i, slope);
    float* oi = out + i * out_stride;
    for (int64_t c = 0; c < d; ++c) oi[c] = 0;
    for (int64_t j = 0; j < len; ++j) {
      const float p = scores[j];
      const float* vj = v + j * stride;
      for (int64_t c = 0; c < d; ++c) oi[c] += p * vj[c];
    }
  }
}

// A 4 x 16 block of sums in registers: row r gains x[r] times the 16 values.
struct Block4x16 {
  v8 a[4][2] = {};
  __attribute__((always_inline)) void add(const float* x, int64_t x_stride, const float* values) {
    const v8 lo = load8(values), hi = load8(values + 8);
    for (int r = 0; r < 4; ++r) {
      const v8 xr = splat(x[r * x_stride]);
      a[r][0] += xr * lo;
      a[r][1] += xr * hi;
    }
  }
  __attribute__((always_inline)) void store(float* out, int64_t out_stride, int64_t rows) const {
    for (int64_t r = 0; r < rows; ++r) {
      store8(out + r * out_stride, a[r][0]);
      store8(out + r * out_stride + 8, a[r][1]);
    }
  }
};

// Query rows per pass of attend_blocked: bounds its scratch for long inputs
// (scores of 64 rows, not of the whole sequence) and keeps them in cache.
constexpr int64_t kRowBlock = 64;

// attend() for head sizes that are a multiple of 16, blocked 4 query rows by
// 16 columns so that each loaded vector feeds four multiply-adds, and
// kRowBlock query rows at a time. Scratch: qs (kRowBlock x d), kt (d x
// cols), vs (len x d), s (kRowBlock x cols), cols being len rounded up to 16.
KC_KERNEL void attend_blocked(const float* q, const float* k, const float* v, int64_t stride, int64_t len,
                              int64_t d, float scale, float slope, float* qs, float* kt, float* vs, float* s,
                              float* out, int64_t out_stride) {
  const int64_t cols = (len + 15) / 16 * 16;
  for (int64_t c = 0; c < d; ++c)
    for (int64_t j = 0; j < cols; ++j) kt[c * cols + j] = j < len ? k[j * stride + c] : 0.0f;
  for (int64_t j = 0; j < len; ++j)
    for (int64_t c = 0; c < d; ++c) vs[j * d + c] = v[j * stride + c];
  for (int64_t i0 = 0; i0 < len; i0 += kRowBlock) {
    const int64_t rows = std::min(kRowBlock, len - i0), rows4 = (rows + 3) / 4 * 4;
    for (int64_t i = 0; i < rows4; ++i)
      for (int64_t c = 0; c < d; ++c) qs[i * d + c] = i < rows ? q[(i0 + i) * stride + c] * scale : 0.0f;
    // scores; rows past the end come from zeroed queries and are never stored
    for (int64_t r0 = 0; r0 < rows4; r0 += 4) {
      for (int64_t j0 = 0; j0 < cols; j0 += 16) {
        Block4x16 acc;
        for (int64_t c = 0; c < d; ++c) acc.add(qs + r0 * d + c, d, kt + c * cols + j0);
        acc.store(s + r0 * cols + j0, cols, 4);
      }
    }
    // softmax over the real columns (the values pass reads no others)
    for (int64_t i = 0; i < rows; ++i) softmax_row(s + i * cols, len, i0 + i, slope);
    // probabilities times values, 4 rows by 16 columns of the head at a time
    for (int64_t r0 = 0; r0 < rows; r0 += 4) {
      for (int64_t c0 = 0; c0 < d; c0 += 16) {
        Block4x16 acc;
        for (int64_t j = 0; j < len; ++j) acc.add(s + r0 * cols + j, cols, vs + j * d + c0);
        acc.store(out + (i0 + r0) * out_stride + c0, out_stride, std::min<int64_t>(4, rows - r0));
      }
    }
  }
}

// NW weight rows by NX input rows of y = x W^T + b: dot products along
// `in`, eight lanes per accumulator, each loaded vector feeding NX or NW
// multiply-adds. y rows are `ldy` apart, x rows `ldx`.
template <int NW, int NX>
__attribute__((always_inline)) inline void dot_block(const float* w, int64_t in, const float* x, int64_t ldx,
                                                     const float* b, float* y, int64_t ldy) {
  v8 acc[NW][NX];
  for (int i = 0; i < NW; ++i)
    for (int j = 0; j < NX; ++j) acc[i][j] = splat(0.0f);
  int64_t k = 0;
  for (; k + 8 <= in; k += 8) {
    v8 wv[NW];
    for (int i = 0; i < NW; ++i) wv[i] = load8(w + i * in + k);
    for (int j = 0; j < NX; ++j) {
      const v8 xv = load8(x + j * ldx + k);
      for (int i = 0; i < NW; ++i) acc[i][j] += wv[i] * xv;
    }
  }
  if (k < in) {
    v8 wv[NW];
    for (int i = 0; i < NW; ++i) wv[i] = load_tail(w + i * in + k, in - k);
    for (int j = 0; j < NX; ++j) {
      const v8 xv = load_tail(x + j * ldx + k, in - k);
      for (int i = 0; i < NW; ++i) acc[i][j] += wv[i] * xv;
    }
  }
  if constexpr (NW == 4) {
    // The four sums of each x row at once: pairwise lane sums of two
    // accumulators at a time, then the two halves of the vector.
    for (int j = 0; j < NX; ++j) {
      const v8 a01 = __builtin_shufflevector(acc[0][j], acc[1][j], 0, 2, 8, 10, 4, 6, 12, 14) +
                     __builtin_shufflevector(acc[0][j], acc[1][j], 1, 3, 9, 11, 5, 7, 13, 15);
      const v8 a23 = __builtin_shufflevector(acc[2][j], acc[3][j], 0, 2, 8, 10, 4, 6, 12, 14) +
                     __builtin_shufflevector(acc[2][j], acc[3][j], 1, 3, 9, 11, 5, 7, 13, 15);
      const v8 q = __builtin_shufflevector(a01, a23, 0, 2, 8, 10, 4, 6, 12, 14) +
                   __builtin_shufflevector(a01, a23, 1, 3, 9, 11, 5, 7, 13, 15);
      for (int i = 0; i < 4; ++i) y[j * ldy + i] = q[i] + q[i + 4] + (b ? b[i] : 0.0f);
    }
  } else {
    for (int j = 0; j < NX; ++j)
      for (int i = 0; i < NW; ++i) y[j * ldy + i] = hsum(acc[i][j]) + (b ? b[i] : 0.0f);
  }
}

// Input rows per block of few_rows_product.
constexpr int kFewRowsBlock = 3;

template <int NW>
__attribute__((always_inline)) inline void dot_rows(const float* w, int64_t in, const float* x, int64_t ldx,
                                                    int64_t rows, const float* b, float* y, int64_t ldy,
                                                    const float* next, int64_t next_floats) {
  // The next weight rows are fetched while these are used, a share before
  // each block of x rows: the memory stays busy all along instead of only
  // while the first block waits for the rows.
  const int64_t blocks = (rows + kFewRowsBlock - 1) / kFewRowsBlock, lines = (next_floats + 15) / 16;
  int64_t block = 0;
  auto fetch = [&] {
    for (int64_t l = block * lines / blocks; l < (block + 1) * lines / blocks; ++l)
      __builtin_prefetch(next + l * 16);
    ++block;
  };
  int64_t r = 0;
  for (; r + kFewRowsBlock <= rows; r += kFewRowsBlock) {
    fetch();
    dot_block<NW, kFewRowsBlock>(w, in, x + r * ldx, ldx, b, y + r * ldy, ldy);
  }
  static_assert(kFewRowsBlock <= 4);
  if (r < rows) fetch();
  switch (rows - r) {
    case 3: dot_block<NW, 3>(w, in, x + r * ldx, ldx, b, y + r * ldy, ldy); break;
    case 2: dot_block<NW, 2>(w, in, x + r * ldx, ldx, b, y + r * ldy, ldy); break;
    case 1: dot_block<NW, 1>(w, in, x + r * ldx, ldx, b, y + r * ldy, ldy); break;
    default: break;
  }
}

// y = x W^T + b for a few rows of x: a BLAS product packs all of W into its
// own layout first, which for a handful of rows costs more than the product.
// Here each block of four weight rows is read from memory once and meets
// every row of x (which stays in cache) while it is in cache itself.
KC_KERNEL void few_rows_product(const float* x, int64_t ldx, int64_t rows, const float* w, const float* b,
                                int64_t out, int64_t in, float* y, int64_t ldy) {
  int64_t o = 0;
  for (; o + 4 <= out; o += 4) {
    const int64_t ahead = std::min<int64_t>(4, out - o - 4) * in;
    dot_rows<4>(w + o * in, in, x, ldx, rows, b ? b + o : nullptr, y + o, ldy, w + (o + 4) * in, ahead);
  }
  for (; o < out; ++o) dot_rows<1>(w + o * in, in, x, ldx, rows, b ? b + o : nullptr, y + o, ldy, nullptr, 0);
}

// Up to this many rows a product takes few_rows_product instead of the BLAS.
// Measured on one core with all-MiniLM-L6-v2: 4.8 against 7.5 ms a forward
// pass at 12 rows, 16 against 18 at 48 and even at 63, where the BLAS path
// starts to split the rows across threads.
constexpr int64_t kFewRows = 48;

std::vector<float> alibi_slopes(int64_t heads) {
  // Geometric slopes 2^(-8k/n) for the nearest power of two n <= heads, then
  // the odd-indexed slopes of 2n for the heads left over.
  auto pow2_slopes = [](int64_t n) {
    std::vector<float> s;
    const double start = std::pow(2.0, -std::pow(2.0, -(std::log2(double(n)) - 3)));
    for (int64_t i = 0; i < n; ++i) s.push_back(float(std::pow(start, double(i + 1))));
    return s;
  };
  const int64_t p = int64_t(1) << int64_t(std::floor(std::log2(double(heads))));
  std::vector<float> s = pow2_slopes(p);
  if (p < heads) {
    const std::vector<float> extra = pow2_slopes(2 * p);
    for (int64_t i = 0; int64_t(s.size()) < heads; i += 2) s.push_back(extra[size_t(i)]);
  }
  return s;
}

}  // namespace

EncoderConfig EncoderConfig::from_json(const Json& c) {
  EncoderConfig cfg;
  auto need = [&](const char* key) {
    if (!c.contains(key) || !c[key].is_number_integer())
      throw ValueError(std::string("config.json: no integer '") + key + "'");
    return c[key].get<int64_t>();
  };
  cfg.hidden = need("hidden_size");
  cfg.layers = need("num_hidden_layers");
  cfg.heads = need("num_attention_heads");
  cfg.intermediate = need("intermediate_size");
  cfg.vocab = need("vocab_size");
  cfg.max_positions = c.value("max_position_embeddings", int64_t(512));
  cfg.type_vocab = c.value("type_vocab_size", int64_t(2));
  cfg.eps = c.value("layer_norm_eps", 1e-12f);
  if (cfg.hidden <= 0 || cfg.heads <= 0 || cfg.hidden % cfg.heads != 0 || cfg.layers <= 0 || cfg.intermediate <= 0)
    throw ValueError("config.json: hidden_size must be a positive multiple of num_attention_heads");
  const std::string pos = c.value("position_embedding_type", std::string("absolute"));
  if (pos == "alibi") cfg.alibi = true;
  else if (pos != "absolute") throw ValueError("config.json: position_embedding_type '" + pos + "' is not supported");
  const std::string ff = c.value("feed_forward_type", std::string());
  std::string act = c.value("hidden_act", std::string("gelu"));
  if (ff == "geglu" || ff == "glu") {
    cfg.gated = true;
    act = "gelu";
  } else if (ff == "reglu") {
    cfg.gated = true;
    act = "relu";
  } else if (!ff.empty() && ff != "original") {
    throw ValueError("config.json: feed_forward_type '" + ff + "' is not supported");
  }
  if (act == "gelu") cfg.act = Act::Gelu;
  else if (act == "gelu_new" || act == "gelu_pytorch_tanh" || act == "gelu_fast") cfg.act = Act::GeluTanh;
  else if (act == "relu") cfg.act = Act::Relu;
  else throw ValueError("config.json: hidden_act '" + act + "' is not supported");
  return cfg;
}

Encoder::Linear Encoder::linear(const SafeTensors& w, const std::string& name, int64_t out, int64_t in,
                                bool bias) const {
  Linear l;
  l.out = out;
  l.in = in;
  Linear::Part& p = l.parts.emplace_back();
  p.rows = out;
  p.w = w.view(name + ".weight", {out, in});
  if (bias) p.b = w.view(name + ".bias", {out});
  return l;
}

Encoder::Norm Encoder::norm(const SafeTensors& w, const std::string& name) const {
  return {w.view(name + ".weight", {cfg_.hidden}), w.view(name + ".bias", {cfg_.hidden})};
}

Encoder::Encoder(const EncoderConfig& cfg, const SafeTensors& w) : cfg_(cfg) {
  blas();  // loaded with the model, by the thread loading it: a missing library fails here
  std::string p;  // checkpoints saved from a task model carry its prefix
  for (const char* prefix : {"", "bert.", "model.", "roberta."}) {
    if (w.has(std::string(prefix) + "embeddings.word_embeddings.weight")) {
      p = prefix;
      break;
    }
  }
  const int64_t H = cfg.hidden, I = cfg.intermediate;
  // The largest table, of which a text reads a few rows: checked row by row
  // as they are read rather than all of it at every load.
  word_ = w.view(p + "embeddings.word_embeddings.weight", {cfg.vocab, H}, true);
  word_error_ = "model weights " + w.path() + ": tensor '" + p +
                "embeddings.word_embeddings.weight' holds values that are not finite numbers (NaN or infinity)";
  if (!cfg.alibi) position_ = w.view(p + "embeddings.position_embeddings.weight", {cfg.max_positions, H});
  if (w.has(p + "embeddings.token_type_embeddings.weight"))
    type_ = w.view(p + "embeddings.token_type_embeddings.weight", {cfg.type_vocab, H});
  emb_norm_ = norm(w, p + "embeddings.LayerNorm");
  for (int64_t i = 0; i < cfg.layers; ++i) {
    const std::string l = p + "encoder.layer." + std::to_string(i) + ".";
    Layer layer;
    // Query, key and value as one product of 3H output columns, read from
    // the three mapped tensors.
    layer.qkv.out = 3 * H;
    layer.qkv.in = H;
    for (const char* part : {"query", "key", "value"})
      layer.qkv.parts.push_back(linear(w, l + "attention.self." + part, H, H, true).parts.front());
    layer.attn_out = linear(w, l + "attention.output.dense", H, H, true);
    layer.attn_norm = norm(w, l + "attention.output.LayerNorm");
    if (w.has(l + "attention.self.layer_norm_q.weight")) {
      layer.q_norm = norm(w, l + "attention.self.layer_norm_q");
      layer.k_norm = norm(w, l + "attention.self.layer_norm_k");
    }
    if (cfg.gated && w.has(l + "mlp.up_gated_layer.weight")) {
      // The query/key post-norm layout (JinaBERT code models): values in the
      // first half, gate in the second, and norms outside the MLP.
      layer.up = linear(w, l + "mlp.up_gated_layer", 2 * I, H, false);
      layer.down = linear(w, l + "mlp.down_layer", H, I, true);
      layer.mid_norm = norm(w, l + "layer_norm_1");
      layer.out_norm = norm(w, l + "layer_norm_2");
    } else if (cfg.gated) {
      if (!w.has(l + "mlp.gated_layers.weight"))
        throw ValueError("model weights have neither '" + l + "mlp.gated_layers.weight' nor '" + l +
                         "mlp.up_gated_layer.weight': not a gated-MLP layout this encoder knows");
      layer.up.out = 2 * I;
      layer.up.in = H;
      // Its gate comes first: the halves are taken in the other order so
      // that both layouts run one kernel.
      const Floats fused = w.view(l + "mlp.gated_layers.weight", {2 * I, H});
      layer.up.parts = {{fused.slice(size_t(I * H), size_t(I * H)), {}, I}, {fused.slice(0, size_t(I * H)), {}, I}};
      layer.down = linear(w, l + "mlp.wo", H, I, true);
      layer.out_norm = norm(w, l + "mlp.layernorm");
    } else {
      layer.up = linear(w, l + "intermediate.dense", I, H, true);
      layer.down = linear(w, l + "output.dense", H, I, true);
      layer.out_norm = norm(w, l + "output.LayerNorm");
    }
    layers_.push_back(std::move(layer));
  }
  if (cfg.alibi) slopes_ = alibi_slopes(cfg.heads);
}

// The rows are split across the OpenMP team, each thread multiplying its own
// slice with a single-threaded BLAS call: one set of threads for the whole
// forward pass, none left spinning while another set works.
void Encoder::apply(const float* x, int64_t ldx, int64_t rows, const Linear& l, float* y) {
  const int64_t out = l.out, in = l.in;
  if (rows <= kFewRows) {
    int64_t col = 0;
    for (const Linear::Part& p : l.parts) {
      few_rows_product(x, ldx, rows, p.w.data(), p.b.empty() ? nullptr : p.b.data(), p.rows, in, y + col, out);
      col += p.rows;
    }
    return;
  }
  auto slice = [&](int64_t r0, int64_t r1) {
    if (r0 >= r1) return;
    int64_t col = 0;
    for (const Linear::Part& p : l.parts) {
      if (!p.b.empty())
        for (int64_t r = r0; r < r1; ++r) std::memcpy(y + r * out + col, p.b.data(), size_t(p.rows) * 4);
      blas().sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, int(r1 - r0), int(p.rows), int(in), 1.0f,
                   x + r0 * ldx, int(ldx), p.w.data(), int(in), p.b.empty() ? 0.0f : 1.0f, y + r0 * out + col,
                   int(out));
      col += p.rows;
    }
  };
  if (rows < 64) {
    slice(0, rows);
    return;
  }
#pragma omp parallel
  {
    const int64_t threads = omp_get_num_threads(), t = omp_get_thread_num();
    const int64_t per = ((rows + threads - 1) / threads + 7) / 8 * 8;
    slice(std::min(rows, t * per), std::min(rows, (t + 1) * per));
  }
}

void Encoder::attention(const float* qkv, const std::vector<int64_t>& offsets, float* ctx) const {
  const int64_t H = cfg_.hidden, heads = cfg_.heads, d = H / heads, seqs = int64_t(offsets.size()) - 1;
  const float scale = 1.0f / std::sqrt(float(d));
  int64_t longest = 0;
  for (int64_t s = 0; s < seqs; ++s) longest = std::max(longest, offsets[s + 1] - offsets[s]);
  const bool blocked = d % 16 == 0;
  const int64_t cols = (longest + 15) / 16 * 16;
#pragma omp parallel if (seqs * heads > 1 && offsets.back() > 16)
  {
    // Per-thread scratch, for the longest sequence (see attend_blocked).
    std::vector<float> qs(static_cast<size_t>(kRowBlock * d)), kt(static_cast<size_t>(d * cols));
    std::vector<float> vs(static_cast<size_t>(longest * d)), sc(static_cast<size_t>(kRowBlock * cols));
#pragma omp for schedule(dynamic)
    for (int64_t task = 0; task < seqs * heads; ++task) {
      const int64_t s = task / heads, h = task % heads, start = offsets[s], len = offsets[s + 1] - start;
      const float* base = qkv + start * 3 * H + h * d;
      const float slope = slopes_.empty() ? 0.0f : slopes_[size_t(h)];
      if (blocked) {
        attend_blocked(base, base + H, base + 2 * H, 3 * H, len, d, scale, slope, qs.data(), kt.data(), vs.data(),
                       sc.data(), ctx + start * H + h * d, H);
      } else {
        attend(base, base + H, base + 2 * H, 3 * H, len, d, scale, slope, kt.data(), sc.data(),
               ctx + start * H + h * d, H);
      }
    }
  }
}

void Encoder::forward(const std::vector<const std::vector<int32_t>*>& seqs, std::vector<float>& out) const {
  const int64_t H = cfg_.hidden, I = cfg_.intermediate;
  std::vector<int64_t> offsets{0};
  for (const auto* s : seqs) {
    if (s->empty()) throw ValueError("cannot encode an empty token sequence");
    if (!cfg_.alibi && int64_t(s->size()) > cfg_.max_positions)
      throw ValueError("token sequence longer than the model's position table");
    offsets.push_back(offsets.back() + int64_t(s->size()));
  }
  const int64_t T = offsets.back();
  const bool parallel = T > 16;
  // The OpenMP team parallelises every product (see apply), so the BLAS's own
  // threads would only compete with it. The setting is the library's, shared
  // by the whole process: checked on every call, not only once.
  if (blas().get_num_threads() != 1) blas().set_num_threads(1);
  for (const auto* s : seqs)
    for (int32_t id : *s)
      if (id < 0 || id >= cfg_.vocab) throw ValueError("token id outside the model's vocabulary");
  out.resize(size_t(T * H));  // every row is written below
  int not_finite = 0;
#pragma omp parallel for schedule(static) if (parallel) reduction(| : not_finite)
  for (int64_t s = 0; s < int64_t(seqs.size()); ++s) {
    const auto& ids = *seqs[size_t(s)];
    for (size_t i = 0; i < ids.size(); ++i) {
      float* row = out.data() + (offsets[size_t(s)] + int64_t(i)) * H;
      const float* e = word_.data() + int64_t(ids[i]) * H;
      not_finite |= int(!all_finite(e, size_t(H)));
      for (int64_t c = 0; c < H; ++c) row[c] = e[c];
      if (!position_.empty()) {
        const float* pe = position_.data() + int64_t(i) * H;
        for (int64_t c = 0; c < H; ++c) row[c] += pe[c];
      }
      if (!type_.empty())
        for (int64_t c = 0; c < H; ++c) row[c] += type_[size_t(c)];
      add_norm_row(row, nullptr, emb_norm_.g.data(), emb_norm_.b.data(), H, cfg_.eps);
    }
  }
  if (not_finite) throw ValueError(word_error_);

  // Scratch for the layers, reused from the previous call when there is one
  // (fresh buffers of this size cost page faults and zeroing on every call).
  std::unique_ptr<Scratch> scratch;
  {
    std::lock_guard<std::mutex> lock(scratch_mu_);
    scratch = std::move(spare_);
  }
  if (!scratch) scratch = std::make_unique<Scratch>();
  struct GiveBack {
    const Encoder* self;
    std::unique_ptr<Scratch>& s;
    ~GiveBack() {
      std::lock_guard<std::mutex> lock(self->scratch_mu_);
      if (!self->spare_) self->spare_ = std::move(s);
    }
  } give_back{this, scratch};
  std::vector<float> &qkv = scratch->qkv, &ctx = scratch->ctx, &mid = scratch->mid, &up = scratch->up;
  qkv.resize(size_t(T * 3 * H));
  ctx.resize(size_t(T * H));
  mid.resize(size_t(T * H));
  up.resize(size_t(T * (cfg_.gated ? 2 * I : I)));
  for (const Layer& L : layers_) {
    apply(out.data(), H, T, L.qkv, qkv.data());
    if (!L.q_norm.g.empty()) {
#pragma omp parallel for schedule(static) if (parallel)
      for (int64_t r = 0; r < T; ++r) {
        float* row = qkv.data() + r * 3 * H;
        add_norm_row(row, nullptr, L.q_norm.g.data(), L.q_norm.b.data(), H, cfg_.eps);
        add_norm_row(row + H, nullptr, L.k_norm.g.data(), L.k_norm.b.data(), H, cfg_.eps);
      }
    }
    attention(qkv.data(), offsets, ctx.data());
    apply(ctx.data(), H, T, L.attn_out, mid.data());
#pragma omp parallel for schedule(static) if (parallel)
    for (int64_t r = 0; r < T; ++r) {
      add_norm_row(mid.data() + r * H, out.data() + r * H, L.attn_norm.g.data(), L.attn_norm.b.data(), H, cfg_.eps);
      if (!L.mid_norm.g.empty())  // the layer's input is added once more around the attention block
        add_norm_row(mid.data() + r * H, out.data() + r * H, L.mid_norm.g.data(), L.mid_norm.b.data(), H, cfg_.eps);
    }
    apply(mid.data(), H, T, L.up, up.data());
    if (cfg_.gated) {
      // values (first half) times the activated gate (second half), written
      // in place into the first half
#pragma omp parallel for schedule(static) if (parallel)
      for (int64_t r = 0; r < T; ++r) gate_product(up.data() + r * 2 * I, up.data() + r * 2 * I + I, I, cfg_.act);
      // The down projection reads the first halves with a row stride of 2I.
      apply(up.data(), 2 * I, T, L.down, out.data());
    } else {
#pragma omp parallel for schedule(static) if (parallel)
      for (int64_t r = 0; r < T; ++r) activate(up.data() + r * I, I, cfg_.act);
      apply(up.data(), I, T, L.down, out.data());
    }
#pragma omp parallel for schedule(static) if (parallel)
    for (int64_t r = 0; r < T; ++r)
      add_norm_row(out.data() + r * H, mid.data() + r * H, L.out_norm.g.data(), L.out_norm.b.data(), H, cfg_.eps);
  }
}

}  // namespace kcore::model
