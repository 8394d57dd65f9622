#include <nanobind/nanobind.h>

namespace nb = nanobind;

NB_MODULE(pathsieve, m) {
  (void)m;
}
