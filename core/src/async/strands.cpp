/*
 * Strips every strand wrapped around an executor, so a new strand sits directly on the runtime's
 * executor and is never nested in the spawner's.
 */
#include "async/strands.h"

namespace korvane {

namespace asio = boost::asio;

asio::any_io_executor beneath_strands(asio::any_io_executor executor) {
  while (auto* strand = executor.target<asio::strand<asio::any_io_executor>>()) executor = strand->get_inner_executor();
  return executor;
}

asio::strand<asio::any_io_executor> new_strand(const asio::any_io_executor& executor) {
  return asio::make_strand(beneath_strands(executor));
}

}  // namespace korvane
