/*
 * Supplies the two non-template helpers behind spawn and spawn_on: one finds the executor for a
 * task's new strand, the other turns the exception that ended a task into the JoinError its handle
 * reports.
 */
#include "utils/async/spawn.h"

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>

#include "utils/log.h"

namespace vokari::rt::detail {

JoinError task_ended_by(std::exception_ptr e, const std::string& name) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    // Only this code means cancelled; other errors are logged here, since a detached task has no
    // one to report them.
    if (err.code() == asio::error::operation_aborted) return {JoinError::Kind::Cancelled, "cancelled"};
    log::logger("runtime").error("task {} ended abnormally: {}", name, err.what());
    return {JoinError::Kind::Failed, err.what()};
  } catch (const std::exception& err) {
    log::logger("runtime").error("task {} ended abnormally: {}", name, err.what());
    return {JoinError::Kind::Failed, err.what()};
  } catch (...) {
    log::logger("runtime").error("task {} ended abnormally: unknown exception", name);
    return {JoinError::Kind::Failed, "unknown exception"};
  }
}

asio::any_io_executor base_executor(const asio::any_io_executor& ex) {
  // Strands can be nested, so unwrapping repeats until a plain executor is left.
  if (auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return base_executor(s->get_inner_executor());
  if (auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) return s->get_inner_executor();
  return ex;
}

}  // namespace vokari::rt::detail
