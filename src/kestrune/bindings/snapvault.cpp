#include <nanobind/nanobind.h>

namespace nb = nanobind;

NB_MODULE(snapvault, m) {
  (void)m;
}
