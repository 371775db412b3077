// ServiceState: the walk's rate over the last minute and the request histogram's buckets.
#include <gtest/gtest.h>

#include <string>

#include "api/serviceState.hpp"

namespace chainflow {
namespace {

using namespace std::chrono_literals;

TEST(ServiceState, RateCountsTheLastMinuteOfWalkingOnly) {
    ServiceState s("follow", std::chrono::system_clock::now());
    EXPECT_EQ(s.snapshot().transactionsPerSecond, 0);
    s.setWalking(true);
    const auto t0 = ServiceState::SteadyClock::now();
    struct Case {
        std::chrono::seconds at;  // after t0
        std::int64_t stored;
    };
    for (const Case c : {Case{0s, 600}, Case{30s, 600}, Case{70s, 600}}) s.batchStored(1, c.stored, t0 + c.at);
    // At 80 s the batch of 0 s has left the window: 1,200 transactions over 60 s.
    EXPECT_DOUBLE_EQ(s.snapshot(t0 + 80s).transactionsPerSecond, 20.0);
    EXPECT_EQ(s.snapshot(t0 + 80s).transactionsTotal, 1800);
    s.setWalking(false);
    EXPECT_EQ(s.snapshot(t0 + 80s).transactionsPerSecond, 0);  // idle
}

TEST(ServiceState, HistogramBucketsAreCumulativeAndEndInTheCount) {
    ServiceState s("serve", std::chrono::system_clock::now());
    for (double seconds : {0.001, 0.02, 0.02, 3.0, 60.0}) s.requestDone("Stats", 200, seconds);
    s.requestDone("Stats", 403, 0.001);
    const std::string text = s.metricsText(std::nullopt);
    for (const char* line : {
             "chainflow_http_requests_total{route=\"Stats\",code=\"200\"} 5\n",
             "chainflow_http_requests_total{route=\"Stats\",code=\"403\"} 1\n",
             "chainflow_http_request_duration_seconds_bucket{route=\"Stats\",le=\"0.005\"} 2\n",
             "chainflow_http_request_duration_seconds_bucket{route=\"Stats\",le=\"0.025\"} 4\n",
             "chainflow_http_request_duration_seconds_bucket{route=\"Stats\",le=\"5\"} 5\n",
             "chainflow_http_request_duration_seconds_bucket{route=\"Stats\",le=\"10\"} 5\n",
             "chainflow_http_request_duration_seconds_bucket{route=\"Stats\",le=\"+Inf\"} 6\n",
             "chainflow_http_request_duration_seconds_count{route=\"Stats\"} 6\n",
         })
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
    // An empty store has no stored height, and a process that never asked the node no node height.
    EXPECT_EQ(text.find("\nchainflow_stored_height "), std::string::npos);
    EXPECT_EQ(text.find("\nchainflow_node_height "), std::string::npos);
}

TEST(ServiceState, Rfc3339InUtc) {
    EXPECT_EQ(rfc3339Utc(std::chrono::system_clock::from_time_t(1231006505)), "2009-01-03T18:15:05Z");
}

}  // namespace
}  // namespace chainflow
