#include <nanobind/nanobind.h>

namespace nb = nanobind;

NB_MODULE(commits, m) {
  (void)m;
}
