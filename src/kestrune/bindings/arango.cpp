#include <nanobind/nanobind.h>

namespace nb = nanobind;

NB_MODULE(arango, m) {
  (void)m;
}
