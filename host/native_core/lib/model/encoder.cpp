#include "lib/model/encoder.hpp"

#include <cblas.h>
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

// exp for the softmax: Cody-Waite range reduction and a degree-6 polynomial
// (relative error < 2e-7), written so the compiler vectorises it.
inline float fast_exp(float x) {
  x = std::clamp(x, -87.0f, 88.0f);
  const float n = std::nearbyint(x * 1.44269504088896341f);
  const float r = x - n * 0.693359375f + n * 2.12194440e-4f;
  float p = 1.9875691500e-4f;
  p = p * r + 1.3981999507e-3f;
  p = p * r + 8.3334519073e-3f;
  p = p * r + 4.1665795894e-2f;
  p = p * r + 1.6666665459e-1f;
  p = p * r + 5.0000001201e-1f;
  p = p * r * r + r + 1.0f;
  int32_t bits;
  std::memcpy(&bits, &p, 4);
  bits += int32_t(n) << 23;
  std::memcpy(&p, &bits, 4);
  return p;
}

// erf as a rational function on [-4, 4] (outside it erf is +-1 in float).
inline float fast_erf(float x) {
  x = std::clamp(x, -4.0f, 4.0f);
  const float x2 = x * x;
  float p = -2.72614225801306e-10f;
  p = p * x2 + 2.77068142495902e-08f;
  p = p * x2 - 2.10102402082508e-06f;
  p = p * x2 - 5.69250639462346e-05f;
  p = p * x2 - 7.34990630326855e-04f;
  p = p * x2 - 2.95459980854025e-03f;
  p = p * x2 - 1.60960333262415e-02f;
  p *= x;
  float q = -1.45660718464996e-05f;
  q = q * x2 - 2.13374055278905e-04f;
  q = q * x2 - 1.68282697438203e-03f;
  q = q * x2 - 7.37332916720468e-03f;
  q = q * x2 - 1.42647390514189e-02f;
  return p / q;
}

KC_KERNEL void activate(float* x, int64_t n, EncoderConfig::Act act) {
  switch (act) {
    case EncoderConfig::Act::Gelu:
      for (int64_t i = 0; i < n; ++i) x[i] = 0.5f * x[i] * (1.0f + fast_erf(x[i] * 0.70710678118654752f));
      break;
    case EncoderConfig::Act::GeluTanh:
      for (int64_t i = 0; i < n; ++i) {
        const float u = 0.79788456080286536f * (x[i] + 0.044715f * x[i] * x[i] * x[i]);
        const float t = 1.0f - 2.0f / (fast_exp(2.0f * u) + 1.0f);
        x[i] = 0.5f * x[i] * (1.0f + t);
      }
      break;
    case EncoderConfig::Act::Relu:
      for (int64_t i = 0; i < n; ++i) x[i] = std::max(x[i], 0.0f);
      break;
  }
}

// x <- LayerNorm(x + residual) over each row of `cols` values.
KC_KERNEL void add_norm_row(float* x, const float* residual, const float* g, const float* b, int64_t cols, float eps) {
  float mean = 0;
  if (residual) {
    for (int64_t c = 0; c < cols; ++c) x[c] += residual[c];
  }
  for (int64_t c = 0; c < cols; ++c) mean += x[c];
  mean /= float(cols);
  float var = 0;
  for (int64_t c = 0; c < cols; ++c) var += (x[c] - mean) * (x[c] - mean);
  const float inv = 1.0f / std::sqrt(var / float(cols) + eps);
  for (int64_t c = 0; c < cols; ++c) x[c] = (x[c] - mean) * inv * g[c] + b[c];
}

// Row i of the attention scores (len keys) into probabilities, after the
// ALiBi bias -slope * |i - j| when slope is not 0.
KC_KERNEL void softmax_row(float* row, int64_t len, int64_t i, float slope) {
  if (slope != 0) {
    for (int64_t j = 0; j < len; ++j) row[j] -= slope * float(j > i ? j - i : i - j);
  }
  float mx = row[0];
  for (int64_t j = 1; j < len; ++j) mx = std::max(mx, row[j]);
  float sum = 0;
  for (int64_t j = 0; j < len; ++j) {
    row[j] = fast_exp(row[j] - mx);
    sum += row[j];
  }
  const float inv = 1.0f / sum;
  for (int64_t j = 0; j < len; ++j) row[j] *= inv;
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

typedef float v8 __attribute__((vector_size(32)));
typedef float v8u __attribute__((vector_size(32), aligned(4)));  // unaligned loads and stores

// Always inlined into the kernels, so no call passes a vector across the ABI
// of the portable clone (what -Wpsabi, silenced for this file, warns about).
__attribute__((always_inline)) inline v8 load8(const float* p) { return *reinterpret_cast<const v8u*>(p); }
__attribute__((always_inline)) inline void store8(float* p, v8 v) { *reinterpret_cast<v8u*>(p) = v; }
__attribute__((always_inline)) inline v8 splat(float x) { return v8{x, x, x, x, x, x, x, x}; }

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

// attend() for head sizes that are a multiple of 16, blocked 4 query rows by
// 16 columns so that each loaded vector feeds four multiply-adds. Scratch:
// qs (rows4 x d), kt (d x cols), vs (len x d), s (rows4 x cols), where rows4
// is len rounded up to 4 and cols to 16.
KC_KERNEL void attend_blocked(const float* q, const float* k, const float* v, int64_t stride, int64_t len,
                              int64_t d, float scale, float slope, float* qs, float* kt, float* vs, float* s,
                              float* out, int64_t out_stride) {
  const int64_t rows4 = (len + 3) / 4 * 4, cols = (len + 15) / 16 * 16;
  for (int64_t i = 0; i < rows4; ++i)
    for (int64_t c = 0; c < d; ++c) qs[i * d + c] = i < len ? q[i * stride + c] * scale : 0.0f;
  for (int64_t c = 0; c < d; ++c)
    for (int64_t j = 0; j < cols; ++j) kt[c * cols + j] = j < len ? k[j * stride + c] : 0.0f;
  for (int64_t j = 0; j < len; ++j)
    for (int64_t c = 0; c < d; ++c) vs[j * d + c] = v[j * stride + c];
  // scores
  for (int64_t i0 = 0; i0 < rows4; i0 += 4) {
    for (int64_t j0 = 0; j0 < cols; j0 += 16) {
      Block4x16 acc;
      for (int64_t c = 0; c < d; ++c) acc.add(qs + i0 * d + c, d, kt + c * cols + j0);
      acc.store(s + i0 * cols + j0, cols, 4);
    }
  }
  // softmax over the real columns (the values pass reads no others)
  for (int64_t i = 0; i < len; ++i) softmax_row(s + i * cols, len, i, slope);
  // probabilities times values, 4 rows by 16 columns of the head at a time
  for (int64_t i0 = 0; i0 < len; i0 += 4) {
    for (int64_t c0 = 0; c0 < d; c0 += 16) {
      Block4x16 acc;
      for (int64_t j = 0; j < len; ++j) acc.add(s + i0 * cols + j, cols, vs + j * d + c0);
      acc.store(out + i0 * out_stride + c0, out_stride, std::min<int64_t>(4, len - i0));
    }
  }
}

// y[rows, out] = x[rows, in] W^T + b, x rows `ldx` apart. The rows are
// split across the OpenMP team, each thread multiplying its own slice with a
// single-threaded BLAS call: one set of threads for the whole forward pass,
// none left spinning while another set works.
void apply(const float* x, int64_t ldx, int64_t rows, const std::vector<float>& w, const std::vector<float>& b,
           int64_t out, int64_t in, float* y) {
  auto slice = [&](int64_t r0, int64_t r1) {
    if (r0 >= r1) return;
    if (!b.empty())
      for (int64_t r = r0; r < r1; ++r) std::memcpy(y + r * out, b.data(), size_t(out) * 4);
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, int(r1 - r0), int(out), int(in), 1.0f, x + r0 * ldx,
                int(ldx), w.data(), int(in), b.empty() ? 0.0f : 1.0f, y + r0 * out, int(out));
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
      throw ValueError(std::string("config.json has no integer '") + key + "'");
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
  l.w = w.floats(name + ".weight", {out, in});
  if (bias) l.b = w.floats(name + ".bias", {out});
  return l;
}

Encoder::Norm Encoder::norm(const SafeTensors& w, const std::string& name) const {
  return {w.floats(name + ".weight", {cfg_.hidden}), w.floats(name + ".bias", {cfg_.hidden})};
}

Encoder::Encoder(const EncoderConfig& cfg, const SafeTensors& w) : cfg_(cfg) {
  // The OpenMP team parallelises every product (see apply), so the BLAS's own
  // threads would only compete with it.
  openblas_set_num_threads(1);
  std::string p;  // checkpoints saved from a task model carry its prefix
  for (const char* prefix : {"", "bert.", "model.", "roberta."}) {
    if (w.has(std::string(prefix) + "embeddings.word_embeddings.weight")) {
      p = prefix;
      break;
    }
  }
  const int64_t H = cfg.hidden, I = cfg.intermediate;
  word_ = w.floats(p + "embeddings.word_embeddings.weight", {cfg.vocab, H});
  if (!cfg.alibi) position_ = w.floats(p + "embeddings.position_embeddings.weight", {cfg.max_positions, H});
  if (w.has(p + "embeddings.token_type_embeddings.weight"))
    type_ = w.floats(p + "embeddings.token_type_embeddings.weight", {cfg.type_vocab, H});
  emb_norm_ = norm(w, p + "embeddings.LayerNorm");
  for (int64_t i = 0; i < cfg.layers; ++i) {
    const std::string l = p + "encoder.layer." + std::to_string(i) + ".";
    Layer layer;
    // Query, key and value as one [3H, H] weight: one multiply per layer.
    Linear q = linear(w, l + "attention.self.query", H, H, true), k = linear(w, l + "attention.self.key", H, H, true),
           v = linear(w, l + "attention.self.value", H, H, true);
    layer.qkv.out = 3 * H;
    layer.qkv.in = H;
    for (Linear* part : {&q, &k, &v}) {
      layer.qkv.w.insert(layer.qkv.w.end(), part->w.begin(), part->w.end());
      layer.qkv.b.insert(layer.qkv.b.end(), part->b.begin(), part->b.end());
    }
    layer.attn_out = linear(w, l + "attention.output.dense", H, H, true);
    layer.attn_norm = norm(w, l + "attention.output.LayerNorm");
    if (w.has(l + "attention.self.layer_norm_q.weight")) {
      layer.q_norm = norm(w, l + "attention.self.layer_norm_q");
      layer.k_norm = norm(w, l + "attention.self.layer_norm_k");
    }
    if (cfg.gated && w.has(l + "mlp.up_gated_layer.weight")) {
      // The query/key post-norm layout (JinaBERT code models): values in the
      // first half, gate in the second, and norms outside the MLP.
      act_on_second_half_ = true;
      layer.up = linear(w, l + "mlp.up_gated_layer", 2 * I, H, false);
      layer.down = linear(w, l + "mlp.down_layer", H, I, true);
      layer.mid_norm = norm(w, l + "layer_norm_1");
      layer.out_norm = norm(w, l + "layer_norm_2");
    } else if (cfg.gated) {
      if (!w.has(l + "mlp.gated_layers.weight"))
        throw ValueError("model weights have neither '" + l + "mlp.gated_layers.weight' nor '" + l +
                         "mlp.up_gated_layer.weight': not a gated-MLP layout this encoder knows");
      layer.up = linear(w, l + "mlp.gated_layers", 2 * I, H, false);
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

void Encoder::attention(const float* qkv, const std::vector<int64_t>& offsets, float* ctx) const {
  const int64_t H = cfg_.hidden, heads = cfg_.heads, d = H / heads, seqs = int64_t(offsets.size()) - 1;
  const float scale = 1.0f / std::sqrt(float(d));
  int64_t longest = 0;
  for (int64_t s = 0; s < seqs; ++s) longest = std::max(longest, offsets[s + 1] - offsets[s]);
  const bool blocked = d % 16 == 0;
  const int64_t rows4 = (longest + 3) / 4 * 4, cols = (longest + 15) / 16 * 16;
#pragma omp parallel if (seqs * heads > 1 && offsets.back() > 16)
  {
    // Per-thread scratch; rows past a sequence's end read the zeroed score
    // rows, so the softmax-times-values pass may run over them harmlessly.
    std::vector<float> qs(static_cast<size_t>(rows4 * d)), kt(static_cast<size_t>(d * cols));
    std::vector<float> vs(static_cast<size_t>(longest * d)), sc(static_cast<size_t>(rows4 * cols));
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
  out.assign(size_t(T * H), 0.0f);
  for (size_t s = 0; s < seqs.size(); ++s) {
    const auto& ids = *seqs[s];
    for (size_t i = 0; i < ids.size(); ++i) {
      if (ids[i] < 0 || ids[i] >= cfg_.vocab) throw ValueError("token id outside the model's vocabulary");
      float* row = out.data() + (offsets[s] + int64_t(i)) * H;
      const float* e = word_.data() + int64_t(ids[i]) * H;
      for (int64_t c = 0; c < H; ++c) row[c] = e[c];
      if (!position_.empty()) {
        const float* pe = position_.data() + int64_t(i) * H;
        for (int64_t c = 0; c < H; ++c) row[c] += pe[c];
      }
      if (!type_.empty())
        for (int64_t c = 0; c < H; ++c) row[c] += type_[size_t(c)];
    }
  }
#pragma omp parallel for schedule(static) if (parallel)
  for (int64_t r = 0; r < T; ++r)
    add_norm_row(out.data() + r * H, nullptr, emb_norm_.g.data(), emb_norm_.b.data(), H, cfg_.eps);

  std::vector<float> qkv(size_t(T * 3 * H)), ctx(size_t(T * H)), mid(size_t(T * H));
  std::vector<float> up(size_t(T * (cfg_.gated ? 2 * I : I)));
  for (const Layer& L : layers_) {
    apply(out.data(), H, T, L.qkv.w, L.qkv.b, 3 * H, H, qkv.data());
    if (!L.q_norm.g.empty()) {
#pragma omp parallel for schedule(static) if (parallel)
      for (int64_t r = 0; r < T; ++r) {
        float* row = qkv.data() + r * 3 * H;
        add_norm_row(row, nullptr, L.q_norm.g.data(), L.q_norm.b.data(), H, cfg_.eps);
        add_norm_row(row + H, nullptr, L.k_norm.g.data(), L.k_norm.b.data(), H, cfg_.eps);
      }
    }
    attention(qkv.data(), offsets, ctx.data());
    apply(ctx.data(), H, T, L.attn_out.w, L.attn_out.b, H, H, mid.data());
#pragma omp parallel for schedule(static) if (parallel)
    for (int64_t r = 0; r < T; ++r) {
      add_norm_row(mid.data() + r * H, out.data() + r * H, L.attn_norm.g.data(), L.attn_norm.b.data(), H, cfg_.eps);
      if (!L.mid_norm.g.empty())  // the layer's input is added once more around the attention block
        add_norm_row(mid.data() + r * H, out.data() + r * H, L.mid_norm.g.data(), L.mid_norm.b.data(), H, cfg_.eps);
    }
    apply(mid.data(), H, T, L.up.w, L.up.b, L.up.out, H, up.data());
    if (cfg_.gated) {
      // activated gate times values, written in place into the first half
      const int64_t gate = act_on_second_half_ ? I : 0, values = I - gate;
#pragma omp parallel for schedule(static) if (parallel)
      for (int64_t r = 0; r < T; ++r) {
        float* row = up.data() + r * 2 * I;
        activate(row + gate, I, cfg_.act);
        for (int64_t c = 0; c < I; ++c) row[c] = row[gate + c] * row[values + c];
      }
      // The down projection reads the first halves with a row stride of 2I.
      apply(up.data(), 2 * I, T, L.down.w, L.down.b, H, I, out.data());
    } else {
#pragma omp parallel for schedule(static) if (parallel)
      for (int64_t r = 0; r < T; ++r) activate(up.data() + r * I, I, cfg_.act);
      apply(up.data(), I, T, L.down.w, L.down.b, H, I, out.data());
    }
#pragma omp parallel for schedule(static) if (parallel)
    for (int64_t r = 0; r < T; ++r)
      add_norm_row(out.data() + r * H, mid.data() + r * H, L.out_norm.g.data(), L.out_norm.b.data(), H, cfg_.eps);
  }
}

}  // namespace kcore::model
