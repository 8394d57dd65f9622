// The process-wide I/O thread pool that runs blocking native work.
//
// Started on first use with `aio_io_threads` workers (read from the settings
// then), stopped at interpreter exit. Each worker owns one Python thread state
// for its whole life, so handing a result back costs one GIL acquisition.
#pragma once

#include "kestrune/core/api.hpp"

#include <memory>

namespace kestrune::aio::detail {

// Work for the pool. run() executes on a worker without the GIL; complete()
// then runs on the same worker with the GIL held, and the pool drops its
// reference to the job while it still holds the GIL.
class KESTRUNE_API Job {
 public:
  virtual ~Job() = default;
  virtual void run() noexcept = 0;
  virtual void complete() noexcept = 0;
};

// Queues `job`. Must be called with the GIL held; raises RuntimeError (as
// nb::python_error) once the pool has shut down.
KESTRUNE_API void submit(std::shared_ptr<Job> job);

// Number of workers of the running pool, 0 before it starts.
KESTRUNE_API int pool_size() noexcept;

}  // namespace kestrune::aio::detail
