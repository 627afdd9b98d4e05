#include "tunnel/stages.h"

namespace corvane::tunnel {

std::shared_ptr<StatsTUN> NewStatsTUN(std::shared_ptr<wireguard::tun::Device> inner) {
  return std::make_shared<StatsTUN>(std::move(inner));
}

std::shared_ptr<FilterTUN> NewFilterTUN(std::shared_ptr<wireguard::tun::Device> inner) {
  return std::make_shared<FilterTUN>(std::move(inner));
}

}  // namespace corvane::tunnel
