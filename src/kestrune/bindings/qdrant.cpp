#include <nanobind/nanobind.h>

namespace nb = nanobind;

NB_MODULE(qdrant, m) {
  (void)m;
}
