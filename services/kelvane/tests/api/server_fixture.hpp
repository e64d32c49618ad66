// ApiServerFixture: API servers on ephemeral loopback ports, each serving until the test ends.
//
//   std::uint16_t port = start(config, handler);   // bound when this returns
//   stop_all();                                     // the shutdown signal to every server
//   Shell r = run("curl -s ...");                   // a client program's status and output
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include <sys/wait.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "api/server.hpp"
#include "base/async/oneshot.hpp"
#include "base/async/runtime.hpp"
#include "base/async/task.hpp"

namespace kelvane::api {

// A shell command's exit status (-1 when it did not exit) and standard output.
struct Shell {
    int status;
    std::string out;
};

inline Shell run(const std::string& command) {
    Shell r{-1, {}};
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return r;
    std::array<char, 4096> buf;
    std::size_t n = 0;
    while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) r.out.append(buf.data(), n);
    const int status = ::pclose(pipe);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

class ApiServerFixture : public ::testing::Test {
protected:
    std::uint16_t start(ApiServerConfig config, http::Handler router) {
        config.bind_address = {boost::asio::ip::make_address("127.0.0.1"), 0};
        auto bound = ApiServer::bind(rt_.executor(), {config, std::move(router)});
        EXPECT_TRUE(bound) << bound.error().message();
        if (!bound) return 0;
        const auto port = bound->local_endpoint().port();
        auto [tx, rx] = async::make_oneshot<std::monostate>();
        stops_.push_back(std::move(tx));
        tasks_.push_back(async::spawn(rt_.executor(),
                                      ApiServer::Bound::serve(std::move(*bound), std::move(rx))));
        return port;
    }
    void stop_all() { stops_.clear(); }  // the senders dropped: stop
    ~ApiServerFixture() override {
        stop_all();
        for (auto& task : tasks_) {
            if (!task.is_finished()) rt_.block_on(task.join_for(std::chrono::seconds(10)));
        }
    }

    async::Runtime rt_{2, 2};

private:
    std::vector<async::OneShotSender<std::monostate>> stops_;
    std::vector<async::JoinHandle<Result<void>>> tasks_;
};

}  // namespace kelvane::api
