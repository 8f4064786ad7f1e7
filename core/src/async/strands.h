// Every coroutine tree runs on a strand of its own. The runtimes have several
// threads, and the branches of an `a || b` group (within(), a call raced
// against its stop) complete on whichever thread is free: spawned on a
// runtime's plain executor, one thread could resume the tree and start its
// next group while another still tears down the finished one. The branches
// of a group run on the executor of the coroutine that awaits it, so a tree
// spawned on a strand keeps all of them on it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>

namespace korvane {

// The executor beneath the strands `executor` is made of: the runtime's own.
boost::asio::any_io_executor beneath_strands(boost::asio::any_io_executor executor);

// A strand of its own for a new coroutine tree, on the runtime beneath
// `executor` (which may be the strand of the coroutine that spawns the tree:
// the new one is not nested in it).
boost::asio::strand<boost::asio::any_io_executor> new_strand(const boost::asio::any_io_executor& executor);

}  // namespace korvane
