#include <nanobind/nanobind.h>

namespace nb = nanobind;

NB_MODULE(embeddings, m) {
  (void)m;
}
