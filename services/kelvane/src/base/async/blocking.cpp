#include "base/async/blocking.hpp"

#include "base/async/runtime.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

namespace kelvane::async::detail {

BlockingPoolService::BlockingPoolService(boost::asio::execution_context& context)
    : BlockingPoolService(context, Runtime::default_blocking_threads) {}

BlockingPoolService::BlockingPoolService(boost::asio::execution_context& context,
                                         std::size_t threads)
    : boost::asio::execution_context::service(context),
      threads_(threads),
      own_(std::in_place, threads),
      pool_(&*own_) {}

BlockingPoolService::BlockingPoolService(boost::asio::execution_context& context,
                                         BlockingPoolService& shared)
    : boost::asio::execution_context::service(context),
      threads_(shared.threads()),
      pool_(&shared.pool()) {}

void BlockingPoolService::shutdown() {
    if (own_) own_->join();
}

boost::asio::thread_pool& blocking_pool_of(const Executor& executor) {
    auto& context = boost::asio::query(executor, boost::asio::execution::context);
    return boost::asio::use_service<BlockingPoolService>(context).pool();
}

}  // namespace kelvane::async::detail
