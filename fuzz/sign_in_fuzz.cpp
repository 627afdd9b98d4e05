// What the desktop application reads during a browser sign-in from outside: requests to its
// loopback listener (from any local process), the token endpoint's answers and identity
// tokens. Each input goes through all three readers; nothing may crash, and what they accept
// keeps their promises (a target has no space, parameters and claims are UTF-8, the completion
// address gains only a sanitised "error" item, an accepted reply decodes the same again).

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app/auth/base64url.h"
#include "app/auth/jwt.h"
#include "app/auth/loopback_server.h"
#include "app/auth/token_response.h"
#include "base/utf8.h"

using namespace corvane::app::auth;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  // The listener's request line, query and completion address.
  auto target = LoopbackCallbackServer::RequestTarget(in);
  if (target) {
    Check(!target->empty() && target->find(' ') == std::string::npos);
    Check(in.find("GET") != std::string_view::npos);
  }
  const auto params = LoopbackCallbackServer::QueryParams(target ? *target : in);
  for (const auto& [k, v] : params)
    Check(corvane::base::ValidUTF8(k) && corvane::base::ValidUTF8(v));
  const std::string base = "https://id.example.test/done?x=1";
  const std::string location = LoopbackCallbackServer::CompletionLocation(base, params);
  if (location != base) {
    Check(location.starts_with(base + "&error="));
    for (char c : location.substr(base.size() + 7)) {
      Check((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_');
    }
  }

  // The token endpoint's answer, as a success and as an error.
  const auto received = std::chrono::system_clock::time_point(std::chrono::seconds(1767225600));
  TokenReply ok = ReadTokenReply(200, in, received);
  Check(!std::holds_alternative<AuthError>(ok));
  if (auto* r = std::get_if<TokenResponse>(&ok)) {
    Check(corvane::base::ValidUTF8(r->access_token));
    TokenReply again = ReadTokenReply(299, in, received);
    Check(std::holds_alternative<TokenResponse>(again) && std::get<TokenResponse>(again) == *r);
  }
  TokenReply failed = ReadTokenReply(400, in, received);
  Check(std::holds_alternative<AuthError>(failed));

  // The identity token, whole and as the payload of a token.
  for (const std::string& jwt : {std::string(in), "h." + Base64URLEncode(in) + ".s"}) {
    if (auto claims = JWTDecoder::Decode(jwt)) {
      Check(corvane::base::ValidUTF8(claims->sub));
      (void)claims->ToUserInfo();
    }
  }
  auto round = Base64URLDecode(Base64URLEncode(in));
  Check(round && *round == in);
  return 0;
}

std::vector<std::vector<std::uint8_t>> FuzzSeeds() {
  const char* seeds[] = {
      "GET /callback?code=c&state=s&code=d&flag&error=a%20b-c HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET  /callbackz?error=%41%2B&x=%zz  HTTP/1.1\r\n",
      "POST /callback HTTP/1.1\r\n\r\n",
      R"({"access_token":"at","refresh_token":null,"id_token":"h.e30.s","expires_in":3600,)"
      R"("refresh_token_expires_in":86400,"scope":"openid","token_type":"Bearer"})",
      R"({"error":"invalid_grant","error_description":"expired"})",
      R"({"sub":"u1","email":"a@b.c","email_verified":true,"preferred_username":"ab",)"
      R"("name":"A","picture":"https://p/x.png","exp":1767225600.5})",
      "h.eyJzdWIiOiJ4eXoifQ.s",
  };
  std::vector<std::vector<std::uint8_t>> out;
  for (const char* s : seeds) {
    std::string_view v(s);
    out.emplace_back(v.begin(), v.end());
  }
  return out;
}
