/*
 * Supplies the fixed time, the state and the member that make the pictures repeatable, with the
 * state's wall clock reading that same fixed time.
 */
#include "sample_state.h"

#include <chrono>

#include "app/fakes/state.h"

namespace corvane::cmd {

// sys_days counts from midnight UTC, so the result is 09:41 UTC whatever the machine's time zone.
std::chrono::system_clock::time_point SampleTime() {
  using namespace std::chrono_literals;
  return std::chrono::sys_days{std::chrono::year{2030} / 3 / 4} + 9h + 41min;
}

// The options point into fake and use io's executor, so both must outlive the state.
std::shared_ptr<app::state::AppState> SampleState(boost::asio::io_context& io, app::FakeEnv& fake) {
  app::state::AppState::Options o;
  o.executor = io.get_executor();
  o.clocks = fake.env().clocks;
  o.defaults = &fake.preferences;
  o.services = app::state::FakeServices(std::make_shared<app::state::CallLog>());
  o.inert = true;
  o.wall_clock = [] { return SampleTime(); };
  return app::state::AppState::Create(std::move(o));
}

app::models::UserInfo SampleMember() {
  app::models::UserInfo ann;
  ann.subject = "ann";
  ann.email = "ann@acme.example";
  ann.name = "Ann Bee";
  return ann;
}

}  // namespace corvane::cmd
