// A log sink that drops every event, so that a benchmark measures the work and not the logging.
#pragma once

#include "base/log.hpp"

namespace kelvane::bench {

class NullSink final : public base::log::Sink {
public:
    void write(const base::log::Event&) override {}
};

}  // namespace kelvane::bench
