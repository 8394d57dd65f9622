#include <nanobind/nanobind.h>

namespace nb = nanobind;

NB_MODULE(redis, m) {
  (void)m;
}
