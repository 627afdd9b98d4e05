#pragma once
// The headless commands of the resources pages, until those pages exist: each calls what the
// page's button will.
//
//   request-access RESOURCE_ID DURATION REASON   the access-request sheet's send (DURATION "-"
//                                                for none); answers "ok approved", "ok pending"
//                                                or "error" and the sheet's failure text
//   toggle-favorite RESOURCE_ID                  a row's favourite button
//   reauthenticate RESOURCE_ID                   the banner's, attention row's or row's sign-in
//   cancel-reauthentication                      the row's "Cancel"

#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <memory>
#include <string>

#include "app/state/app_state.h"

namespace corvane::cmd {

// True when line was one of them; answer prints the command's answer and reads the next line
// (called once, perhaps after the request has ended). Tasks start on ex, the main loop.
bool ResourceCommand(const std::string& line, const std::shared_ptr<app::state::AppState>& state,
                     const boost::asio::any_io_executor& ex,
                     const std::function<void(std::string)>& answer);

}  // namespace corvane::cmd
