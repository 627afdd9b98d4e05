#pragma once
// The made-up state both the panel's and the dashboard's pictures draw from: stand-in
// services, a fixed wall clock (4 March 2030, 09:41) and the sample member Ann.

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>

#include "app/fakes/env.h"
#include "app/state/app_state.h"

namespace corvane::cmd {

// The pictures' time of day.
std::chrono::system_clock::time_point SampleTime();

// An inert state on io with fake's clocks and preferences.
std::shared_ptr<app::state::AppState> SampleState(boost::asio::io_context& io, app::FakeEnv& fake);

// The sample member the pictures sign in.
app::models::UserInfo SampleMember();

}  // namespace corvane::cmd
