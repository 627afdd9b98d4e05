/*
 * Generates a WireGuard private key, derives its public key and writes both to a descriptor as one
 * indented JSON object ending in a newline. The result is an exit status: 0 once everything is
 * written, 1 after a failure at some step.
 */
#include <unistd.h>

#include <cerrno>

#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "runtime/modes.h"
#include "wireguard/keys/keys.h"

namespace corvane::runtime {

namespace {

// write may take only part of the data, so the loop drops what was accepted and goes on with the
// rest; an interrupted call is repeated.
base::Error WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Errorf("write: %w", base::Error::FromErrno(errno));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

int RunKeygen(int out) {
  auto priv = wireguard::keys::GenerateKey();
  if (!priv) {
    base::log::Error("keygen.private_key.generate_failed", {{"err", priv.error()}});
    return 1;
  }
  auto pub = priv->Public();
  if (!pub) {
    base::log::Error("keygen.public_key.derive_failed", {{"err", pub.error()}});
    return 1;
  }
  base::JsonWriter w(base::JsonWriter::Indent{"", "  "});
  w.BeginObject();
  w.Member("privateKey", priv->Base64());
  w.Member("publicKey", pub->Base64());
  w.EndObject();
  // The text is complete before the first byte goes out, so a key failure leaves the output empty.
  std::string text = w.Take();
  text.push_back('\n');
  if (base::Error err = WriteAll(out, text)) {
    const std::string msg = base::Sprintf("corvane: couldn't write the key pair (%v).\n", err);
    (void)!::write(STDERR_FILENO, msg.data(), msg.size());
    return 1;
  }
  return 0;
}

}  // namespace corvane::runtime
