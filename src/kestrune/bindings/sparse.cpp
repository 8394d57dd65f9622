#include <nanobind/nanobind.h>

namespace nb = nanobind;

NB_MODULE(sparse, m) {
  (void)m;
}
