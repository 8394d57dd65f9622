#include <nanobind/nanobind.h>

namespace nb = nanobind;

NB_MODULE(watcher, m) {
  (void)m;
}
