#include <nanobind/nanobind.h>

namespace nb = nanobind;

NB_MODULE(hybrid, m) {
  (void)m;
}
