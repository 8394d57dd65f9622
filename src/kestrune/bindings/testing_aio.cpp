#include <nanobind/nanobind.h>

namespace nb = nanobind;

void register_aio_testing(nb::module_& m) { (void)m; }
