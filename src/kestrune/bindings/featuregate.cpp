#include <nanobind/nanobind.h>

namespace nb = nanobind;

NB_MODULE(featuregate, m) {
  (void)m;
}
